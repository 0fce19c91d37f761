// The board's system-call stubs, run on the host under test names (the build maps the
// board names to these, so the host C library keeps its own).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

extern "C" {
int fqTest_write(int file, char *ptr, int len);
int fqTest_read(int file, char *ptr, int len);
int fqTest_close(int file);
int fqTest_fstat(int file, struct stat *st);
int fqTest_isatty(int file);
int fqTest_lseek(int file, int ptr, int dir);
int fqTest_getpid();
int fqTest_kill(int pid, int sig);
}

namespace {

TEST(Syscalls, OutputIsDiscardedAsWritten) {
  std::array<char, 5> text = {'a', 'b', 'c', 'd', 'e'};
  EXPECT_EQ(fqTest_write(2, text.data(), 5), 5);
  EXPECT_EQ(fqTest_write(1, text.data(), 0), 0);
}

// No input source: end of input at once, and the buffer untouched.
TEST(Syscalls, ReadGivesEndOfInput) {
  std::array<char, 4> buffer = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(fqTest_read(0, buffer.data(), 4), 0);
  EXPECT_EQ(buffer, (std::array<char, 4>{'x', 'x', 'x', 'x'}));
}

TEST(Syscalls, StreamsAreCharacterDevices) {
  struct stat st = {};
  st.st_mode = S_IFREG;
  EXPECT_EQ(fqTest_fstat(1, &st), 0);
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFCHR));
  EXPECT_EQ(fqTest_isatty(1), 1);
  EXPECT_EQ(fqTest_lseek(1, 10, 0), 0);
  EXPECT_EQ(fqTest_close(1), -1);
  EXPECT_EQ(fqTest_getpid(), 1);
}

TEST(Syscalls, NoSignalCanBeDelivered) {
  errno = 0;
  EXPECT_EQ(fqTest_kill(1, 6), -1);
  EXPECT_EQ(errno, EINVAL);
}

} // namespace
