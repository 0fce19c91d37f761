// quill serve: options, the controllers, the address to open, and an orderly end when quill is
// told to stop.
#include "serve.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/system_error.hpp>

#include "axis.h"
#include "cli.h"
#include "config.h"
#include "errors.h"
#include "exit_status.h"
#include "http.h"
#include "serve_records.h"
#include "service.h"
#include "socket_api.h"

namespace quilltool {

namespace {

using serve::AxisSource;

std::string NewToken() {
  std::random_device random;
  std::string token;
  while (token.size() < 32) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(random()));
    token += digits;
  }
  return token;
}

std::string LogPath(const std::string &given, std::size_t index, std::size_t count);

AxisSource Source(DeviceKind kind, const std::string &port, const std::string &name) {
  AxisSource source;
  source.device.kind = kind;
  source.device.port = port;
  source.name = name;
  return source;
}

// A controller named in the config: its port or serial number, its unit, its goto rate.
AxisSource Configured(const Config &config, const std::string &name) {
  const ControllerSettings *settings = config.Find(name);
  if (settings == nullptr) throw ConfigError("no controller \"" + name + "\" in the config");
  AxisSource source = Source(DeviceKind::Port, settings->port, name);
  source.device.serialNumber = settings->serialNumber;
  source.device.units = settings->units;
  source.rateHz = settings->rateHz;
  source.budgetMs = settings->budgetMs;
  source.device.moves = {settings->rateHz.value_or(source.device.moves.rateHz), settings->budgetMs};
  for (const MacroText &macro : settings->macros)
    source.macros.push_back(serve::Macro_Read(config.path, macro));
  return source;
}

std::vector<AxisSource> Sources(const ServeOptions &o) {
  std::vector<AxisSource> sources;
  if (!o.controllers.empty()) {
    const Config config = Config_Load(o.configPath);
    for (const std::string &name : o.controllers)
      sources.push_back(Configured(config, name));
  }
  for (const std::string &port : o.ports)
    sources.push_back(Source(DeviceKind::Port, port, port));
  for (int i = 1; i <= o.sims; ++i)
    sources.push_back(Source(DeviceKind::Sim, "", "sim " + std::to_string(i)));
  if (o.emulator) sources.push_back(Source(DeviceKind::Emulator, "", "emulator"));
  for (std::size_t i = 0; i < sources.size() && !o.log.empty(); ++i)
    sources[i].device.logPath = LogPath(o.log, i, sources.size());
  return sources;
}

// One log per controller: the file given, or with several "serve.jsonl" as "serve.1.jsonl",
// "serve.2.jsonl", ... (the lines of a log do not say which controller they are from).
std::string LogPath(const std::string &given, std::size_t index, std::size_t count) {
  if (count == 1) return given;
  const std::size_t slash = given.rfind('/');
  const std::size_t dot = given.rfind('.');
  const bool extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string number = "." + std::to_string(index + 1);
  return extension ? given.substr(0, dot) + number + given.substr(dot) : given + number;
}

// The logs are opened here once, so that a file that cannot be written ends the start.
bool LogsWritable(const std::vector<AxisSource> &sources) {
  for (const AxisSource &s : sources) {
    if (s.device.logPath.empty()) continue;
    std::FILE *file = std::fopen(s.device.logPath.c_str(), "a");
    if (file == nullptr) {
      std::fprintf(stderr, "quill serve: cannot write the log %s\n", s.device.logPath.c_str());
      return false;
    }
    std::fclose(file);
  }
  return true;
}

bool Loopback(const std::string &host) {
  return host == "127.0.0.1" || host == "localhost" || host.rfind("127.", 0) == 0;
}

// The Host values a browser sends for the address; a loopback address also by name.
serve::Access MakeAccess(const std::string &host, int port) {
  serve::Access access{NewToken(), {}, "fq_token_" + std::to_string(port)};
  const std::string suffix = ":" + std::to_string(port);
  access.hosts.insert(host + suffix);
  if (Loopback(host)) {
    access.hosts.insert("127.0.0.1" + suffix);
    access.hosts.insert("localhost" + suffix);
  }
  return access;
}

// Every connection is a descriptor: the soft limit is raised to what the connection bounds
// need, as far as the hard limit allows.
serve::Limits ConnectionLimits() {
  serve::Limits limits;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return limits;
  const rlim_t wanted = limits.waitingInAll + limits.trustedInAll + 256;
  if (files.rlim_cur < wanted) {
    files.rlim_cur = std::min(wanted, files.rlim_max);
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
  }
  const rlim_t room =
      files.rlim_cur > limits.trustedInAll + 256 ? files.rlim_cur - limits.trustedInAll - 256 : 16;
  limits.waitingInAll = std::min<std::size_t>(limits.waitingInAll, room);
  return limits;
}

std::string ListenFailure(const boost::system::system_error &e) {
  if (e.code() == boost::asio::error::address_in_use)
    return "address in use (another program listens there)";
  return e.code().message();
}

void Say(const std::string &text) {
  std::fprintf(stderr, "quill serve: %s\n", text.c_str());
}

