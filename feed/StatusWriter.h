// The status file written whole: a new file beside it, created exclusively, renamed into place.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

/// Replaces the file at path, relative to the folder whose descriptor is folder (AT_FDCWD for
/// the working directory), by one holding bytes with the given mode; gives 0, or the errno of
/// the step that failed, in which case the file is as it was and no temporary file is left.
int writeStatusFile(int folder, const std::string& path, std::string_view bytes, mode_t mode);
