// Ports as a person sees them in quill list, and --port auto's choice among them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors.h"
#include "usb_ports.h"

namespace {

using fqclient::PortInfo;

// Product and manufacturer text are the same for all ports made here, so kFtdi carries an
// ST-LINK's text with other ids.
PortInfo Usb(const std::string &path, int vendor, int product, const std::string &serial) {
  PortInfo port;
  port.path = path;
  port.usb = true;
  port.vendorId = vendor;
  port.productId = product;
  port.serialNumber = serial;
  port.product = "STM32 STLink";
  port.manufacturer = "STMicroelectronics";
  return port;
}

const PortInfo kNucleo = Usb("/dev/ttyACM0", 0x0483, 0x374B, "0669FF3535");
const PortInfo kOtherNucleo = Usb("/dev/ttyACM1", 0x0483, 0x374B, "0670AA1212");
const PortInfo kFtdi = Usb("/dev/ttyUSB0", 0x0403, 0x6001, "A50285BI");
// A port that is not USB has -1 for both ids and empty text fields.
const PortInfo kBuiltIn{"/dev/ttyS0", "ttyS0", false, -1, -1, "", "", ""};

TEST(PortList, LinesShowIdsSerialAndTheStLinkMark) {
  // The ids show as four lower-case hex digits, zero padded: 0x0483 and 0x374B give 0483:374b.
  EXPECT_EQ(fqclient::PortLine(kNucleo),
            "/dev/ttyACM0  USB 0483:374b  serial 0669FF3535  STM32 STLink (STMicroelectronics)"
            "  <- ST-LINK: a Nucleo?");
  // The mark follows the ids, since kFtdi's product text names STLink too.
  EXPECT_EQ(fqclient::PortLine(kFtdi).find("ST-LINK"), std::string::npos);
  EXPECT_EQ(fqclient::PortLine(kBuiltIn), "/dev/ttyS0  not USB (ttyS0)");
}

TEST(PortAuto, TheOnlyStLinkOrARefusalListingThePorts) {
  // The one ST-LINK is chosen although it is the last of three ports.
  EXPECT_EQ(fqclient::OnlyStLinkPort({kBuiltIn, kFtdi, kNucleo}), "/dev/ttyACM0");
  const struct {
    std::vector<PortInfo> ports;
    const char *says;
  } refused[] = {{{kBuiltIn, kFtdi}, "no port looks like a Nucleo's ST-LINK"},
                 {{}, "no serial ports at all"},
                 {{kNucleo, kFtdi, kOtherNucleo}, "several ports look like an ST-LINK"}};
  for (const auto &r : refused) {
    try {
      fqclient::OnlyStLinkPort(r.ports);
      ADD_FAILURE() << "chose a port: " << r.says;
    } catch (const fqclient::TransportError &e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(r.says), std::string::npos) << text;
      // The refusal has to hold the line of each port given; for the empty list this loop checks
      // nothing.
      for (const PortInfo &port : r.ports)
        EXPECT_NE(text.find(fqclient::PortLine(port)), std::string::npos) << text;
    }
  }
}

} // namespace
