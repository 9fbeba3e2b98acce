// Keeping tokens out of everything the tool prints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tally::upload {

// Form/query encoding of one value: unreserved characters (A-Z a-z 0-9 - _ . ~)
// stay, a blank becomes "+", every other byte becomes %XX.
std::string QueryEscape(std::string_view s);

// `text` with every occurrence of each non-empty secret, raw or form-encoded,
// replaced by "[redacted]".
std::string Redact(std::string text, const std::vector<std::string>& secrets);

}  // namespace tally::upload