// The API's socket, in the records' directory; empty if it cannot be made (the page is
// served all the same).
std::string ListenLocally(serve::SocketApi &api) {
  std::string path;
  try {
    fqclient::ServeRecords(); // the stale ones of servers that were killed go
    path = fqclient::ServeSocketPath(getpid());
    api.Listen(path);
    return path;
  } catch (const fqclient::FileError &e) {
    Say(std::string("no API socket: ") + e.what());
  } catch (const boost::system::system_error &e) {
    Say("no API socket at " + path + ": " + e.code().message());
  }
  return "";
}

// The address to listen on, from --listen: false (said) if it is not ADDRESS:PORT.
bool ReadListen(const std::string &listen, std::string &host, int &port) {
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "quill serve: --listen takes ADDRESS:PORT\n");
    return false;
  }
  host = listen.substr(0, colon);
  port = std::atoi(listen.c_str() + colon + 1);
  return true;
}

void SayStart(const std::vector<AxisSource> &sources, const std::string &socket) {
  for (const AxisSource &s : sources) {
    const std::string log = s.device.logPath.empty() ? "" : " (log " + s.device.logPath + ")";
    std::printf("quill serve: controller %s%s\n", s.name.c_str(), log.c_str());
  }
  if (!socket.empty()) std::printf("quill serve: programs connect to %s\n", socket.c_str());
}

} // namespace

int Serve_Run(const ServeOptions &o, int stopFd) {
  std::vector<AxisSource> sources;
  try {
    sources = Sources(o);
  } catch (const ConfigError &e) {
    std::fprintf(stderr, "quill serve: %s\n", e.what());
    return kExitUsage;
  }
  if (sources.empty()) {
    std::fprintf(stderr, "quill serve: no controller: give --port PATH, --sim N or --emulator\n");
    return kExitUsage;
  }
  if (!LogsWritable(sources)) return kExitFile;
  std::string host;
  int wanted = 0;
  if (!o.noPage && !ReadListen(o.listen, host, wanted)) return kExitUsage;
  // Each axis thread would otherwise get an allocator arena of its own.
  mallopt(M_ARENA_MAX, 2);
  boost::asio::io_context loop;
  // quill's Ctrl-C and SIGTERM turn stopFd readable; it stays quill's to close.
  boost::asio::posix::stream_descriptor stop(loop, dup(stopFd));
  serve::Http http(loop);
  int port = -1;
  try {
    if (!o.noPage) port = http.Bind(host, wanted);
  } catch (const boost::system::system_error &e) {
    std::fprintf(stderr, "quill serve: cannot listen on %s: %s\n", o.listen.c_str(),
                 ListenFailure(e).c_str());
    return kExitConnection;
  }
  // The service, with every axis, is complete before the first connection is accepted.
  serve::Service service(loop, sources, o.instrument, Say);
  serve::SocketApi api(loop, service);
  const std::string socket = ListenLocally(api);
  serve::Broker broker(loop, service, o.broker, Say);
  if (const int status = broker.Start(); status != kExitOk) return status;
  if (o.noPage && socket.empty()) return kExitFile; // nobody could reach it
  const std::string address = o.noPage ? "" : host + ":" + std::to_string(port);
  service.Announce(socket, address);
  SayStart(sources, socket);
  if (!o.noPage) {
    const serve::Access access = MakeAccess(host, port);
    http.Start(service, access, ConnectionLimits());
    if (!Loopback(host)) {
      std::printf(
          "quill serve: listening beyond loopback on %s: anyone who reaches it needs the "
          "token below, which travels in clear over HTTP\n",
          host.c_str());
    }
    std::printf("open http://%s/?token=%s\n", address.c_str(), access.token.c_str());
  }
  std::fflush(stdout);
  stop.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                  [&](const boost::system::error_code &error) {
                    if (error) return;
                    std::printf("quill serve: stopping\n");
                    std::fflush(stdout);
                    // Connections first (streams end, their clients leave); the axes stop their
                    // motions as the service ends, below.
                    broker.Close();
                    http.Stop();
                    api.Stop();
                    service.hub().CloseAll();
                    loop.stop();
                  });
  loop.run();
  return kExitOk;
}

void Serve_AddOptions(CLI::App &sub, ServeOptions &o) {
  ServeOptions *options = &o;
  sub.add_option("--controller", options->controllers,
                 "a controller named in the config: its port and its unit (repeatable)");
  sub.add_option("--config", options->configPath,
                 "the config file (default: $XDG_CONFIG_HOME/fen-quill/quill.toml)");
  sub.add_option("--port", options->ports, "a controller's serial port (repeatable)");
  sub.add_option("--sim", options->sims, "start this many fq-sim controllers")
      ->check(CLI::Range(0, 16));
  sub.add_flag("--emulator", options->emulator, "start fq-emu: the board image in the emulator");
  CLI::Option *listen =
      sub.add_option("--listen", options->listen,
                     "ADDRESS:PORT to listen on (default 127.0.0.1:8765; port 0: any free one)");
  sub.add_flag("--no-page", options->noPage,
               "serve programs only, on the API's Unix socket: no page, no HTTP (as a service)")
      ->excludes(listen);
  sub.add_flag("--instrument", options->instrument,
               "count each page's requests (/api/stats) and measure its latencies: for the soak "
               "and the benchmark");
  sub.add_option("--log", options->log,
                 "every line to and from the controller as JSON lines in this file (with "
                 "several controllers one file each: NAME.1.jsonl, NAME.2.jsonl, ...)");
  serve::Broker_AddOptions(sub, o.broker);
}

} // namespace quilltool
