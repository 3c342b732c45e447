#include "StatusPanel.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace {

// Box-drawing glyphs of KS X 1001 in EUC-KR, two bytes and two columns each.
constexpr std::string_view kTopLeft = "\xA6\xA3";
constexpr std::string_view kTopRight = "\xA6\xA4";
constexpr std::string_view kSide = "\xA6\xA2";
constexpr std::string_view kBottomLeft = "\xA6\xA6";
constexpr std::string_view kBottomRight = "\xA6\xA5";
constexpr std::string_view kRule = "------------------------------------";

constexpr std::string_view kStateLines[] = {
    "---------------Printing-------------",  // Printing
    "---------------Waiting--------------",  // Waiting
    "--------------Recharging------------",  // Recharging
    "--------------StopPrinter-----------",  // StopPrinter
    "--------------Stopping--------------",  // Stopping
};

void appendRepeated(PanelText& panel, char byte, std::size_t count) {
  for (; count > 0; --count) panel.push(byte);
}

// A number in decimal, right-aligned in width positions the way printf's %Nd and %0Nd write it:
// blanks go before the sign, zeros after it.
template <std::size_t Capacity>
void appendNumber(FixedText<Capacity>& text, std::int64_t value, std::size_t width, char fill) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  std::string_view number(digits, static_cast<std::size_t>(end - digits));
  std::size_t padding = number.size() < width ? width - number.size() : 0;
  if (fill == '0' && value < 0) {
    text.push('-');
    number.remove_prefix(1);
  }
  for (; padding > 0; --padding) text.push(fill);
  text.append(number);
}

// Control bytes in a name would be terminal commands, so each shows as '?'.
bool isControl(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// A name right-aligned in width bytes, up to its terminating zero.
void appendName(PanelText& panel, const char (&name)[kNameMax + 1], std::size_t width) {
  std::size_t length = strnlen(name, sizeof name);
  if (length < width) appendRepeated(panel, ' ', width - length);
  for (std::size_t i = 0; i < length; ++i) {
    panel.push(isControl(static_cast<unsigned char>(name[i])) ? '?' : name[i]);
  }
}

void appendBoxLine(PanelText& panel, std::string_view text) {
  panel.append(kSide);
  panel.append(text);
  panel.append(kSide);
  panel.push('\n');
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
  appendNumber(text, std::int64_t{time.tm_year} + 1900, 4, '0');
  text.push('-');
  appendNumber(text, std::int64_t{time.tm_mon} + 1, 2, '0');
  text.push('-');
  appendNumber(text, time.tm_mday, 2, '0');
  text.push(' ');
  appendNumber(text, time.tm_hour, 2, '0');
  text.push(':');
  appendNumber(text, time.tm_min, 2, '0');
  text.push(':');
  appendNumber(text, time.tm_sec, 2, '0');
  return text;
}

void buildPanel(const PrinterStatus& status, std::string_view timeText, int readError,
                PanelText& panel) {
  panel.append(kTopLeft);
  panel.append(kRule);
  panel.append(kTopRight);
  panel.push('\n');

  appendBoxLine(panel, "---------KAVOLE_PRINTSCREEN---------");
  appendBoxLine(panel, kRule);

  panel.append(kSide);
  panel.append("---Now Time - ");
  panel.append(timeText);
  panel.append("---");
  panel.append(kSide);
  panel.push('\n');

  panel.append(kSide);
  panel.append("-----Amount 0f PAPER -- ");
  appendNumber(panel, status.paperAmount, 3, ' ');
  panel.append("---------");
  panel.append(kSide);
  panel.push('\n');

  panel.append(kSide);
  panel.append("-----Amount 0f INK -- ");
  appendNumber(panel, status.inkAmount, 4, ' ');
  panel.append("------- --");
  panel.append(kSide);
  panel.push('\n');

  panel.append(kSide);
  panel.append("-----User - ");
  appendName(panel, status.userName, 8);
  panel.push(' ');
  appendNumber(panel, status.userDone, 2, ' ');
  panel.append(" /");
  appendNumber(panel, status.userTotal, 2, ' ');
  panel.append("---------");
  panel.append(kSide);
  panel.push('\n');

  PrinterState state = selectPrinterState(status);
  if (state != PrinterState::None) appendBoxLine(panel, kStateLines[static_cast<int>(state)]);

  panel.append(kSide);
  panel.append("-----Next - ");
  appendName(panel, status.nextName, 0);
  panel.push('/');
  appendNumber(panel, status.nextPapers, 2, ' ');
  panel.append(" papers------");
  panel.append(kSide);
  panel.push('\n');

  panel.append(kBottomLeft);
  panel.append(kRule);
  panel.append(kBottomRight);
  panel.push('\n');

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
