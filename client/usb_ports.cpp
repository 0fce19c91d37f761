// USB serial ports listed through libserialport.
#include "usb_ports.h"

#include <libserialport.h>

#include <vector>

#include "errors.h"

namespace fqclient {

std::string PortWithSerialNumber(const std::string &serialNumber) {
  sp_port **ports = nullptr;
  if (sp_list_ports(&ports) != SP_OK) throw TransportError("cannot list the serial ports");
  std::vector<std::string> found;
  for (sp_port **p = ports; *p != nullptr; ++p) {
    if (sp_get_port_transport(*p) != SP_TRANSPORT_USB) continue;
    const char *serial = sp_get_port_usb_serial(*p);
    if (serial != nullptr && serialNumber == serial) found.emplace_back(sp_get_port_name(*p));
  }
  sp_free_port_list(ports);
  if (found.size() == 1) return found.front();
  if (found.empty()) {
    throw TransportError("no serial port with USB serial number " + serialNumber +
                         " (is the board plugged in?)");
  }
  throw TransportError("several serial ports with USB serial number " + serialNumber + ": " +
                       found[0] + ", " + found[1]);
}

} // namespace fqclient
