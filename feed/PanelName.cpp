// A name from the printer as the panel shows it: code page 949, one value of the status file.
#include "PanelName.h"

#include <iconv.h>

#include <cstring>
#include <optional>
#include <string>

namespace {

constexpr char kUnconvertible = '?';
constexpr char kBlank = '_';
constexpr unsigned char kFirstNonAscii = 0x80;

// The length of the UTF-8 character that starts with this byte and the bits it carries, or 0
// for a byte that cannot start one.
int sequenceLength(unsigned char lead, char32_t& bits) {
  if (lead < 0x80) return bits = lead, 1;
  if (lead >= 0xC2 && lead <= 0xDF) return bits = lead & 0x1F, 2;
  if (lead >= 0xE0 && lead <= 0xEF) return bits = lead & 0x0F, 3;
  if (lead >= 0xF0 && lead <= 0xF4) return bits = lead & 0x07, 4;
  return 0;
}

// The next character of text, or nothing for a malformed sequence; width is what it spans,
// one byte for a malformed one.
std::optional<char32_t> nextCharacter(std::string_view text, std::size_t& width) {
  char32_t bits = 0;
  int length = sequenceLength(static_cast<unsigned char>(text[0]), bits);
  width = 1;
  if (length == 0 || text.size() < static_cast<std::size_t>(length)) return std::nullopt;
  for (int i = 1; i < length; ++i) {
    unsigned char byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) return std::nullopt;
    bits = bits << 6 | (byte & 0x3F);
  }
  constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (bits < kShortest[length] || bits > 0x10FFFF || (bits >= 0xD800 && bits <= 0xDFFF)) {
    return std::nullopt;
  }
  width = static_cast<std::size_t>(length);
  return bits;
}

// Unicode's White_Space characters and the C0 and C1 controls.
bool isBlankOrControl(char32_t c) {
  return c <= 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The character in code page 949, or nothing when it has no form there.
std::optional<std::string> toCp949(std::string_view utf8) {
  // One converter for the whole run; reset before each character so no state carries over.
  static iconv_t converter = iconv_open("CP949", "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  iconv(converter, nullptr, nullptr, nullptr, nullptr);
  char in[4];
  char out[8];
  utf8.copy(in, sizeof in);
  char* inPos = in;
  char* outPos = out;
  std::size_t inLeft = utf8.size();
  std::size_t outLeft = sizeof out;
  if (iconv(converter, &inPos, &inLeft, &outPos, &outLeft) == static_cast<std::size_t>(-1) ||
      inLeft != 0) {
    return std::nullopt;
  }
  return std::string(out, static_cast<std::size_t>(outPos - out));
}

// The panel's form of the character at the start of utf8, and in width the bytes it took.
std::string panelCharacter(std::string_view utf8, std::size_t& width) {
  std::optional<char32_t> c = nextCharacter(utf8, width);
  if (c && isBlankOrControl(*c)) return std::string(1, kBlank);
  // ASCII is the same in code page 949, so most names never reach the converter.
  if (c && *c < kFirstNonAscii) return std::string(1, static_cast<char>(*c));
  std::optional<std::string> converted = c ? toCp949(utf8.substr(0, width)) : std::nullopt;
  return converted.value_or(std::string(1, kUnconvertible));
}

}  // namespace

void setPanelName(char (&field)[kNameMax + 1], std::string_view utf8) {
  std::string name;
  for (std::size_t width = 0; !utf8.empty(); utf8.remove_prefix(width)) {
    std::string piece = panelCharacter(utf8, width);
    if (name.size() + piece.size() > kNameMax) break;
    name += piece;
  }
  std::memset(field, 0, sizeof field);
  name.copy(field, kNameMax);
}
