// The panel: the state line chosen from the flags, and the boxed panel built and written whole.
#include "StatusPanel.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "BorderGlyphs.h"

namespace {

constexpr std::string_view kRule = "------------------------------------";

// In the order of PrinterState.
constexpr std::string_view kStateTexts[] = {
    "---------------Printing-------------", "---------------Waiting--------------",
    "--------------Recharging------------", "--------------StopPrinter-----------",
    "--------------Stopping--------------",
};
static_assert(std::extent_v<decltype(kStateTexts)> == static_cast<std::size_t>(PrinterState::None),
              "one state text for each PrinterState before None, in its order");
// Whether the text at the state's index names it, so that the table cannot drift from the enum.
constexpr bool textNames(PrinterState state, std::string_view name) {
  return kStateTexts[static_cast<int>(state)].find(name) != std::string_view::npos;
}
static_assert(textNames(PrinterState::Printing, "-Printing-") &&
                  textNames(PrinterState::Waiting, "-Waiting-") &&
                  textNames(PrinterState::Recharging, "-Recharging-") &&
                  textNames(PrinterState::StopPrinter, "-StopPrinter-") &&
                  textNames(PrinterState::Stopping, "-Stopping-"),
              "each state text stands at the index of the state it names");

// One value as the panel shows it.
using Field = FixedText<kNameMax + 16>;

constexpr std::string_view kBlanks = "        ";

// A number right-aligned in width positions, as printf's %Nd writes it.
Field rightAligned(std::int32_t value, std::size_t width) {
  char digits[16];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  std::size_t length = static_cast<std::size_t>(end - digits);
  Field field;
  if (length < width) field.append(kBlanks.substr(0, width - length));
  field.append({digits, length});
  return field;
}

// Control bytes in a name would be terminal commands, so each shows as '?'.
bool isControl(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// A name right-aligned in width bytes.
Field shownName(const char (&name)[kNameMax + 1], std::size_t width) {
  std::size_t length = strnlen(name, sizeof name);
  Field field;
  if (length < width) field.append(kBlanks.substr(0, width - length));
  for (std::size_t i = 0; i < length; ++i) {
    field.push(isControl(static_cast<unsigned char>(name[i])) ? '?' : name[i]);
  }
  return field;
}

void appendRow(PanelText& panel, std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) panel.append(piece);
  panel.push('\n');
}

// Gives 0, or the errno of a write that failed for good.
int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(count));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Standard output was left non-blocking by whoever opened it; wait until it takes more.
      pollfd output{fd, POLLOUT, 0};
      ::poll(&output, 1, -1);
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

PrinterState selectPrinterState(const PrinterStatus& status) {
  const bool printing = status.printing != 0;
  const bool stopPrinter = status.stopPrinter != 0;
  const bool recharging = status.recharging != 0;
  const bool stopping = status.stopping != 0;
  if (printing && !stopping) return PrinterState::Printing;
  if (!printing && !stopping && !recharging) return PrinterState::Waiting;
  if (recharging && !printing) return PrinterState::Recharging;
  if (!printing && stopPrinter) return PrinterState::StopPrinter;
  if (!printing && stopping) return PrinterState::Stopping;
  return PrinterState::None;
}

void buildPanel(const PrinterStatus& status, std::string_view timeText, int readError,
                PanelText& panel) {
  appendRow(panel, {kTopLeft, kRule, kTopRight});
  appendRow(panel, {kSide, "---------KAVOLE_PRINTSCREEN---------", kSide});
  appendRow(panel, {kSide, kRule, kSide});
  appendRow(panel, {kSide, "---Now Time - ", timeText, "---", kSide});
  appendRow(panel, {kSide, "-----Amount 0f PAPER -- ", rightAligned(status.paperAmount, 3).view(),
                    "---------", kSide});
  appendRow(panel, {kSide, "-----Amount 0f INK -- ", rightAligned(status.inkAmount, 4).view(),
                    "------- --", kSide});
  appendRow(panel, {kSide, "-----User - ", shownName(status.userName, 8).view(), " ",
                    rightAligned(status.userDone, 2).view(), " /",
                    rightAligned(status.userTotal, 2).view(), "---------", kSide});
  const PrinterState state = selectPrinterState(status);
  if (state != PrinterState::None) {
    appendRow(panel, {kSide, kStateTexts[static_cast<int>(state)], kSide});
  }
  appendRow(panel, {kSide, "-----Next - ", shownName(status.nextName, 0).view(), "/",
                    rightAligned(status.nextPapers, 2).view(), " papers------", kSide});
  appendRow(panel, {kBottomLeft, kRule, kBottomRight});
  if (readError != 0) appendRow(panel, {kStatusFileName, ": ", std::strerror(readError)});
}

int drawPanel(const PrinterStatus& status, std::string_view timeText, int readError) {
  PanelText panel;
  buildPanel(status, timeText, readError, panel);
  return writeAll(STDOUT_FILENO, panel.view());
}
