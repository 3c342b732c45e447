#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

#include "StatusFile.h"

/// A record with every field given, in file order.
inline PrinterStatus makeStatus(std::int32_t paper, std::int32_t ink, std::string_view user,
                                std::int32_t done, std::int32_t total, std::int32_t printing,
                                std::int32_t stopPrinter, std::int32_t recharging,
                                std::int32_t stopping, std::string_view next, std::int32_t papers) {
  PrinterStatus status;
  status.paperAmount = paper;
  status.inkAmount = ink;
  user.copy(status.userName, kNameMax);
  status.userDone = done;
  status.userTotal = total;
  status.printing = printing;
  status.stopPrinter = stopPrinter;
  status.recharging = recharging;
  status.stopping = stopping;
  next.copy(status.nextName, kNameMax);
  status.nextPapers = papers;
  return status;
}

/// A name as the record holds it: the bytes before its terminating zero.
inline std::string_view nameOf(const char (&name)[kNameMax + 1]) {
  return {name, strnlen(name, sizeof name)};
}

inline bool operator==(const PrinterStatus& a, const PrinterStatus& b) {
  return a.paperAmount == b.paperAmount && a.inkAmount == b.inkAmount &&
         nameOf(a.userName) == nameOf(b.userName) && a.userDone == b.userDone &&
         a.userTotal == b.userTotal && a.printing == b.printing && a.stopPrinter == b.stopPrinter &&
         a.recharging == b.recharging && a.stopping == b.stopping &&
         nameOf(a.nextName) == nameOf(b.nextName) && a.nextPapers == b.nextPapers;
}

inline void PrintTo(const PrinterStatus& s, std::ostream* out) {
  *out << "{" << s.paperAmount << ", " << s.inkAmount << ", \"" << s.userName << "\", "
       << s.userDone << ", " << s.userTotal << ", " << s.printing << ", " << s.stopPrinter << ", "
       << s.recharging << ", " << s.stopping << ", \"" << s.nextName << "\", " << s.nextPapers
       << "}";
}

/// Panel text written with UTF-8 box glyphs, turned into the EUC-KR bytes the screen writes.
inline std::string eucKr(std::string_view utf8) {
  static constexpr std::pair<std::string_view, std::string_view> kGlyphs[] = {
      {"┌", "\xA6\xA3"}, {"┐", "\xA6\xA4"}, {"│", "\xA6\xA2"}, {"└", "\xA6\xA6"}, {"┘", "\xA6\xA5"},
  };
  std::string out;
  while (!utf8.empty()) {
    bool matched = false;
    for (const auto& [from, to] : kGlyphs) {
      if (utf8.substr(0, from.size()) == from) {
        out += to;
        utf8.remove_prefix(from.size());
        matched = true;
        break;
      }
    }
    if (!matched) {
      out += utf8.front();
      utf8.remove_prefix(1);
    }
  }
  return out;
}
