// An axis through a broker: the broker's side of serve's API under the same ServeTransport.
#include "broker_line.h"

#include <cstdio>
#include <cstdlib>

#include "broker_api.h"
#include "serve_transport.h"

namespace quilltool {

// Opens an axis behind a broker as an ordinary Transport: the URL gives the address, BrokerApi
// speaks to the broker, and ServeTransport wraps it, taking control if asked.
std::unique_ptr<fqclient::Transport> OpenBrokerLine(const std::string &url, fqclient::Clock &clock,
                                                    const std::string &label, bool takeControl,
                                                    bool force, bool &said) {
  const fqclient::BrokerAddress address = fqclient::ParseBrokerUrl(url);
  const char *ca = std::getenv(kBrokerCaEnv);
  auto api = std::make_unique<fqclient::BrokerApi>(address, fqclient::BrokerPassword(address, ""),
                                                   ca != nullptr ? ca : "");
  // Axis and name are read here because api is moved into the transport below.
  const int axis = api->axis();
  const std::string name = api->name();
  fqclient::BrokerAddress broker = address;
  // With rig and axis cleared, the notice shows the broker alone.
  broker.rig.clear();
  broker.axis.clear();
  if (!said)
    std::fprintf(stderr, "quill: via the broker at %s, %s\n", broker.Display().c_str(),
                 name.c_str());
  // Set through the caller's reference, so later calls sharing the flag stay quiet.
  said = true;
  auto line = std::make_unique<fqclient::ServeTransport>(std::move(api), axis, name, clock, label);
  if (takeControl) line->TakeControl(force);
  return line;
}

} // namespace quilltool
