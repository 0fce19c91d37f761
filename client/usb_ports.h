// Finding a board's serial port by the USB serial number it reports.
#pragma once

#include <string>

namespace fqclient {

// The path of the one USB serial port with this serial number. Throws TransportError when
// no port has it (the board is unplugged, or the number is wrong) or more than one does.
std::string PortWithSerialNumber(const std::string &serialNumber);

} // namespace fqclient
