// What the unit tests share: records by the fields they change, a scratch folder, panel text.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>

#include "StatusFields.h"
#include "StatusFile.h"

/// The typical record of the examples: kim printing 3 of 10 pages, lee next with 5 papers.
inline PrinterStatus typicalStatus() {
  return with({}, {.paperAmount = 120,
                   .inkAmount = 3500,
                   .userName = "kim",
                   .userDone = 3,
                   .userTotal = 10,
                   .printing = 1,
                   .nextName = "lee",
                   .nextPapers = 5});
}

inline void PrintTo(const PrinterStatus& s, std::ostream* out) {
  const char* separator = "{";
  forEachField(s, s, [&](const auto& field, const auto&) {
    *out << separator << ::testing::PrintToString(shown(field));
    separator = ", ";
  });
  *out << "}";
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
