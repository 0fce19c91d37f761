// Broker URLs and where the broker password comes from.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "fleet.h" // IsName, kMaxAxis
#include "mqtt.h"

namespace fqclient {

namespace {

// url as error messages quote it: a password it carries becomes "***". Everything up to the
// last @ is the user and password (names and paths hold no @), so a password may hold a /.
std::string Shown(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  std::size_t colon = url.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start + colon + 1)) + "***" + std::string(url.substr(at));
}

// Keeps the URL at hand so that a failed check can throw through Fail with the masked URL in front
// of its reason. Host and Path fill in the address before they check it, so its parts count only
// once both have returned.
class UrlReader {
 public:
  explicit UrlReader(std::string_view url) : url_(url) {}

  [[noreturn]] void Fail(const std::string &why) const {
    throw ArgumentError("broker URL \"" + Shown(url_) + "\": " + why);
  }

  std::string Decoded(std::string_view text, const char *what) const {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '%') {
        out.push_back(text[i]);
        continue;
      }
      // The bounds test keeps both digits inside the text, and low is looked up only after a valid
      // high, so a trailing "%4" and a "%zz" both leave low at -1 and fail. "%2F" gives 2 * 16 +
      // 15 = 47, a slash.
      int high = i + 2 < text.size() ? Hex(text[i + 1]) : -1;
      int low = high >= 0 ? Hex(text[i + 2]) : -1;
      if (low < 0) Fail(std::string("a % in the ") + what + " is not followed by two hex digits");
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
    return out;
  }

  void Host(std::string_view hostPort, BrokerAddress &address) const {
    std::string_view portText;
    bool hasPort = false;
    if (hostPort.starts_with('[')) {
      std::size_t close = hostPort.find(']');
      if (close == std::string_view::npos) Fail("the IPv6 address has no closing ]");
      address.host = hostPort.substr(1, close - 1);
      if (address.host.empty() ||
          address.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
        Fail("\"" + address.host + "\" in brackets is not an IPv6 address");
      std::string_view after = hostPort.substr(close + 1);
      if (!after.empty() && !after.starts_with(':')) Fail("expected :PORT after the ]");
      hasPort = !after.empty();
      portText = hasPort ? after.substr(1) : after;
    } else {
      std::size_t colon = hostPort.find(':');
      hasPort = colon != std::string_view::npos;
      address.host = hostPort.substr(0, colon);
      if (hasPort) portText = hostPort.substr(colon + 1);
      // A second colon means an IPv6 address without brackets. This comes before the empty host
      // test because "::1" splits into an empty host and the port text ":1", and would otherwise
      // be reported as having no host.
      if (portText.find(':') != std::string_view::npos)
        Fail("an IPv6 address goes in brackets: mqtt://[::1]:1883");
      if (address.host.empty()) Fail("no host: mqtt://HOST[:PORT]");
      if (address.host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "0123456789.-_") != std::string::npos)
        Fail("\"" + address.host + "\" is not a host name or address");
    }
    // Without a colon the scheme's default port, set beforehand by ParseBrokerUrl, stays. "host:"
    // counts as having a port and fails in Port on the empty text.
    if (hasPort) address.port = Port(portText);
  }

  int Port(std::string_view text) const {
    // At most five digits reach std::stoi, so it cannot throw: the largest value is 99999, which
    // the range check then refuses.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos)
      Fail("port \"" + std::string(text) + "\" is not a number 1..65535");
    int port = std::stoi(std::string(text));
    if (port < 1 || port > 65535) Fail("port " + std::string(text) + " is not in 1..65535");
    return port;
  }

  void Path(std::string_view path, BrokerAddress &address) const {
    if (path.empty() || path == "/") return;
    // A path that gets here begins with the slash ParseBrokerUrl cut it at, so the first character
    // can go. "/lab/2" gives rig "lab" and axis "2".
    std::string_view rest = path.substr(1);
    std::size_t slash = rest.find('/');
    address.rig = rest.substr(0, slash);
    if (slash != std::string_view::npos) address.axis = rest.substr(slash + 1);
    if (!fleet::IsName(address.rig))
      Fail("rig \"" + address.rig + "\" is not a name (A-Z a-z 0-9 . _ -, at most " +
           std::to_string(fleet::kMaxNameLength) + ")");
    if (slash == std::string_view::npos) return;
    if (address.axis.find('/') != std::string::npos)
      Fail("the path is /RIG or /RIG/AXIS, not \"" + std::string(path) + "\"");
    if (!fleet::IsName(address.axis))
      Fail("axis \"" + address.axis + "\" is neither a number from 1 nor a name");
  }

 private:
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A view, not a copy: the text passed in must outlive the reader.
  std::string_view url_;
};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

} // namespace

