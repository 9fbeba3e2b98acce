#pragma once

#include "upload/settings.h"

namespace tally::upload {

// Performs the whole upload, reports on standard output and ends the process.
[[noreturn]] void ExecuteWithSettings(const Settings& settings);

}  // namespace tally::upload
