// Where a running quill serve can be found without copying tokens: one record per axis it
// serves, in the user's runtime directory, beside the Unix socket of its API.
//
// The directory is $XDG_RUNTIME_DIR/fen-quill, or /tmp/fen-quill-UID on a system without
// XDG_RUNTIME_DIR; only its user may enter it (0700), and each record and socket in it is
// that user's alone (0600). A record names the server's pid, its socket, its HTTP address and
// the port it owns; the server removes its records as it ends, and a record whose pid has gone
// (a server killed) is ignored and removed by whoever finds it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace fqclient {

struct ServeRecord {
  pid_t pid = 0;
  std::string socket;       // the API's Unix socket
  std::string http;         // "127.0.0.1:8765"; empty when the server has no page
  int axis = 0;             // its index on that server
  std::string name;         // as the server shows it: "sim 1", a configured name, the path
  std::string port;         // the port as opened
  std::string realPath;     // the port's real path (a link resolved)
  std::string serialNumber; // of a USB board; empty for others
};

// The directory, made (0700) if it is missing. Throws FileError when it cannot be made, or
// when it is not a directory of this user's that only this user may enter.
std::string ServeRecordsDir();
// The socket path of the server with this pid.
std::string ServeSocketPath(pid_t pid);

// Written whole or not at all (0600), and removed.
void WriteServeRecord(const ServeRecord &record);
void RemoveServeRecord(pid_t pid, int axis);

// The records of running servers, each axis's once: none if the directory is missing or not
// fit (as ServeRecordsDir would refuse it). Records of servers that have gone, and files that
// are not records, are left out; a record whose pid has gone is removed, with its socket.
std::vector<ServeRecord> ServeRecords();
// The running server that owns the port (compared by real path), if any.
std::optional<ServeRecord> ServeOwning(const std::string &portPath);
// A record of the server with this pid, if it is one.
std::optional<ServeRecord> ServeWithPid(pid_t pid);

} // namespace fqclient
