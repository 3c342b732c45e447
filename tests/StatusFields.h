// The record's fields listed once, for the tests and the fuzzer: set, compare and print them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "StatusFile.h"

/// The fields a test case sets, by the record's own names; the others keep the value of the
/// record it starts from.
struct Changes {
  std::optional<std::int32_t> paperAmount, inkAmount;
  std::optional<std::string_view> userName;
  std::optional<std::int32_t> userDone, userTotal, printing, stopPrinter, recharging, stopping;
  std::optional<std::string_view> nextName;
  std::optional<std::int32_t> nextPapers;
};

/// A name as the record holds it: the bytes before its terminating zero.
inline std::string_view nameOf(const char (&name)[kNameMax + 1]) {
  return {name, strnlen(name, sizeof name)};
}

/// The eleven fields of a PrinterStatus, or of Changes, as references in the record's order: the
/// one list of them that setting, comparing, printing and fuzzing records go through.
template <typename Record>
auto fieldsOf(Record& r) {
  return std::tie(r.paperAmount, r.inkAmount, r.userName, r.userDone, r.userTotal, r.printing,
                  r.stopPrinter, r.recharging, r.stopping, r.nextName, r.nextPapers);
}

/// Calls visit(a's field, b's field) for each field in turn.
template <typename A, typename B, typename Visit>
void forEachField(A& a, B& b, Visit visit) {
  auto left = fieldsOf(a);
  auto right = fieldsOf(b);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (visit(std::get<I>(left), std::get<I>(right)), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<decltype(left)>>());
}

/// A field as it is compared and printed: a name is the bytes before its zero.
inline std::int32_t shown(std::int32_t value) { return value; }
inline std::string_view shown(const char (&name)[kNameMax + 1]) { return nameOf(name); }

inline void setField(std::int32_t& field, std::int32_t value) { field = value; }

inline void setField(char (&field)[kNameMax + 1], std::string_view name) {
  std::memset(field, 0, sizeof field);
  name.copy(field, kNameMax);
}

/// The record with the given fields changed, as in with(PrinterStatus{}, {.paperAmount = 120}).
inline PrinterStatus with(PrinterStatus status, const Changes& changes) {
  forEachField(status, changes, [](auto& field, const auto& change) {
    if (change) setField(field, *change);
  });
  return status;
}

inline bool operator==(const PrinterStatus& a, const PrinterStatus& b) {
  bool same = true;
  forEachField(a, b, [&](const auto& x, const auto& y) { same = same && shown(x) == shown(y); });
  return same;
}
