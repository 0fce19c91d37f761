// A private mosquitto for a C++ test: tests/support/mqtt_broker.py run as a program, which
// prints where its broker listens and takes "pause", "kill" and "start" on its standard input.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "mqtt.h"

namespace testsupport {

class TestBroker {
 public:
  // Bound on every answer of the fixture (starting mosquitto, making certificates).
  static constexpr int kAnswerBoundMs = 60000;

  explicit TestBroker(bool tls = false) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      std::vector<const char *> args{FQ_DEBIAN_PYTHON, FQ_MQTT_BROKER_SCRIPT};
      if (tls) args.push_back("--tls");
      args.push_back(nullptr);
      execv(args[0], const_cast<char *const *>(args.data()));
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    nlohmann::json where = nlohmann::json::parse(Line());
    host = where["host"];
    port = where["port"];
    tlsPort = where["tls_port"].is_null() ? 0 : where["tls_port"].get<int>();
    caFile = where["ca_file"];
    otherCaFile = where["other_ca_file"];
    passwordFiles_ = where["password_files"];
  }

  ~TestBroker() {
    (void)!write(in_, "quit\n", 5);
    close(in_);
    close(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  TestBroker(const TestBroker &) = delete;
  TestBroker &operator=(const TestBroker &) = delete;

  // kill -STOP of the broker; kill -9 of it (paused or not), and a new one on the same ports.
  void Pause() { Say("pause", "paused"); }
  void Kill() { Say("kill", "killed"); }
  void Start() { Say("start", "started"); }

  std::string PasswordFile(const std::string &user) const { return passwordFiles_.at(user); }

  // Options to log in as user (the password read from its file, as programs read it).
  fqclient::MqttOptions Options(const std::string &user) const {
    fqclient::MqttOptions options;
    options.host = host;
    options.port = port;
    options.user = user;
    options.password = fqclient::BrokerPassword({}, PasswordFile(user)).value_or("");
    return options;
  }

  std::string host;
  int port = 0;
  int tlsPort = 0;
  std::string caFile;
  std::string otherCaFile;

 private:
  std::string Line() {
    std::string line;
    char c = 0;
    for (;;) {
      pollfd ready{out_, POLLIN, 0};
      if (poll(&ready, 1, kAnswerBoundMs) != 1 || read(out_, &c, 1) != 1)
        throw std::runtime_error("the broker fixture did not answer (see its stderr)");
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  void Say(const std::string &command, const std::string &answer) {
    std::string line = command + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("cannot write to the broker fixture");
    std::string got = Line();
    if (got != answer) throw std::runtime_error("the broker fixture said " + got);
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  nlohmann::json passwordFiles_;
};

} // namespace testsupport
