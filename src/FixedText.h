// A byte string of fixed capacity on the stack, so that a pass builds its output without the heap.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

/// A byte string of bounded size that lives on the stack, so a pass builds its output without the
/// heap.
template <std::size_t Capacity>
struct FixedText {
  std::array<char, Capacity> bytes;
  std::size_t size = 0;

  /// Appends as much of the text as still fits; the text is never written past the capacity.
  void append(std::string_view text) {
    std::size_t count = std::min(text.size(), Capacity - size);
    std::copy_n(text.data(), count, bytes.data() + size);
    size += count;
  }

  /// Appends one byte if there is room for it.
  void push(char byte) {
    if (size < Capacity) bytes[size++] = byte;
  }

  /// The bytes written so far.
  std::string_view view() const { return {bytes.data(), size}; }
};
