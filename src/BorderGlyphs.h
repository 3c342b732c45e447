// The panel's border: box-drawing glyphs of KS X 1001 in EUC-KR, two bytes and two columns each.
#pragma once

#include <string_view>

/// The top left corner of the border.
inline constexpr std::string_view kTopLeft = "\xA6\xA3";
/// The top right corner of the border.
inline constexpr std::string_view kTopRight = "\xA6\xA4";
/// The left and right side of each row between the corners.
inline constexpr std::string_view kSide = "\xA6\xA2";
/// The bottom left corner of the border.
inline constexpr std::string_view kBottomLeft = "\xA6\xA6";
/// The bottom right corner of the border.
inline constexpr std::string_view kBottomRight = "\xA6\xA5";
