// The standard library's system-call layer: no console, no files, no processes.
#include <sys/stat.h>

#include <cerrno>

extern "C" {
int _write(int file, char *ptr, int len);
int _read(int file, char *ptr, int len);
int _close(int file);
int _fstat(int file, struct stat *st);
int _isatty(int file);
int _lseek(int file, int ptr, int dir);
int _getpid();
int _kill(int pid, int sig);
[[noreturn]] void _exit(int status);
}

// Output (only the library's assertion path writes any) goes nowhere. Weak, so a board
// variant can send it to a UART.
// NOLINTNEXTLINE(readability-non-const-parameter): the prototype the C library calls
__attribute__((weak)) int _write(int file, char *ptr, int len) {
  static_cast<void>(file);
  static_cast<void>(ptr);
  return len;
}

// There is no input source: always the end of input, the buffer left as it was. (Claiming
// `len` bytes read would hand the caller a buffer of stale bytes as if they were input.)
// NOLINTNEXTLINE(readability-non-const-parameter): the buffer is the caller's, to be filled
__attribute__((weak)) int _read(int file, char *ptr, int len) {
  static_cast<void>(file);
  static_cast<void>(ptr);
  static_cast<void>(len);
  return 0;
}

int _close(int file) {
  static_cast<void>(file);
  return -1;
}

// Every stream is a character device, so the library does not buffer as for a file.
int _fstat(int file, struct stat *st) {
  static_cast<void>(file);
  st->st_mode = S_IFCHR;
  return 0;
}

int _isatty(int file) {
  static_cast<void>(file);
  return 1;
}

int _lseek(int file, int ptr, int dir) {
  static_cast<void>(file);
  static_cast<void>(ptr);
  static_cast<void>(dir);
  return 0;
}

int _getpid() {
  return 1;
}

// No signals can be delivered.
int _kill(int pid, int sig) {
  static_cast<void>(pid);
  static_cast<void>(sig);
  errno = EINVAL;
  return -1;
}

// The runtime trap: interrupts stay enabled, so the tick goes on.
void _exit(int status) {
  _kill(status, -1);
  for (;;) {
  }
}
