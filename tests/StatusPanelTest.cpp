#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>

#include "StatusPanel.h"
#include "TestSupport.h"

namespace {

constexpr std::string_view kTime = "2026-12-22 02:39:59";

std::string panelFor(const PrinterStatus& status, int readError = 0) {
  PanelText panel;
  buildPanel(status, kTime, readError, panel);
  return std::string(panel.view());
}

PrinterStatus withFlags(std::int32_t printing, std::int32_t recharging, std::int32_t stopping,
                        std::int32_t stopPrinter) {
  return makeStatus(0, 0, "u", 0, 0, printing, stopPrinter, recharging, stopping, "n", 0);
}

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
    EXPECT_EQ(selectPrinterState(withFlags(c.printing, c.recharging, c.stopping, c.stopPrinter)),
              c.expected)
        << "printing " << c.printing << ", recharging " << c.recharging << ", stopping "
        << c.stopping << ", stopPrinter " << c.stopPrinter;
  }
}

TEST(BuildPanelTest, ATypicalPanel) {
  EXPECT_EQ(panelFor(makeStatus(120, 3500, "kim", 3, 10, 1, 0, 0, 0, "lee", 5)),
            eucKr("┌------------------------------------┐\n"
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

TEST(BuildPanelTest, EachStateLine) {
  struct Case {
    PrinterStatus status;
    const char* line;
  };
  const Case kCases[] = {
      {withFlags(0, 0, 0, 0), "│---------------Waiting--------------│\n"},
      {withFlags(0, 1, 0, 0), "│--------------Recharging------------│\n"},
      {withFlags(0, 0, 1, 1), "│--------------StopPrinter-----------│\n"},
      {withFlags(0, 0, 1, 0), "│--------------Stopping--------------│\n"},
  };
  for (const Case& c : kCases) {
    std::string panel = panelFor(c.status);
    std::string user = eucKr("│-----User -        u  0 / 0---------│\n");
    std::size_t after = panel.find(user);
    ASSERT_NE(after, std::string::npos);
    EXPECT_EQ(panel.substr(after + user.size(), eucKr(c.line).size()), eucKr(c.line));
  }
}

TEST(BuildPanelTest, PrintingAndStoppingTogetherDrawNineLines) {
  EXPECT_EQ(panelFor(makeStatus(5, 40, "ann", 0, 1, 1, 1, 1, 1, "bob", 12)),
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

TEST(BuildPanelTest, WideAndNegativeValuesPushTheirBordersOut) {
  EXPECT_EQ(panelFor(makeStatus(1234, -1, "twelve_bytes", -5, 100, 0, 0, 1, 0, "short", -3)),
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
  std::string longName(kNameMax, 'x');
  std::string panel = panelFor(
      makeStatus(INT_MIN, INT_MIN, longName, INT_MIN, INT_MAX, 0, 0, 0, 0, longName, INT_MIN));
  EXPECT_NE(panel.find("-- -2147483648---------"), std::string::npos);
  EXPECT_NE(panel.find("-- -2147483648------- --"), std::string::npos);
  EXPECT_NE(panel.find("User - " + longName + " -2147483648 /2147483647---"), std::string::npos);
  EXPECT_NE(panel.find("Next - " + longName + "/-2147483648 papers"), std::string::npos);
}

TEST(BuildPanelTest, AHangulNameOfFourSyllablesFillsTheUserField) {
  std::string panel = panelFor(makeStatus(1, 1, "\xB9\xDA\xBC\xAD\xBF\xAC\xC7\xCF", 1, 2, 0, 0, 0,
                                          0, "\xB1\xE8\xB9\xCE\xBC\xF6", 3));
  EXPECT_NE(panel.find(eucKr("│-----User - \xB9\xDA\xBC\xAD\xBF\xAC\xC7\xCF  1 / 2---------│\n")),
            std::string::npos);
  EXPECT_NE(panel.find(eucKr("│-----Next - \xB1\xE8\xB9\xCE\xBC\xF6/ 3 papers------│\n")),
            std::string::npos);
}

TEST(BuildPanelTest, ControlBytesInNamesShowAsQuestionMarks) {
  PrinterStatus status =
      makeStatus(1, 1, "a\x1b]0;x\x07", 1, 2, 0, 0, 0, 0, "\x7f\x01\r\xA6\xA2", 3);
  std::string panel = panelFor(status);
  EXPECT_NE(panel.find(eucKr("│-----User -  a?]0;x?  1 / 2---------│\n")), std::string::npos);
  EXPECT_NE(panel.find(eucKr("│-----Next - ???│/ 3 papers------│\n")), std::string::npos);
  EXPECT_STREQ(status.userName, "a\x1b]0;x\x07") << "the record keeps the bytes as read";
  for (char byte : panel) {
    EXPECT_TRUE(byte == '\n' || static_cast<unsigned char>(byte) >= 0x20) << int(byte);
  }
}

TEST(BuildPanelTest, AReadErrorAddsALineAfterThePanel) {
  PrinterStatus status = makeStatus(120, 3500, "kim", 3, 10, 1, 0, 0, 0, "lee", 5);
  std::string panel = panelFor(status);
  EXPECT_EQ(panelFor(status, ENOENT), panel + "Screen_Interface.txt: No such file or directory\n");
  EXPECT_EQ(panelFor(status, EISDIR), panel + "Screen_Interface.txt: Is a directory\n");
}

}  // namespace
