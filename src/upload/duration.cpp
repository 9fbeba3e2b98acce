#include "upload/duration.h"

#include <cstdint>

namespace tally::upload {
namespace {

// `v / 10^prec` with its fraction: digits after the point without trailing
// zeros, and no point at all when the fraction is zero.
std::string withFraction(std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string digits = std::to_string(frac);
  digits.insert(0, static_cast<std::size_t>(prec) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Negating through the unsigned type keeps the most negative value exact.
  const std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = withFraction(u, 3) + "\u00b5s";
  } else if (u < 1000000000) {
    out = withFraction(u, 6) + "ms";
  } else {
    const std::uint64_t seconds = u / 1000000000;
    const std::uint64_t secPart = (seconds % 60) * 1000000000 + u % 1000000000;
    const std::uint64_t minutes = seconds / 60;
    const std::uint64_t hours = minutes / 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (minutes > 0) out += std::to_string(minutes % 60) + "m";
    out += withFraction(secPart, 9) + "s";
  }
  return neg ? "-" + out : out;
}

}  // namespace tally::upload