std::string BrokerAddress::Display() const {
  std::string shown = tls ? "mqtts://" : "mqtt://";
  if (!user.empty()) shown += user + "@";
  // Host took the brackets off, so a host with a colon gets them back; otherwise its last group
  // would run into the port.
  shown += host.find(':') == std::string::npos ? host : "[" + host + "]";
  shown += ":" + std::to_string(port);
  if (!rig.empty()) shown += "/" + rig;
  if (!axis.empty()) shown += "/" + axis;
  return shown;
}

BrokerAddress ParseBrokerUrl(std::string_view url) {
  UrlReader reader(url);
  std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos)
    reader.Fail("not a broker URL: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
  BrokerAddress address;
  std::string scheme = Lower(url.substr(0, schemeEnd));
  if (scheme != "mqtt" && scheme != "mqtts")
    reader.Fail("unknown scheme \"" + scheme + "\": use mqtt:// or mqtts:// (TLS)");
  address.tls = scheme == "mqtts";
  address.port = address.tls ? kMqttsPort : kMqttPort;

  std::string_view rest = url.substr(schemeEnd + 3);
  // The user part is cut off before the first slash is looked for, because a password may hold a
  // slash. The last @ divides, as it does in Shown.
  std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userInfo = rest.substr(0, at);
    std::size_t colon = userInfo.find(':');
    // Splitting comes before decoding, so a %3A never acts as the divider. Only the first colon
    // divides: "ann:a:b" gives the password "a:b".
    address.user = reader.Decoded(userInfo.substr(0, colon), "user name");
    if (colon != std::string_view::npos)
      address.password = reader.Decoded(userInfo.substr(colon + 1), "password");
    if (address.password && address.password->find('\0') != std::string::npos)
      reader.Fail("the password holds a NUL byte (%00), which cannot be sent");
    if (address.user.empty()) reader.Fail("the user name before the @ is empty");
    if (!fleet::IsName(address.user))
      reader.Fail("user \"" + address.user + "\" is not a name (A-Z a-z 0-9 . _ -, at most " +
                  std::to_string(fleet::kMaxNameLength) + ")");
    rest.remove_prefix(at + 1);
  }
  std::size_t slash = rest.find('/');
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  // Only the path needs this test: a ? or # straight after the host or port is refused by the
  // character checks in Host and Port.
  if (path.find_first_of("?#") != std::string_view::npos)
    reader.Fail("a query or fragment (? or #) is not part of a broker URL");
  reader.Host(rest.substr(0, slash), address);
  reader.Path(path, address);
  return address;
}

// Uses the first source given: the file, then the environment variable (an empty one counts as not
// set), then the URL. A named file that yields no line throws instead of falling through, while a
// blank first line is returned as an empty password.
std::optional<std::string> BrokerPassword(const BrokerAddress &address,
                                          const std::string &passwordFile) {
  if (!passwordFile.empty()) {
    std::ifstream file(passwordFile);
    std::string line;
    if (!file || !std::getline(file, line)) {
      // Copied before the message is built, since the string work there may change errno.
      int error = errno;
      throw ArgumentError("cannot read the password file " + passwordFile + ": " +
                          (file.eof() ? "it is empty" : std::strerror(error)));
    }
    // getline drops the \n but leaves the \r of a CRLF file, which would become part of the
    // password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  const char *fromEnvironment = std::getenv(std::string(kBrokerPasswordEnv).c_str());
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') return std::string(fromEnvironment);
  return address.password;
}

} // namespace fqclient
