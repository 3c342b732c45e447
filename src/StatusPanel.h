// The panel: the state line chosen from the flags, and the boxed panel built and written whole.
#pragma once

#include <cstddef>
#include <string_view>

#include "FixedText.h"
#include "StatusFile.h"

/// What the state line of the panel says, or None for a panel without one.
enum class PrinterState { Printing, Waiting, Recharging, StopPrinter, Stopping, None };

/// Room for the largest panel that any record, time text and failure line can make.
inline constexpr std::size_t kPanelCapacity = 1024;

/// The bytes of one panel.
using PanelText = FixedText<kPanelCapacity>;

/// Chooses the state line from the record's four flags.
PrinterState selectPrinterState(const PrinterStatus& status);

/// Builds the panel; a readError other than 0 adds a line that names the status file and the error.
void buildPanel(const PrinterStatus& status, std::string_view timeText, int readError,
                PanelText& panel);

/// Builds the panel and writes it to standard output in one piece; gives 0, or the errno of the
/// failed write.
int drawPanel(const PrinterStatus& status, std::string_view timeText, int readError);
