// Port ownership: flock and TIOCEXCL, and finding the holder through /proc.
#include "port_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "serve_records.h"

namespace fqclient {

namespace {

// The program name of pid, as ps shows it; empty if it cannot be read.
std::string ProgramName(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  // If comm cannot be opened, getline fails and name stays empty, and BusyText then gives the pid
  // alone.
  std::getline(comm, name);
  return name;
}

std::string BusyText(const std::string &path, pid_t holder) {
  // A quill serve says so in its records: its clients reach the port through it.
  if (holder != 0 && ServeWithPid(holder)) {
    return "port busy: " + path + " is owned by quill serve pid " + std::to_string(holder) +
           "; nothing was sent";
  }
  std::string text = "port busy: " + path + " is in use by ";
  if (holder == 0) return text + "another program (nothing was sent)";
  const std::string name = ProgramName(holder);
  text += "pid " + std::to_string(holder);
  if (!name.empty()) text += " (" + name + ")";
  return text + "; nothing was sent";
}

// /proc/locks lines: "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5 0 EOF", the file named by the
// major and minor number of its file system (hex) and its inode.
pid_t LockHolder(const struct stat &device) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, file;
    pid_t pid = 0;
    fields >> number >> kind >> mode >> access >> pid >> file;
    unsigned major = 0, minor = 0;
    unsigned long inode = 0;
    // The numbers are hex up to the inode: "00:1a:5" gives major 0, minor 26, inode 5. The line of
    // a process still waiting for a lock has "->" in the place of kind, so it is skipped.
    if (kind != "FLOCK" || std::sscanf(file.c_str(), "%x:%x:%lu", &major, &minor, &inode) != 3)
      continue;
    // flock locks a file, so the match is on the device node's own file system and inode, not on
    // the device number it stands for (st_rdev).
    if (makedev(major, minor) == device.st_dev && inode == device.st_ino && pid != getpid())
      return pid;
  }
  return 0;
}

bool OpensDevice(const std::string &fdDir, const struct stat &device) {
  DIR *dir = opendir(fdDir.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent *entry = readdir(dir)) {
    struct stat target {};
    // stat follows the link to the open file, and st_rdev matches even if the device was opened
    // through another node. S_ISCHR keeps out block devices, whose numbers may coincide.
    if (stat((fdDir + "/" + entry->d_name).c_str(), &target) == 0 &&
        target.st_rdev == device.st_rdev && S_ISCHR(target.st_mode)) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

pid_t OpenHolder(const struct stat &device) {
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return 0;
  pid_t holder = 0;
  while (const dirent *entry = readdir(proc)) {
    char *end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Names that are not whole numbers, such as "self", are not processes. This process is passed
    // over because LockPort asks while it has the device open itself.
    if (*end != '\0' || pid <= 0 || pid == getpid()) continue;
    if (OpensDevice("/proc/" + std::string(entry->d_name) + "/fd", device)) {
      holder = static_cast<pid_t>(pid);
      break;
    }
  }
  closedir(proc);
  return holder;
}

} // namespace

PortBusyError::PortBusyError(const std::string &path, pid_t holder)
    : TransportError(BusyText(path, holder)), holder_(holder) {}

void LockPort(int fd, const std::string &path) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) throw PortBusyError(path, PortHolder(path));
}

void SetExclusive(int fd, bool exclusive) {
  ioctl(fd, exclusive ? TIOCEXCL : TIOCNXCL);
}

int OpenDevice(const std::string &path) {
  // O_NONBLOCK keeps open from waiting for a carrier, and makes later reads and writes on this
  // descriptor return EAGAIN instead of blocking. O_CLOEXEC keeps a program started from this one
  // from inheriting the descriptor, and the flock with it.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno == EBUSY) throw PortBusyError(path, PortHolder(path));
  throw TransportError("cannot open " + path + ": " + std::strerror(errno));
}

pid_t PortHolder(const std::string &path) {
  struct stat device {};
  if (stat(path.c_str(), &device) != 0) return 0;
  const pid_t locker = LockHolder(device);
  // The search through open files is the fallback, for a holder that took no flock.
  return locker != 0 ? locker : OpenHolder(device);
}

} // namespace fqclient
