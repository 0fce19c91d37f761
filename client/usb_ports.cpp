// Serial ports listed through libserialport.
#include "usb_ports.h"

#include <libserialport.h>

#include <cstdio>

#include "errors.h"

namespace fqclient {

namespace {

// Copies what libserialport reports into PortInfo values, then describes them or picks one.
// ListPorts asks the library afresh on each call and nothing is kept in between;
// PortWithSerialNumber calls it itself, while OnlyStLinkPort searches the list its caller passes.
// Both pickers return a path only when exactly one port matches, and otherwise throw
// TransportError.
std::string Text(const char *maybe) {
  // The library returns null for a detail it cannot give, and a std::string must not be built from
  // null.
  return maybe != nullptr ? maybe : "";
}

PortInfo Describe(sp_port *port) {
  PortInfo info;
  info.path = Text(sp_get_port_name(port));
  info.description = Text(sp_get_port_description(port));
  info.usb = sp_get_port_transport(port) == SP_TRANSPORT_USB;
  if (!info.usb) return info;
  int vendor = -1;
  int product = -1;
  // On failure the ids in info keep their defaults, and the port is still listed.
  if (sp_get_port_usb_vid_pid(port, &vendor, &product) == SP_OK) {
    info.vendorId = vendor;
    info.productId = product;
  }
  info.serialNumber = Text(sp_get_port_usb_serial(port));
  info.manufacturer = Text(sp_get_port_usb_manufacturer(port));
  info.product = Text(sp_get_port_usb_product(port));
  return info;
}

std::string Listing(const std::vector<PortInfo> &ports) {
  // Otherwise each port starts its own line, so the result can directly follow a sentence in an
  // error message.
  if (ports.empty()) return "no serial ports at all";
  std::string text;
  for (const PortInfo &port : ports)
    text += "\n  " + PortLine(port);
  return text;
}

} // namespace

std::vector<PortInfo> ListPorts() {
  sp_port **ports = nullptr;
  if (sp_list_ports(&ports) != SP_OK) throw TransportError("cannot list the serial ports");
  std::vector<PortInfo> found;
  // The array ends with a null pointer, not a count.
  for (sp_port **p = ports; *p != nullptr; ++p)
    found.push_back(Describe(*p));
  // Frees the ports as well as the array, so Describe must have copied every string by now.
  sp_free_port_list(ports);
  return found;
}

std::string PortLine(const PortInfo &port) {
  std::string line = port.path;
  if (!port.usb) {
    return line + "  not USB" + (port.description.empty() ? "" : " (" + port.description + ")");
  }
  char ids[32];
  // The masks hold each id to four hex digits: 0x483 prints as 0483, and -1 as ffff.
  std::snprintf(ids, sizeof ids, "  USB %04x:%04x", port.vendorId & 0xFFFF,
                port.productId & 0xFFFF);
  line += ids;
  if (!port.serialNumber.empty()) line += "  serial " + port.serialNumber;
  const std::string name = port.product.empty() ? port.description : port.product;
  if (!name.empty()) line += "  " + name;
  if (!port.manufacturer.empty()) line += " (" + port.manufacturer + ")";
  if (port.LooksLikeStLink()) line += "  <- ST-LINK: a Nucleo?";
  return line;
}

std::string OnlyStLinkPort(const std::vector<PortInfo> &ports) {
  std::vector<std::string> found;
  for (const PortInfo &port : ports) {
    if (port.LooksLikeStLink()) found.push_back(port.path);
  }
  if (found.size() == 1) return found.front();
  const std::string problem = found.empty()
                                  ? "--port auto: no port looks like a Nucleo's ST-LINK (USB "
                                    "vendor 0483); is the board plugged in? Ports: "
                                  : "--port auto: several ports look like an ST-LINK; give one "
                                    "with --port (or a serial number in quill.toml):";
  throw TransportError(problem + Listing(ports));
}

std::string PortWithSerialNumber(const std::string &serialNumber) {
  std::vector<std::string> found;
  for (const PortInfo &port : ListPorts()) {
    if (port.usb && port.serialNumber == serialNumber) found.push_back(port.path);
  }
  if (found.size() == 1) return found.front();
  if (found.empty()) {
    throw TransportError("no serial port with USB serial number " + serialNumber +
                         " (is the board plugged in?)");
  }
  // At least two matches are left here, so both indexes exist; further ones go unnamed.
  throw TransportError("several serial ports with USB serial number " + serialNumber + ": " +
                       found[0] + ", " + found[1]);
}

} // namespace fqclient
