// The serial ports of this machine as libserialport describes them, and finding a board's
// among them: by its USB serial number, or as the one port that looks like a Nucleo's.
#pragma once

#include <string>
#include <vector>

namespace fqclient {

// USB vendor id of STMicroelectronics, whose ST-LINK carries the Nucleo's serial line.
inline constexpr int kStVendorId = 0x0483;

struct PortInfo {
  std::string path;        // /dev/ttyACM0
  std::string description; // libserialport's one-line description
  bool usb = false;
  int vendorId = -1; // USB ids, -1 when not a USB port or not known
  int productId = -1;
  std::string serialNumber; // USB strings, empty when unknown
  std::string manufacturer;
  std::string product;

  // A USB port from ST: on a Nucleo, the ST-LINK's virtual COM port.
  bool LooksLikeStLink() const { return usb && vendorId == kStVendorId; }
};

// Every serial port libserialport finds, by path. Pseudo-terminals (fq-sim, fq-emu) are not
// among them. Throws TransportError when the ports cannot be listed.
std::vector<PortInfo> ListPorts();

// One line for a person: "/dev/ttyACM0  USB 0483:374b  serial 0669FF...  STM32 STLink".
std::string PortLine(const PortInfo &port);

// The path of the only port in ports that looks like an ST-LINK. Throws TransportError
// listing the ports when there is none or several.
std::string OnlyStLinkPort(const std::vector<PortInfo> &ports);

// The path of the one USB serial port with this serial number. Throws TransportError when
// no port has it (the board is unplugged, or the number is wrong) or more than one does.
std::string PortWithSerialNumber(const std::string &serialNumber);

} // namespace fqclient
