// A printer's Printer MIB and Host Resources MIB values in, the printer's attributes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FeedStatus.h"

/// More rows than any printer's table holds: a table this long is not believed.
inline constexpr std::size_t kMostMibRows = 64;

/// One row of prtInputTable, as the printer gave it; a value of another type is left out.
struct MibTray {
  /// prtInputMaxCapacity: the sheets the tray holds, or -1 other, -2 unknown.
  std::optional<std::int32_t> maxCapacity;
  /// prtInputCurrentLevel: the sheets in it, or -1 other, -2 unknown, -3 at least one.
  std::optional<std::int32_t> level;
};

/// One row of prtMarkerSuppliesTable, as the printer gave it.
struct MibSupply {
  /// prtMarkerSuppliesClass: supplyThatIsConsumed (3) or receptacleThatIsFilled (4), or other.
  std::optional<std::int32_t> supplyClass;
  /// prtMarkerSuppliesType: toner (3), wasteToner (4), ink (5) and so on.
  std::optional<std::int32_t> type;
  /// prtMarkerSuppliesMaxCapacity, in the supply's own unit; 0 or less is unknown.
  std::optional<std::int32_t> maxCapacity;
  /// prtMarkerSuppliesLevel, in the same unit; below 0 is unknown.
  std::optional<std::int32_t> level;
};

/// One row of hrPrinterTable with its device's hrDeviceStatus.
struct MibPrinter {
  /// hrDeviceStatus: unknown (1), running (2), warning (3), testing (4), down (5).
  std::optional<std::int32_t> deviceStatus;
  /// hrPrinterStatus: other (1), unknown (2), idle (3), printing (4), warmup (5).
  std::optional<std::int32_t> printerStatus;
  /// hrPrinterDetectedErrorState: a bit string of one or two octets, the first bit lowPaper.
  std::optional<std::string> errorState;
};

/// What the feed reads of a printer's MIB.
struct PrinterMib {
  std::vector<MibTray> trays;
  std::vector<MibSupply> supplies;
  /// The printers the host has; the first is the one shown.
  std::vector<MibPrinter> printers;
};

/// The printer's attributes as an IPP printer would give them: its state, the reasons its error
/// state names, its trays as printer-input-tray and its supplies as printer-supply.
PrinterAttributes printerAttributes(const PrinterMib& mib);
