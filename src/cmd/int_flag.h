// Integer flag values in the Go number syntax.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace tally::cmd {

// Reads a signed 64-bit integer with automatic base detection: an optional sign,
// then "0x"/"0X" for hexadecimal, "0b"/"0B" for binary, "0o"/"0O" or a bare
// leading zero for octal, otherwise decimal. An underscore may stand between two
// digits or right after a base prefix ("1_000", "0x_ff"). Fails with
// "invalid syntax" or, beyond the signed 64-bit range, "value out of range".
Result<std::int64_t> ParseIntFlag(std::string_view text);

}  // namespace tally::cmd
