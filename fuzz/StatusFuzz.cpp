// The fuzz target: reads any bytes as a status file into records that already hold values, draws
// the panel, and stops on anything that must never happen, whatever the file holds.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "BorderGlyphs.h"
#include "StatusFields.h"
#include "StatusFile.h"
#include "StatusPanel.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void setEither(std::int32_t& field, std::int32_t number, std::string_view) { field = number; }
void setEither(char (&field)[kNameMax + 1], std::int32_t, std::string_view name) {
  setField(field, name);
}

// A record with every number and both names set to the given ones.
PrinterStatus everyField(std::int32_t number, std::string_view name) {
  PrinterStatus status;
  forEachField(status, status, [&](auto& field, auto&) { setEither(field, number, name); });
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two records that differ in every field, so that each field a read reaches shows in both.
  PrinterStatus status = everyField(7, "\xB0\xA1\xB0\xA1");
  parseStatus(std::string_view(reinterpret_cast<const char*>(data), size), status);
  require(strnlen(status.userName, sizeof status.userName) <= kNameMax);
  require(strnlen(status.nextName, sizeof status.nextName) <= kNameMax);

  // The fields read are a prefix of the record's order: from two different starting records they
  // come out the same up to the first field the read does not reach, and different from there on.
  PrinterStatus other = everyField(-8, "other");
  parseStatus(std::string_view(reinterpret_cast<const char*>(data), size), other);
  bool reached = true;
  forEachField(status, other, [&](const auto& a, const auto& b) {
    const bool same = shown(a) == shown(b);
    require(reached || !same);
    reached = reached && same;
  });
  // Reading the same bytes again changes nothing.
  PrinterStatus again = status;
  parseStatus(std::string_view(reinterpret_cast<const char*>(data), size), again);
  require(again == status);

  // Odd lengths stand for a pass whose read failed, so the failure line is drawn too.
  const int readError = size % 2 == 1 ? ENOENT : 0;
  PanelText panel;
  buildPanel(status, "2026-12-22 02:39:59", readError, panel);
  std::string_view text = panel.view();
  require(text.size() < kPanelCapacity);
  require(endsWith(text, "\n"));
  for (unsigned char byte : text) require(byte == '\n' || (byte >= 0x20 && byte != 0x7F));

  std::string_view lines[16];
  std::size_t count = 0;
  for (std::size_t start = 0; start < text.size() && count < 16;) {
    std::size_t end = text.find('\n', start);
    lines[count++] = text.substr(start, end - start);
    start = end + 1;
  }
  const std::size_t boxLines = readError != 0 ? count - 1 : count;
  require(boxLines == 10 || boxLines == 9);
  require(startsWith(lines[0], kTopLeft) && endsWith(lines[0], kTopRight));
  for (std::size_t i = 1; i + 1 < boxLines; ++i) {
    require(startsWith(lines[i], kSide) && endsWith(lines[i], kSide));
  }
  require(startsWith(lines[boxLines - 1], kBottomLeft) &&
          endsWith(lines[boxLines - 1], kBottomRight));
  if (readError != 0)
    require(lines[count - 1] == "Screen_Interface.txt: No such file or directory");
  return 0;
}
