/*
 * Redacts each secret from text in both its raw and its query-escaped form. This catches a secret
 * that appears escaped in a URL or form body.
 */
#include "upload/secrets.h"

namespace tally::upload {

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high nibble comes first, then the low one. For example, '/' (0x2F) becomes "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {
void replaceAll(std::string& text, const std::string& needle) {
  static const std::string kMark = "[redacted]";
  if (needle.empty()) return;
  for (std::size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + kMark.size())) {
    text.replace(pos, needle.size(), kMark);
  }
}
}  // namespace

std::string Redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    replaceAll(text, secret);
    // A secret made only of unreserved characters escapes to itself. For such a secret, this
    // second pass finds nothing left to replace.
    replaceAll(text, QueryEscape(secret));
  }
  return text;
}

}  // namespace tally::upload
