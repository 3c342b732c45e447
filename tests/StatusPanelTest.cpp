/*
 * Checks two pure steps of the status screen: choosing a printer state from four flags, and
 * writing a record, a time and a read error as EUC-KR panel text. Records come from with(), which
 * changes named fields of a base record, and go through panelFor() to buildPanel(). Expected text
 * is written with UTF-8 box glyphs and passed through eucKr() before comparison, so the checks are
 * byte for byte. Some tests compare the whole panel, others search it for one line. No test
 * depends on another or on the clock.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "StatusPanel.h"
#include "TestSupport.h"

namespace {

// The time is passed in rather than read from a clock, so panels can be compared as fixed text.
// The same digits are spelled out in the full-panel expectations, which must change along with
// this value.
constexpr std::string_view kTime = "2026-12-22 02:39:59";

// Copies the text into a string because the PanelText is local and ends with this call. A
// readError of 0 stands for a successful read and adds no line; any other value tested here is an
// errno number that adds one after the panel.
std::string panelFor(const PrinterStatus& status, int readError = 0) {
  PanelText panel;
  buildPanel(status, kTime, readError, panel);
  return std::string(panel.view());
}

// A record that differs from zeros only in its names, for the cases that set the flags.
PrinterStatus named() { return with({}, {.userName = "u", .nextName = "n"}); }

// The rows count in binary from 0000 to 1111, with printing as the highest bit and stopPrinter as
// the lowest, so a missing combination is easy to spot. They fix this precedence: printing with
// stopping gives None, printing without it gives Printing, then recharging wins, then stopping,
// which stopPrinter turns into StopPrinter. stopPrinter without stopping changes nothing: 0, 0, 0,
// 1 is still Waiting.
TEST(SelectPrinterStateTest, EveryCombinationOfTheFourFlags) {
  // Set flags use several non-zero values, negative ones among them.
  struct Case {
    std::int32_t printing, recharging, stopping, stopPrinter;
    PrinterState expected;
  };
  const Case kCases[] = {
      {0, 0, 0, 0, PrinterState::Waiting},     {0, 0, 0, 1, PrinterState::Waiting},
      {0, 0, 2, 0, PrinterState::Stopping},    {0, 0, 2, -1, PrinterState::StopPrinter},
      {0, -1, 0, 0, PrinterState::Recharging}, {0, -1, 0, 1, PrinterState::Recharging},
      {0, 7, 2, 0, PrinterState::Recharging},  {0, 7, 2, 1, PrinterState::Recharging},
      {1, 0, 0, 0, PrinterState::Printing},    {-1, 0, 0, 1, PrinterState::Printing},
      {1, 0, 2, 0, PrinterState::None},        {1, 0, -2, 1, PrinterState::None},
      {1, 7, 0, 0, PrinterState::Printing},    {1, 7, 0, 1, PrinterState::Printing},
      {1, 7, 2, 0, PrinterState::None},        {INT_MIN, 7, INT_MAX, 1, PrinterState::None},
  };
  for (const Case& c : kCases) {
    // Designated initializers must follow the declaration order of the fields, which is not the
    // column order of the table. Naming each field keeps the two from being mixed up.
    const PrinterStatus status = with({}, {.printing = c.printing,
                                           .stopPrinter = c.stopPrinter,
                                           .recharging = c.recharging,
                                           .stopping = c.stopping});
    // The trace lasts until the end of this iteration, so a failure reports the flags of its own
    // row.
    SCOPED_TRACE(::testing::Message()
                 << "printing " << c.printing << ", recharging " << c.recharging << ", stopping "
                 << c.stopping << ", stopPrinter " << c.stopPrinter);
    EXPECT_EQ(selectPrinterState(status), c.expected);
  }
}

TEST(BuildPanelTest, ATypicalPanel) {
  // Shows the minimum widths with ordinary values: three for paper, four for ink, eight for the
  // user name, two for each page count. So kim gets five blanks of padding and 3 gets one. The
  // next name has no padding, so the right border of its line moves with the name's length.
  EXPECT_EQ(panelFor(typicalStatus()), eucKr("┌------------------------------------┐\n"
                                             "│---------KAVOLE_PRINTSCREEN---------│\n"
                                             "│------------------------------------│\n"
                                             "│---Now Time - 2026-12-22 02:39:59---│\n"
                                             "│-----Amount 0f PAPER -- 120---------│\n"
                                             "│-----Amount 0f INK -- 3500------- --│\n"
                                             "│-----User -      kim  3 /10---------│\n"
                                             "│---------------Printing-------------│\n"
                                             "│-----Next - lee/ 5 papers------│\n"
                                             "└------------------------------------┘\n"));
}

// Covers the states other than Printing, which the typical panel shows, and None, which draws no
// line.
TEST(BuildPanelTest, EachStateLine) {
  struct Case {
    PrinterStatus status;
    const char* line;
  };
  const Case kCases[] = {
      {named(), "│---------------Waiting--------------│\n"},
      {with(named(), {.recharging = 1}), "│--------------Recharging------------│\n"},
      {with(named(), {.stopPrinter = 1, .stopping = 1}),
       "│--------------StopPrinter-----------│\n"},
      {with(named(), {.stopping = 1}), "│--------------Stopping--------------│\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    const std::string panel = panelFor(c.status);
    const std::string user = eucKr("│-----User -        u  0 / 0---------│\n");
    // The state line has no fixed offset to rely on, so it is found as whatever follows the user
    // line. With the name u and zero counts, that line is the same in all four cases.
    const std::size_t after = panel.find(user);
    EXPECT_NE(after, std::string::npos) << panel;
    // Adding to npos would wrap round to a small, valid offset and compare unrelated text.
    // Skipping only this case lets the remaining ones run.
    if (after == std::string::npos) continue;
    // The length must be that of the converted line: each box glyph takes three bytes in UTF-8 but
    // two in EUC-KR, so a line with two borders shrinks by two bytes. Taking just that many bytes
    // leaves the next-name line out of the comparison.
    EXPECT_EQ(panel.substr(after + user.size(), eucKr(c.line).size()), eucKr(c.line));
  }
}

// The None state leaves its line out altogether rather than drawing a blank one, so the next-name
// line directly follows the user line. Recharging and stopPrinter are set too, to show that
// neither brings a state line back.
TEST(BuildPanelTest, PrintingAndStoppingTogetherDrawNineLines) {
  EXPECT_EQ(panelFor(with({}, {.paperAmount = 5,
                               .inkAmount = 40,
                               .userName = "ann",
                               .userDone = 0,
                               .userTotal = 1,
                               .printing = 1,
                               .stopPrinter = 1,
                               .recharging = 1,
                               .stopping = 1,
                               .nextName = "bob",
                               .nextPapers = 12})),
            eucKr("┌------------------------------------┐\n"
                  "│---------KAVOLE_PRINTSCREEN---------│\n"
                  "│------------------------------------│\n"
                  "│---Now Time - 2026-12-22 02:39:59---│\n"
                  "│-----Amount 0f PAPER --   5---------│\n"
                  "│-----Amount 0f INK --   40------- --│\n"
                  "│-----User -      ann  0 / 1---------│\n"
                  "│-----Next - bob/12 papers------│\n"
                  "└------------------------------------┘\n"));
}

// Field widths are minimums, never limits. Paper 1234 takes four columns where three are reserved
// and moves its border by one, and the twelve-byte name moves its border by four. Ink -1 still
// fits its four columns, so that border stays in place: the sign counts as one character of the
// width.
TEST(BuildPanelTest, WideAndNegativeValuesPushTheirBordersOut) {
  EXPECT_EQ(panelFor(with({}, {.paperAmount = 1234,
                               .inkAmount = -1,
                               .userName = "twelve_bytes",
                               .userDone = -5,
                               .userTotal = 100,
                               .recharging = 1,
                               .nextName = "short",
                               .nextPapers = -3})),
            eucKr("┌------------------------------------┐\n"
                  "│---------KAVOLE_PRINTSCREEN---------│\n"
                  "│------------------------------------│\n"
                  "│---Now Time - 2026-12-22 02:39:59---│\n"
                  "│-----Amount 0f PAPER -- 1234---------│\n"
                  "│-----Amount 0f INK --   -1------- --│\n"
                  "│-----User - twelve_bytes -5 /100---------│\n"
                  "│--------------Recharging------------│\n"
                  "│-----Next - short/-3 papers------│\n"
                  "└------------------------------------┘\n"));
}

TEST(BuildPanelTest, ExtremeValuesAreWrittenWhole) {
  // The widest panel there is, which the panel's buffer must hold whole: every number at its
  // widest, both names at the limit, a state line, and the longest error line of this C library.
  int longestError = 1;
  // The longest message is searched for because its wording belongs to the C library. The strict
  // comparison keeps the first of several equally long ones, and the expected text below calls
  // strerror again instead of quoting a message.
  for (int error = 1; error < 256; ++error) {
    if (std::strlen(std::strerror(error)) > std::strlen(std::strerror(longestError))) {
      longestError = error;
    }
  }
  const std::string longName(kNameMax, 'x');
  // INT_MIN takes eleven characters with its sign, so the paper field alone grows eight beyond its
  // minimum. Comparing the whole text means that a cut anywhere, even in the final error line,
  // fails the test.
  EXPECT_EQ(panelFor(with({}, {.paperAmount = INT_MIN,
                               .inkAmount = INT_MIN,
                               .userName = longName,
                               .userDone = INT_MIN,
                               .userTotal = INT_MAX,
                               .nextName = longName,
                               .nextPapers = INT_MIN}),
                     longestError),
            eucKr("┌------------------------------------┐\n"
                  "│---------KAVOLE_PRINTSCREEN---------│\n"
                  "│------------------------------------│\n"
                  "│---Now Time - 2026-12-22 02:39:59---│\n"
                  "│-----Amount 0f PAPER -- -2147483648---------│\n"
                  "│-----Amount 0f INK -- -2147483648------- --│\n"
                  "│-----User - " +
                  longName +
                  " -2147483648 /2147483647---------│\n"
                  "│---------------Waiting--------------│\n"
                  "│-----Next - " +
                  longName +
                  "/-2147483648 papers------│\n"
                  "└------------------------------------┘\n") +
                "Screen_Interface.txt: " + std::strerror(longestError) + "\n");
}

// Each syllable is two bytes in EUC-KR, so four of them make exactly eight and get no padding.
// Counting characters instead would add four blanks.
TEST(BuildPanelTest, AHangulNameOfFourSyllablesFillsTheUserField) {
  std::string panel = panelFor(with({}, {.paperAmount = 1,
                                         .inkAmount = 1,
                                         .userName = "\xB9\xDA\xBC\xAD\xBF\xAC\xC7\xCF",
                                         .userDone = 1,
                                         .userTotal = 2,
                                         .nextName = "\xB1\xE8\xB9\xCE\xBC\xF6",
                                         .nextPapers = 3}));
  // The name's raw bytes can stand beside UTF-8 borders because eucKr() replaces only the five box
  // glyphs and copies other bytes unchanged.
  EXPECT_NE(panel.find(eucKr("│-----User - \xB9\xDA\xBC\xAD\xBF\xAC\xC7\xCF  1 / 2---------│\n")),
            std::string::npos);
  EXPECT_NE(panel.find(eucKr("│-----Next - \xB1\xE8\xB9\xCE\xBC\xF6/ 3 papers------│\n")),
            std::string::npos);
}

TEST(BuildPanelTest, ControlBytesInNamesShowAsQuestionMarks) {
  // The user name is seven bytes, a terminal sequence that would set the window title if it were
  // written unchanged. The next name ends in the two EUC-KR bytes of a vertical border, which must
  // come through as they are while the three control bytes before them are replaced.
  PrinterStatus status = with({}, {.paperAmount = 1,
                                   .inkAmount = 1,
                                   .userName = "a\x1b]0;x\x07",
                                   .userDone = 1,
                                   .userTotal = 2,
                                   .nextName = "\x7f\x01\r\xA6\xA2",
                                   .nextPapers = 3});
  std::string panel = panelFor(status);
  EXPECT_NE(panel.find(eucKr("│-----User -  a?]0;x?  1 / 2---------│\n")), std::string::npos);
  EXPECT_NE(panel.find(eucKr("│-----Next - ???│/ 3 papers------│\n")), std::string::npos);
  EXPECT_STREQ(status.userName, "a\x1b]0;x\x07") << "the record keeps the bytes as read";
  // The cast matters where char is signed: EUC-KR bytes from 0x80 up would be negative and count
  // as below 0x20. The newline is exempt because it ends the panel's own lines. 0x7F passes this
  // loop and is covered by the next-name check above.
  for (char byte : panel) {
    EXPECT_TRUE(byte == '\n' || static_cast<unsigned char>(byte) >= 0x20) << int(byte);
  }
}

TEST(BuildPanelTest, TheControlBytesAreThoseBelow0x20And0x7F) {
  struct Case {
    char byte;
    char shown;
  };
  // The values sit on both sides of each boundary: 0x1F and the blank, the tilde (0x7E) and 0x7F,
  // then 0x7F and 0x80.
  const Case kCases[] = {{'\x01', '?'}, {'\x1F', '?'},    {' ', ' '},      {'~', '~'},
                         {'\x7F', '?'}, {'\x80', '\x80'}, {'\xFF', '\xFF'}};
  for (const Case& c : kCases) {
    // The byte is joined in at run time because b is a hex digit: written in one literal, it would
    // be read as part of the escape before it. The next name is used since it is shown without
    // padding.
    const std::string panel =
        panelFor(with(named(), {.nextName = std::string("a") + c.byte + "b"}));
    SCOPED_TRACE(::testing::Message() << "byte " << int(static_cast<unsigned char>(c.byte)));
    EXPECT_NE(panel.find(std::string("Next - a") + c.shown + "b/"), std::string::npos);
  }
}

// The user field is eight bytes wide, right-aligned, and the next name is as wide as it is: names
// of 7, 8 and 9 bytes and of 23, of each kind of byte, with control bytes shown as '?' one for
// one, so that they take the width of the byte they stand for.
TEST(BuildPanelTest, NameWidthsCountBytesAndControlBytesShowAsQuestionMarks) {
  struct Case {
    const char* what;
    std::string name;
    std::string user;  // the user field as shown, between "User - " and the done count
    std::string next;  // the next name as shown
  };
  const std::string kSyllable = "\xB0\xA1";
  // The lead byte case shows that replacement goes byte by byte, not by pairs: 0xB0 stays although
  // its partner becomes a question mark, and the four bytes get four blanks.
  const Case kCases[] = {
      {"7 plain bytes", "abcdefg", " abcdefg", "abcdefg"},
      {"8 plain bytes", "abcdefgh", "abcdefgh", "abcdefgh"},
      {"9 plain bytes", "abcdefghi", "abcdefghi", "abcdefghi"},
      {"3 syllables and a letter, 7 bytes", kSyllable + kSyllable + kSyllable + "a",
       " " + kSyllable + kSyllable + kSyllable + "a", kSyllable + kSyllable + kSyllable + "a"},
      {"4 syllables, 8 bytes", kSyllable + kSyllable + kSyllable + kSyllable,
       kSyllable + kSyllable + kSyllable + kSyllable,
       kSyllable + kSyllable + kSyllable + kSyllable},
      {"a letter and 4 syllables, 9 bytes", "a" + kSyllable + kSyllable + kSyllable + kSyllable,
       "a" + kSyllable + kSyllable + kSyllable + kSyllable,
       "a" + kSyllable + kSyllable + kSyllable + kSyllable},
      {"7 control bytes", "\x01\x1B\x7F\x1F\x08\x0E\x01", " ???????", "???????"},
      {"8 control bytes", std::string(8, '\x1B'), "????????", "????????"},
      {"9 control bytes", std::string(9, '\x7F'), "?????????", "?????????"},
      {"a lead byte before a control byte", "ab\xB0\x01", "    ab\xB0?", "ab\xB0?"},
      {"23 plain bytes", std::string(23, 'x'), std::string(23, 'x'), std::string(23, 'x')},
      {"23 control bytes", std::string(23, '\x01'), std::string(23, '?'), std::string(23, '?')},
      // As before a first file has reached the names: eight blanks, and nothing at all.
      {"no name", "", "        ", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string panel =
        panelFor(with({}, {.userName = c.name, .userDone = 1, .userTotal = 2, .nextName = c.name}));
    // The text on both sides of the name is part of the search, so one blank too many or too few
    // fails. The two blanks before 1 are a separator and the padding of the done count.
    EXPECT_NE(panel.find(eucKr("│-----User - " + c.user + "  1 / 2---------│\n")),
              std::string::npos)
        << panel;
    EXPECT_NE(panel.find(eucKr("│-----Next - " + c.next + "/ 0 papers------│\n")),
              std::string::npos)
        << panel;
  }
}

TEST(BuildPanelTest, AReadErrorAddsALineAfterThePanel) {
  PrinterStatus status = typicalStatus();
  std::string panel = panelFor(status);
  // Comparing with the error-free panel plus one line proves that a read error changes nothing
  // above it. The record's values are still drawn in full.
  EXPECT_EQ(panelFor(status, ENOENT), panel + "Screen_Interface.txt: No such file or directory\n");
  EXPECT_EQ(panelFor(status, EISDIR), panel + "Screen_Interface.txt: Is a directory\n");
}

}  // namespace
