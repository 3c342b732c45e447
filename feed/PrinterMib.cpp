// A printer's Printer MIB and Host Resources MIB values in, the printer's attributes out.
#include "PrinterMib.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace {

// hrDeviceStatus of a device that is down.
constexpr std::int32_t kDeviceDown = 5;
// hrPrinterStatus of a printer at work on a job.
constexpr std::int32_t kPrinterPrinting = 4;
// prtMarkerSuppliesType of a supply whose type the printer does not say.
constexpr std::int32_t kUnknownType = 2;
// prtMarkerSuppliesClass of a supply that runs out as it is used.
constexpr std::int32_t kSupplyThatIsConsumed = 3;
// The octets of hrPrinterDetectedErrorState: RFC 2790's first, RFC 3805's second.
constexpr std::size_t kMostErrorOctets = 2;
constexpr int kBitsPerOctet = 8;

// The printer-state-reason each bit of hrPrinterDetectedErrorState stands for, in bit order;
// serviceRequested and overduePreventMaint have none that the panel reads, and are left out.
constexpr std::string_view kErrorReasons[] = {"media-low",
                                              "media-empty",
                                              "toner-low",
                                              "toner-empty",
                                              "door-open",
                                              "media-jam",
                                              "offline",
                                              "",
                                              "input-tray-missing",
                                              "output-tray-missing",
                                              "marker-supply-missing",
                                              "output-area-almost-full",
                                              "output-area-full",
                                              "media-empty",
                                              ""};

// prtMarkerSuppliesType's values by the names printer-supply gives them; the waste receptacles
// are the ones whose name begins with "waste".
constexpr std::string_view kSupplyTypes[] = {"other",
                                             "unknown",
                                             "toner",
                                             "wasteToner",
                                             "ink",
                                             "inkCartridge",
                                             "inkRibbon",
                                             "wasteInk",
                                             "opc",
                                             "developer",
                                             "fuserOil",
                                             "solidWax",
                                             "ribbonWax",
                                             "wasteWax",
                                             "fuser",
                                             "coronaWire",
                                             "fuserOilWick",
                                             "cleanerUnit",
                                             "fuserCleaningPad",
                                             "transferUnit",
                                             "tonerCartridge",
                                             "fuserOiler",
                                             "water",
                                             "wasteWater",
                                             "glueWaterAdditive",
                                             "wastePaper",
                                             "bindingSupply",
                                             "bandingSupply",
                                             "stitchingWire",
                                             "shrinkWrap",
                                             "paperWrap",
                                             "staples",
                                             "inserts",
                                             "covers"};

std::string_view supplyType(std::int32_t type) {
  if (type < 1 || type > static_cast<std::int32_t>(std::size(kSupplyTypes))) return "unknown";
  return kSupplyTypes[type - 1];
}

bool isWaste(std::int32_t type) { return supplyType(type).rfind("waste", 0) == 0; }

void addErrorReasons(const std::string& octets, std::vector<std::string>& reasons) {
  // A bit string of no octets, or of more than the two the MIBs define, says nothing known.
  if (octets.empty() || octets.size() > kMostErrorOctets) return;
  for (std::size_t bit = 0; bit < std::size(kErrorReasons); ++bit) {
    std::size_t octet = bit / kBitsPerOctet;
    if (octet >= octets.size()) break;
    unsigned mask = 0x80u >> (bit % kBitsPerOctet);
    if ((static_cast<unsigned char>(octets[octet]) & mask) == 0) continue;
    std::string_view reason = kErrorReasons[bit];
    if (reason.empty() || std::find(reasons.begin(), reasons.end(), reason) != reasons.end()) {
      continue;
    }
    reasons.emplace_back(reason);
  }
}

}  // namespace

PrinterAttributes printerAttributes(const PrinterMib& mib) {
  PrinterAttributes printer;
  if (!mib.printers.empty()) {
    const MibPrinter& first = mib.printers.front();
    if (first.printerStatus == kPrinterPrinting) printer.state = kPrinterProcessing;
    if (first.deviceStatus == kDeviceDown) {
      printer.state = kPrinterStopped;
      printer.stateReasons.emplace_back("offline");
    }
    if (first.errorState) addErrorReasons(*first.errorState, printer.stateReasons);
  }
  // A table longer than any printer's is a fault of the agent, and its sums would be no count.
  if (mib.trays.size() <= kMostMibRows) {
    for (const MibTray& tray : mib.trays) {
      std::string entry = "type=other;";
      if (tray.maxCapacity) entry += "maxcapacity=" + std::to_string(*tray.maxCapacity) + ";";
      if (tray.level) entry += "level=" + std::to_string(*tray.level) + ";";
      printer.inputTrays.push_back(std::move(entry));
    }
  }
  if (mib.supplies.size() <= kMostMibRows) {
    for (const MibSupply& supply : mib.supplies) {
      if (!supply.supplyClass || (supply.type && isWaste(*supply.type))) continue;
      std::string entry =
          std::string("class=") +
          (*supply.supplyClass == kSupplyThatIsConsumed ? "supplyThatIsConsumed" : "other") +
          ";type=" + std::string(supplyType(supply.type.value_or(kUnknownType))) + ";";
      if (supply.maxCapacity) entry += "maxcapacity=" + std::to_string(*supply.maxCapacity) + ";";
      if (supply.level) entry += "level=" + std::to_string(*supply.level) + ";";
      printer.supplies.push_back(std::move(entry));
    }
  }
  return printer;
}
