// quill's line to an axis of a rig on a broker: mqtt://[USER[:PASS]@]HOST[:PORT]/RIG/AXIS.
#pragma once

#include <memory>
#include <string>

#include "broker_api.h" // IsBrokerUrl
#include "transport.h"

namespace quilltool {

// The environment variable naming the CA file for mqtts:// (the broker's certificate's).
inline constexpr const char *kBrokerCaEnv = "QUILL_MQTT_CA";

// The axis's line through the broker, as through the quill serve of a local port: control
// taken when asked (force: from another client, stopping its motion first). The password comes
// from $QUILL_MQTT_PASSWORD or the URL. Says once (said) which broker and axis it goes through.
std::unique_ptr<fqclient::Transport> OpenBrokerLine(const std::string &url, fqclient::Clock &clock,
                                                    const std::string &label, bool takeControl,
                                                    bool force, bool &said);

} // namespace quilltool
