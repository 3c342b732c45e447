// The status file: its eleven values read into the record, keeping what a read does not reach,
// and written from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FixedText.h"

/// The status file, looked up in the working directory on every pass.
inline constexpr char kStatusFileName[] = "Screen_Interface.txt";

/// The longest name kept, in bytes; a name is held with its terminating zero.
inline constexpr std::size_t kNameMax = 23;

/// The printer's figures as the status file gives them, in file order.
struct PrinterStatus {
  std::int32_t paperAmount = 0;
  std::int32_t inkAmount = 0;
  char userName[kNameMax + 1] = {};
  std::int32_t userDone = 0;
  std::int32_t userTotal = 0;
  std::int32_t printing = 0;
  std::int32_t stopPrinter = 0;
  std::int32_t recharging = 0;
  std::int32_t stopping = 0;
  char nextName[kNameMax + 1] = {};
  std::int32_t nextPapers = 0;
};

/// Reads status values from bytes into the record, stopping at the first value that does not fit
/// its field.
void parseStatus(std::string_view bytes, PrinterStatus& status);

/// Reads status values from an open file into the record; gives 0, or the errno of a failed read.
/// readStatusFile reads through it; tests call it to hand the reader a file in pieces.
int readStatus(int fd, PrinterStatus& status);

/// Reads the status file into the record; gives 0, or the errno of the failed open or read.
int readStatusFile(PrinterStatus& status);

/// Room for the eleven values at their longest, one a line.
inline constexpr std::size_t kStatusTextCapacity = 9 * sizeof "-2147483648\n" + 2 * (kNameMax + 1);

/// The bytes of one status file.
using StatusText = FixedText<kStatusTextCapacity>;

/// Writes the record as the status file's bytes: the eleven values in file order, one a line;
/// each name must be one run of 1 to kNameMax bytes without whitespace for the reader to take it
/// back whole.
void formatStatus(const PrinterStatus& status, StatusText& text);
