// The reading of IPP answers: each value only with its type, printers and jobs into the feed's
// records.
#pragma once

#include <cups/ipp.h>

#include <optional>
#include <string>
#include <vector>

#include "FeedStatus.h"

/// An integer or enum value; any other type, no-value and unknown among them, is not one.
std::optional<int> integerOf(ipp_attribute_t* attribute, int index = 0);

/// The values of an attribute of the one type it is read as; values of another type are left out.
std::vector<std::string> stringsOf(ipp_attribute_t* attribute, ipp_tag_t type);

/// The first value of the attribute named so, of whatever string type, or empty.
std::string firstString(ipp_t* answer, const char* name);

/// The printer's attributes from its group of the answer; a class's member names in members.
void readPrinter(ipp_t* answer, PrinterAttributes& printer, bool& isClass,
                 std::vector<std::string>& members);

/// The jobs of the answer, each a group of its own, appended to jobs.
void readJobs(ipp_t* answer, std::vector<JobAttributes>& jobs);

/// Whether no answer came, or the answer's status is an error.
bool answerFailed(ipp_t* answer);

/// The answer's status-message, or its status in words.
std::string statusMessage(ipp_t* answer);
