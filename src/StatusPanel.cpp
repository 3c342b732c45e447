#include "StatusPanel.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace {

// The panel's fixed texts, each running from one value to the next. The border is made of
// box-drawing glyphs of KS X 1001 written in EUC-KR, two bytes and two columns each:
// A6 A3 is the top left corner, A6 A4 the top right, A6 A2 the side, A6 A6 the bottom left
// and A6 A5 the bottom right.
constexpr std::string_view kBeforeTime =
    "\xA6\xA3------------------------------------\xA6\xA4\n"
    "\xA6\xA2---------KAVOLE_PRINTSCREEN---------\xA6\xA2\n"
    "\xA6\xA2------------------------------------\xA6\xA2\n"
    "\xA6\xA2---Now Time - ";
constexpr std::string_view kBeforePaper =
    "---\xA6\xA2\n"
    "\xA6\xA2-----Amount 0f PAPER -- ";
constexpr std::string_view kBeforeInk =
    "---------\xA6\xA2\n"
    "\xA6\xA2-----Amount 0f INK -- ";
constexpr std::string_view kBeforeUser =
    "------- --\xA6\xA2\n"
    "\xA6\xA2-----User - ";
constexpr std::string_view kAfterUser = "---------\xA6\xA2\n";
constexpr std::string_view kBeforeNext = "\xA6\xA2-----Next - ";
constexpr std::string_view kAfterNext =
    " papers------\xA6\xA2\n"
    "\xA6\xA6------------------------------------\xA6\xA5\n";

// In the order of PrinterState.
constexpr std::string_view kStateLines[] = {
    "\xA6\xA2---------------Printing-------------\xA6\xA2\n",
    "\xA6\xA2---------------Waiting--------------\xA6\xA2\n",
    "\xA6\xA2--------------Recharging------------\xA6\xA2\n",
    "\xA6\xA2--------------StopPrinter-----------\xA6\xA2\n",
    "\xA6\xA2--------------Stopping--------------\xA6\xA2\n",
};

constexpr std::string_view kBlanks = "        ";

// A number in decimal, right-aligned in width positions the way printf's %Nd writes it, with
// blanks before the sign.
void appendNumber(PanelText& panel, std::int32_t value, std::size_t width) {
  char digits[16];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  std::size_t length = static_cast<std::size_t>(end - digits);
  if (length < width) panel.append(kBlanks.substr(0, width - length));
  panel.append({digits, length});
}

// Two digits, as %02d writes a value from 0 to 99.
void appendTwoDigits(TimeText& text, int value) {
  text.push(static_cast<char>('0' + value / 10 % 10));
  text.push(static_cast<char>('0' + value % 10));
}

// Control bytes in a name would be terminal commands, so each shows as '?'.
bool isControl(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// A name, up to its terminating zero, right-aligned in width bytes.
void appendName(PanelText& panel, const char (&name)[kNameMax + 1], std::size_t width) {
  std::size_t length = strnlen(name, sizeof name);
  if (length < width) panel.append(kBlanks.substr(0, width - length));
  for (std::size_t i = 0; i < length; ++i) {
    panel.push(isControl(static_cast<unsigned char>(name[i])) ? '?' : name[i]);
  }
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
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

TimeText formatTimeText(const std::tm& time) {
  TimeText text;
  const std::int64_t year = std::int64_t{time.tm_year} + 1900;
  if (year >= 0 && year <= 9999) {
    appendTwoDigits(text, static_cast<int>(year / 100));
    appendTwoDigits(text, static_cast<int>(year % 100));
  } else {
    // Outside four digits %04d writes the number whole, a sign and at least three digits.
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, year < 0 ? -year : year).ptr;
    std::size_t length = static_cast<std::size_t>(end - digits);
    if (year < 0) text.push('-');
    for (std::size_t width = year < 0 ? 3 : 4; length < width; --width) text.push('0');
    text.append({digits, length});
  }
  text.push('-');
  appendTwoDigits(text, time.tm_mon + 1);
  text.push('-');
  appendTwoDigits(text, time.tm_mday);
  text.push(' ');
  appendTwoDigits(text, time.tm_hour);
  text.push(':');
  appendTwoDigits(text, time.tm_min);
  text.push(':');
  appendTwoDigits(text, time.tm_sec);
  return text;
}

void buildPanel(const PrinterStatus& status, std::string_view timeText, int readError,
                PanelText& panel) {
  panel.append(kBeforeTime);
  panel.append(timeText);
  panel.append(kBeforePaper);
  appendNumber(panel, status.paperAmount, 3);
  panel.append(kBeforeInk);
  appendNumber(panel, status.inkAmount, 4);
  panel.append(kBeforeUser);
  appendName(panel, status.userName, 8);
  panel.push(' ');
  appendNumber(panel, status.userDone, 2);
  panel.append(" /");
  appendNumber(panel, status.userTotal, 2);
  panel.append(kAfterUser);
  PrinterState state = selectPrinterState(status);
  if (state != PrinterState::None) panel.append(kStateLines[static_cast<int>(state)]);
  panel.append(kBeforeNext);
  appendName(panel, status.nextName, 0);
  panel.push('/');
  appendNumber(panel, status.nextPapers, 2);
  panel.append(kAfterNext);
  if (readError != 0) {
    panel.append(kStatusFileName);
    panel.append(": ");
    panel.append(std::strerror(readError));
    panel.push('\n');
  }
}

void drawPanel(const PrinterStatus& status, std::string_view timeText, int readError) {
  PanelText panel;
  buildPanel(status, timeText, readError, panel);
  writeAll(STDOUT_FILENO, panel.view());
}
