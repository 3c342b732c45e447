#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "StatusFile.h"

/// The fields a test case sets, by name; the others keep the value of the record it starts from.
struct Changes {
  std::optional<std::int32_t> paper, ink;
  std::optional<std::string_view> user;
  std::optional<std::int32_t> done, total, printing, stopPrinter, recharging, stopping;
  std::optional<std::string_view> next;
  std::optional<std::int32_t> papers;
};

inline void setName(char (&field)[kNameMax + 1], std::string_view name) {
  std::memset(field, 0, sizeof field);
  name.copy(field, kNameMax);
}

/// The record with the given fields changed, as in with(PrinterStatus{}, {.paper = 120}).
inline PrinterStatus with(PrinterStatus status, const Changes& changes) {
  auto set = [](auto& field, const auto& change) {
    if (change) field = *change;
  };
  set(status.paperAmount, changes.paper);
  set(status.inkAmount, changes.ink);
  if (changes.user) setName(status.userName, *changes.user);
  set(status.userDone, changes.done);
  set(status.userTotal, changes.total);
  set(status.printing, changes.printing);
  set(status.stopPrinter, changes.stopPrinter);
  set(status.recharging, changes.recharging);
  set(status.stopping, changes.stopping);
  if (changes.next) setName(status.nextName, *changes.next);
  set(status.nextPapers, changes.papers);
  return status;
}

/// The typical record of the examples: kim printing 3 of 10 pages, lee next with 5 papers.
inline PrinterStatus typicalStatus() {
  return with({}, {.paper = 120,
                   .ink = 3500,
                   .user = "kim",
                   .done = 3,
                   .total = 10,
                   .printing = 1,
                   .next = "lee",
                   .papers = 5});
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

/// A scratch folder under /tmp that is the working directory for as long as the object lives.
class ScratchFolder {
 public:
  ScratchFolder() {
    char pattern[] = "/tmp/screen-test-XXXXXX";
    if (getcwd(previous_, sizeof previous_) == nullptr || mkdtemp(pattern) == nullptr ||
        chdir(pattern) != 0) {
      ADD_FAILURE() << "no scratch folder to work in";
    }
    path_ = pattern;
  }
  ~ScratchFolder() {
    EXPECT_EQ(chdir(previous_), 0);
    EXPECT_EQ(std::system(("rm -rf '" + path_ + "'").c_str()), 0);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  char previous_[4096] = {};
};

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
