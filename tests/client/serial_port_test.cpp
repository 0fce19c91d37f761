// SerialTransport on real devices: a pseudo-terminal passes bytes unchanged both ways and
// reports its other end going away; paths that cannot be opened are named in the error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "client.h"
#include "errors.h"
#include "port_lock.h"
#include "serial_port.h"

namespace {

using fqclient::SerialTransport;
using fqclient::SteadyClock;
using fqclient::TransportError;

// Generous bounds: they only keep a broken build from hanging, nothing is timed.
constexpr std::int64_t kPatienceMs = 5000;

class PtyPair : public testing::Test {
 protected:
  void SetUp() override {
    char name[128] = {};
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    path_ = name;
    close(slave_); // the transport opens its own end by path
  }
  void TearDown() override {
    if (master_ >= 0) close(master_);
  }

  // Everything the master end receives until `count` bytes have come or patience runs out.
  std::string ReadMaster(std::size_t count) const {
    std::string got;
    while (got.size() < count) {
      pollfd ready{master_, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(kPatienceMs)) <= 0) break;
      char buffer[256];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  void WriteMaster(const std::string &bytes) const {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  SteadyClock clock_;
};

// Raw both ways: no echo, no CR/LF mapping, control bytes passed through.
TEST_F(PtyPair, BytesPassUnchangedBothWays) {
  SerialTransport port(path_, clock_);
  EXPECT_TRUE(port.IsPty());
  port.Write("HELLO\n\r\x03\x7F");
  EXPECT_EQ(ReadMaster(9), "HELLO\n\r\x03\x7F");

  WriteMaster("{\"a\":1}\r\n\x04x");
  std::string got;
  const std::int64_t deadline = clock_.NowMs() + kPatienceMs;
  while (got.size() < 11 && clock_.NowMs() < deadline) {
    port.Read(got, deadline);
  }
  EXPECT_EQ(got, "{\"a\":1}\r\n\x04x");
}

// Nothing waiting: Read returns false at its deadline instead of blocking.
TEST_F(PtyPair, ReadWithNothingReturnsAtTheDeadline) {
  SerialTransport port(path_, clock_);
  std::string got;
  EXPECT_FALSE(port.Read(got, clock_.NowMs() + 20));
  EXPECT_TRUE(got.empty());
}

// The far end closing is a TransportError, not an endless wait or a silent stop.
TEST_F(PtyPair, OtherEndClosingIsTransportError) {
  SerialTransport port(path_, clock_);
  close(master_);
  master_ = -1;
  std::string got;
  EXPECT_THROW(port.Read(got, clock_.NowMs() + kPatienceMs), TransportError);
}

// The client over a pty: a frame in, parsed; the line out, as sent.
TEST_F(PtyPair, ClientReadsFramesOverAPty) {
  SerialTransport port(path_, clock_);
  fqclient::Client client(port, clock_);
  WriteMaster(
      "{\"type\":\"status\",\"protocol\":3,\"mode\":\"HOLD\",\"position\":-7,\"origin\":0,"
      "\"limit\":2000,\"rate\":0,\"current\":0,\"remaining\":0,\"motion\":0,\"last\":4,"
      "\"reason\":\"STOPPED\"}\n");
  const fqclient::Status status = client.RequestStatus();
  EXPECT_EQ(status.position, -7);
  EXPECT_EQ(status.last, 4U);
  EXPECT_EQ(ReadMaster(7), "STATUS\n");
}

struct BadPath {
  const char *path;
  const char *says;
};

// Paths that are no serial port: the error names the path and what went wrong.
// One program at a time: a second transport on the same device is refused before it sends
// anything, and the exclusive flag, which a pty would keep after the last close, is lifted
// when the holder goes, so the next program can open it.
TEST_F(PtyPair, SecondOpenerIsBusyAndTheFlagGoesWithTheHolder) {
  const auto exclusive = [this] {
    const int probe = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    int flag = -1;
    EXPECT_EQ(ioctl(probe, TIOCGEXCL, &flag), 0);
    close(probe);
    return flag;
  };
  {
    SerialTransport first(path_, clock_);
    EXPECT_EQ(exclusive(), 1);
    EXPECT_THROW(SerialTransport(path_, clock_), fqclient::PortBusyError);
    first.Write("STATUS\n");
    EXPECT_EQ(ReadMaster(7), "STATUS\n"); // the refused one sent nothing
  }
  EXPECT_EQ(exclusive(), 0);
  SerialTransport next(path_, clock_);
  next.Write("HELLO\n");
  EXPECT_EQ(ReadMaster(6), "HELLO\n");
}

TEST(SerialPortOpen, FailsNamingThePath) {
  SteadyClock clock;
  const BadPath cases[] = {
      {"/dev/no-such-port", "No such file or directory"},
      {"/dev/null", "not a serial port"},
  };
  for (const BadPath &c : cases) {
    try {
      SerialTransport port(c.path, clock);
      ADD_FAILURE() << "opened " << c.path;
    } catch (const TransportError &e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.path), std::string::npos) << what;
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
    }
  }
}

} // namespace
