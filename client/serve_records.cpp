// The records of running servers: the directory's checks, writing, reading and cleaning.
#include "serve_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "errors.h"

namespace fqclient {

namespace {

using nlohmann::json;

constexpr const char kPrefix[] = "serve-";
constexpr const char kSuffix[] = ".json";

// Only works out the path and makes nothing. An unset, empty or relative XDG_RUNTIME_DIR falls
// back to /tmp: user 1000 gets /tmp/fen-quill-1000.
std::string RecordsPath() {
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime != nullptr && runtime[0] == '/' ? std::string(runtime) + "/fen-quill"
                                                 : "/tmp/fen-quill-" + std::to_string(getuid());
}

// Pid 4321 with axis 0 gives serve-4321-0.json. The pid and axis together keep the records of one
// server, and of several, apart.
std::string RecordPath(pid_t pid, int axis) {
  return RecordsPath() + "/" + kPrefix + std::to_string(pid) + "-" + std::to_string(axis) +
         kSuffix;
}

// Signal 0 delivers nothing and only tests whether the process exists; EPERM means it does, under
// another user. The pid must be above 0, because kill takes 0 and negative numbers as groups of
// processes.
bool Alive(pid_t pid) {
  return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

// A path that cannot be resolved, such as one whose device is unplugged, is returned as given, so
// it can still be compared as text.
std::string RealPath(const std::string &path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::optional<ServeRecord> ReadRecord(const std::string &path) {
  std::ifstream in(path);
  // A file that could not be opened reads as empty input, which is discarded like any other bad
  // JSON.
  const json j = json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.value("version", 0) != 1) return std::nullopt;
  // at throws for a missing field and get for one of the wrong type, so a record is returned with
  // all its fields or not at all.
  try {
    ServeRecord r;
    r.pid = j.at("pid").get<pid_t>();
    r.socket = j.at("socket").get<std::string>();
    r.http = j.at("http").get<std::string>();
    r.axis = j.at("axis").get<int>();
    r.name = j.at("name").get<std::string>();
    r.port = j.at("port").get<std::string>();
    r.realPath = j.at("realPath").get<std::string>();
    r.serialNumber = j.at("serialNumber").get<std::string>();
    return r;
  } catch (const json::exception &) {
    return std::nullopt;
  }
}

bool EndsWith(const std::string &text, const std::string &suffix) {
  // The size is tested first; for a shorter text the subtraction would wrap round to a huge
  // position.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Only this user's own directory, that nobody else may enter, is trusted: in one that another
// user made (in /tmp, say) records could send a program to anybody's socket.
bool Fit(const std::string &dir) {
  // lstat does not follow a link, so a symbolic link in the directory's place fails S_ISDIR. The
  // mask tests the group's and others' bits: 0700 leaves 0 and passes, 0750 leaves 050 and fails.
  struct stat made {};
  return lstat(dir.c_str(), &made) == 0 && S_ISDIR(made.st_mode) && made.st_uid == getuid() &&
         (made.st_mode & 077) == 0;
}

} // namespace

std::string ServeRecordsDir() {
  const std::string dir = RecordsPath();
  // A directory that is already there is no error yet; the check below decides whether it will do,
  // whoever made it.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw FileError("cannot make " + dir + ": " + std::strerror(errno));
  if (!Fit(dir))
    throw FileError(dir + " is not a directory of this user's that only this user may enter");
  return dir;
}

// A server has one socket for all its axes, so the name carries no axis. Asking for the path also
// makes the directory, and throws as ServeRecordsDir does.
std::string ServeSocketPath(pid_t pid) {
  return ServeRecordsDir() + "/" + kPrefix + std::to_string(pid) + ".sock";
}

void WriteServeRecord(const ServeRecord &r) {
  const json j = {{"version", 1},         {"pid", r.pid},   {"socket", r.socket},
                  {"http", r.http},       {"axis", r.axis}, {"name", r.name},
                  {"port", r.port},       {"realPath", r.realPath.empty() ? RealPath(r.port) : r.realPath},
                  {"serialNumber", r.serialNumber}};
  ServeRecordsDir(); // made if missing, and checked
  const std::string path = RecordPath(r.pid, r.axis);
  // The name ends in .partial, so ServeRecords passes over a record that is still being written.
  const std::string partial = path + ".partial";
  const int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw FileError("cannot write " + partial + ": " + std::strerror(errno));
  const std::string text = j.dump() + "\n";
  const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  // rename replaces the old record in one step, so a reader sees the old one or the new one, never
  // a half. After a short write it is not tried, and the old record stays.
  if (!whole || rename(partial.c_str(), path.c_str()) != 0) {
    unlink(partial.c_str());
    throw FileError("cannot write " + path + ": " + std::strerror(errno));
  }
}

void RemoveServeRecord(pid_t pid, int axis) {
  unlink(RecordPath(pid, axis).c_str());
}

std::vector<ServeRecord> ServeRecords() {
  const std::string dir = RecordsPath();
  std::vector<ServeRecord> records;
  // Unlike ServeRecordsDir, this makes no directory and throws nothing about it, so looking for a
  // server leaves no trace where none has run.
  if (!Fit(dir)) return records; // none written yet, or not to be trusted
  DIR *listing = opendir(dir.c_str());
  if (listing == nullptr) return records;
  while (const dirent *entry = readdir(listing)) {
    const std::string name = entry->d_name;
    // rfind from position 0 can match only at the start of the name. The suffix leaves out the
    // sockets, which share the prefix.
    if (name.rfind(kPrefix, 0) != 0 || !EndsWith(name, kSuffix)) continue;
    const std::string path = dir + "/" + name;
    const std::optional<ServeRecord> record = ReadRecord(path);
    if (!record) continue;
    if (!Alive(record->pid)) { // its server has gone without removing it, nor its socket
      unlink(path.c_str());
      unlink(record->socket.c_str());
      continue;
    }
    records.push_back(*record);
  }
  closedir(listing);
  return records;
}

// Both sides are real paths, so a link such as one under /dev/serial/by-id finds the server that
// opened the ttyUSB device it leads to.
std::optional<ServeRecord> ServeOwning(const std::string &portPath) {
  const std::string wanted = RealPath(portPath);
  for (const ServeRecord &record : ServeRecords()) {
    if (record.realPath == wanted) return record;
  }
  return std::nullopt;
}

// A server with several axes has several records, and the first one listed is returned. The
// directory's order is not fixed, so callers may rely on what the records share, not on the axis.
std::optional<ServeRecord> ServeWithPid(pid_t pid) {
  for (const ServeRecord &record : ServeRecords()) {
    if (record.pid == pid) return record;
  }
  return std::nullopt;
}

} // namespace fqclient
