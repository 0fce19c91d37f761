// quill serve on an MQTT broker: the rig's presence, frames, state and events published under
// fenquill/v1/rig/RIG/, and requests taken from fenquill/v1/request/RIG/USER, each broker
// client (its login and client id) a client of the server like a page or a program.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

namespace CLI {
class App;
}

namespace quilltool::serve {

class Service;

struct BrokerSettings {
  std::string url;          // mqtt://[USER[:PASS]@]HOST[:PORT][/RIG] or mqtts://...; empty: none
  std::string rig;          // the rig's name (also its login when the URL names no user)
  std::string passwordFile; // the login's password, its first line
  std::string caFile;       // mqtts: the CA that signed the broker's certificate
};

void Broker_AddOptions(CLI::App &command, BrokerSettings &settings);

class Broker {
 public:
  Broker(boost::asio::io_context &loop, Service &service, BrokerSettings settings,
         std::function<void(const std::string &)> say);
  ~Broker();
  Broker(const Broker &) = delete;
  Broker &operator=(const Broker &) = delete;

  // Connects and starts publishing, when a broker is given. Returns the exit status that
  // says why it could not (usage, connection); 0 when it runs or there is no broker.
  int Start();
  // Leaves the broker: the rig shows offline. On the loop.
  void Close();

  struct Link;

 private:
  std::shared_ptr<Link> link_;
};

} // namespace quilltool::serve
