#pragma once

#include <chrono>
#include <string>

namespace tally::upload {

// A duration as the user reads it: 1h0m0s, 2m3.5s, 59.25s, 850.5ms, 1.5µs, 7ns, 0s.
// Hours and minutes appear from one hour and one minute up; below one second a
// single unit is used; fractions lose their trailing zeros.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tally::upload
