// Lexical path cleaning with "/" as the only separator.
#pragma once

#include <string>
#include <string_view>

namespace tally::fs {

// The shortest path equivalent to `path` by pure lexical processing: repeated
// slashes become one, "." elements are dropped, each ".." removes the element
// before it (and is dropped at the root), a trailing slash is dropped, and an
// empty result becomes ".". A relative path keeps the ".." elements it cannot
// remove. A backslash is an ordinary character. The file system is never consulted.
std::string CleanPath(std::string_view path);

}  // namespace tally::fs
