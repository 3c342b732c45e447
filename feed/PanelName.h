// A name from the printer as the panel shows it: code page 949, one value of the status file.
#pragma once

#include <string_view>

#include "StatusFile.h"

/// Sets field to the UTF-8 name as one value of the file: code page 949, whitespace and control
/// characters as '_', malformed bytes and characters without a form there as '?', cut to
/// kNameMax bytes on a character boundary.
void setPanelName(char (&field)[kNameMax + 1], std::string_view utf8);
