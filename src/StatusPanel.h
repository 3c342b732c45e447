#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

#include "FixedText.h"
#include "StatusFile.h"

/// What the state line of the panel says, or None for a panel without one.
enum class PrinterState { Printing, Waiting, Recharging, StopPrinter, Stopping, None };

/// Room for the largest panel that any record, time text and failure line can make.
inline constexpr std::size_t kPanelCapacity = 1024;

/// The bytes of one panel.
using PanelText = FixedText<kPanelCapacity>;

/// The local date and time of a pass as year-month-day hour:minute:second.
using TimeText = FixedText<32>;

/// Chooses the state line from the record's four flags.
PrinterState selectPrinterState(const PrinterStatus& status);

/// Formats broken-down time as "%04d-%02d-%02d %02d:%02d:%02d", the year in full and the month
/// from 1.
TimeText formatTimeText(const std::tm& time);

/// Builds the panel; a readError other than 0 adds a line that names the status file and the error.
void buildPanel(const PrinterStatus& status, std::string_view timeText, int readError,
                PanelText& panel);

/// Builds the panel and writes it to standard output in one piece.
void drawPanel(const PrinterStatus& status, std::string_view timeText, int readError);
