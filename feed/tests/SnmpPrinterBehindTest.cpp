// Where the SNMP edge asks: the host of a queue's device-uri, and the community of snmp.conf.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "SnmpPrinterBehind.h"
#include "TestSupport.h"

namespace {

TEST(SnmpPrinterBehindTest, TheHostOfASocketOrLpdDevice) {
  struct HostCase {
    const char* uri;
    const char* host;
  } cases[] = {
      {"socket://192.0.2.7:9100", "192.0.2.7"},
      {"socket://printer.example", "printer.example"},
      {"SOCKET://printer.example:9100/", "printer.example"},
      {"lpd://alice:s3cret@printer.example/queue", "printer.example"},
      {"socket://[2001:db8::7]:9100", "2001:db8::7"},
      {"ipp://printer.example/ipp/print", ""},
      {"usb://HP/LaserJet?serial=1", ""},
      {"socket:/no-host", ""},
      {"", ""},
  };
  for (const HostCase& c : cases) EXPECT_EQ(snmpHost(c.uri), c.host) << c.uri;
}

TEST(SnmpPrinterBehindTest, TheCommunityIsSnmpConfsFirstOrPublic) {
  ScratchFolder folder;
  ASSERT_EQ(setenv("CUPS_SERVERROOT", folder.path().c_str(), 1), 0);
  struct CommunityCase {
    const char* what;
    const char* conf;
    const char* community;
  } cases[] = {
      {"the first Community line, after a comment and an address",
       "# printers on the second floor\nAddress @LOCAL\nCommunity ink-and-paper\nCommunity other\n",
       "ink-and-paper"},
      {"the directive in any case", "community Upper\n", "Upper"},
      {"a Community with no value is passed over", "Community\nCommunity second\n", "second"},
      {"no Community line", "Address @LOCAL\n", "public"},
      {nullptr, nullptr, "public"},
  };
  for (const CommunityCase& c : cases) {
    std::remove((folder.path() + "/snmp.conf").c_str());
    if (c.conf != nullptr) std::ofstream(folder.path() + "/snmp.conf") << c.conf;
    EXPECT_EQ(cupsSnmpCommunity(), c.community) << (c.what ? c.what : "no snmp.conf");
  }
  unsetenv("CUPS_SERVERROOT");
}

}  // namespace
