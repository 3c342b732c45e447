// The status file: its eleven values read into the record, keeping what a read does not reach,
// and written from it.
#include "StatusFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kEnd = -1;
constexpr std::size_t kChunkSize = 4096;

// Bytes of the status file one at a time, from memory or refilled from a file in chunks.
class ByteStream {
 public:
  explicit ByteStream(std::string_view bytes)
      : pos_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(pos_ + bytes.size()) {}
  explicit ByteStream(int fd) : fd_(fd) {}

  // The next byte, or kEnd when the bytes are used up or a read failed.
  int peek() {
    if (pos_ == end_ && !refill()) return kEnd;
    return *pos_;
  }

  void advance() { ++pos_; }

  // The errno of a failed read, or 0.
  int error() const { return error_; }

 private:
  // A read that fills less than a chunk has reached the end of the file as it stood then, and
  // the stream ends there. Reading on would append whatever a writer has put at that offset
  // since, perhaps the middle of a newer version of the file; stopping keeps what is read a
  // prefix of one version.
  bool refill() {
    if (fd_ < 0 || ended_) return false;
    ssize_t count = ::read(fd_, chunk_, sizeof chunk_);
    // EINTR counts as an error too: only a stop signal interrupts a read, and the screen
    // ends after it.
    if (count < 0) error_ = errno;
    if (count <= 0) {
      ended_ = true;
      return false;
    }
    pos_ = chunk_;
    end_ = chunk_ + count;
    ended_ = static_cast<std::size_t>(count) < sizeof chunk_;
    return true;
  }

  int fd_ = -1;
  int error_ = 0;
  bool ended_ = false;
  const unsigned char* pos_ = nullptr;
  const unsigned char* end_ = nullptr;
  unsigned char chunk_[kChunkSize];
};

// The C locale's whitespace; bytes outside ASCII never count.
bool isSpace(int byte) { return byte == ' ' || (byte >= '\t' && byte <= '\r'); }

bool isDigit(int byte) { return byte >= '0' && byte <= '9'; }

// A byte that starts a two-byte character in EUC-KR and its code page 949 extension.
bool isLeadByte(unsigned char byte) { return byte >= 0x81 && byte <= 0xFE; }

void skipSpace(ByteStream& in) {
  while (isSpace(in.peek())) in.advance();
}

// An optional sign and one or more digits that fit a signed 32-bit integer.
bool readInteger(ByteStream& in, std::int32_t& field) {
  skipSpace(in);
  bool negative = false;
  int byte = in.peek();
  if (byte == '+' || byte == '-') {
    negative = byte == '-';
    in.advance();
    byte = in.peek();
  }
  if (!isDigit(byte)) return false;
  const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT32_MIN) : INT32_MAX;
  std::int64_t magnitude = 0;
  for (; isDigit(byte); in.advance(), byte = in.peek()) {
    magnitude = magnitude * 10 + (byte - '0');
    if (magnitude > limit) return false;
  }
  if (in.error() != 0) return false;
  field = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
  return true;
}

// The next run of non-whitespace bytes. A longer run keeps its first kNameMax bytes, cut
// before a two-byte character that would not fit whole, and the rest of the run is skipped.
bool readName(ByteStream& in, char (&field)[kNameMax + 1]) {
  skipSpace(in);
  char run[kNameMax];
  std::size_t length = 0;
  bool tooLong = false;
  for (int byte = in.peek(); byte != kEnd && !isSpace(byte); in.advance(), byte = in.peek()) {
    if (length == kNameMax) {
      tooLong = true;
      continue;
    }
    run[length++] = static_cast<char>(byte);
  }
  if (length == 0 || in.error() != 0) return false;
  if (tooLong) {
    std::size_t cut = 0;
    for (std::size_t width; cut < length; cut += width) {
      width = isLeadByte(run[cut]) ? 2 : 1;
      if (cut + width > kNameMax) break;
    }
    length = cut;
  }
  std::copy_n(run, length, field);
  field[length] = '\0';
  return true;
}

// Fields in file order; the first that cannot be read ends the reading.
bool readFields(ByteStream& in, PrinterStatus& status) {
  return readInteger(in, status.paperAmount) && readInteger(in, status.inkAmount) &&
         readName(in, status.userName) && readInteger(in, status.userDone) &&
         readInteger(in, status.userTotal) && readInteger(in, status.printing) &&
         readInteger(in, status.stopPrinter) && readInteger(in, status.recharging) &&
         readInteger(in, status.stopping) && readName(in, status.nextName) &&
         readInteger(in, status.nextPapers);
}

}  // namespace

void parseStatus(std::string_view bytes, PrinterStatus& status) {
  ByteStream in(bytes);
  readFields(in, status);
}

int readStatus(int fd, PrinterStatus& status) {
  ByteStream in(fd);
  readFields(in, status);
  return in.error();
}

int readStatusFile(PrinterStatus& status) {
  int fd = ::open(kStatusFileName, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = readStatus(fd, status);
  ::close(fd);
  return error;
}

// Built in place, as the panel is: the screen links this file too and needs no heap for it.
void formatStatus(const PrinterStatus& status, StatusText& text) {
  auto number = [&](std::int32_t value) {
    char digits[sizeof "-2147483648"];
    std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    text.append({digits, static_cast<std::size_t>(end.ptr - digits)});
    text.push('\n');
  };
  auto name = [&](const char(&field)[kNameMax + 1]) {
    text.append({field, strnlen(field, sizeof field)});
    text.push('\n');
  };
  number(status.paperAmount);
  number(status.inkAmount);
  name(status.userName);
  number(status.userDone);
  number(status.userTotal);
  number(status.printing);
  number(status.stopPrinter);
  number(status.recharging);
  number(status.stopping);
  name(status.nextName);
  number(status.nextPapers);
}
