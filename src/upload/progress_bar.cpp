/*
 * Renders one-line progress frames and keeps redrawing them on a thread of their own. Start
 * records the start time, draws once and launches a thread that redraws every interval until Stop
 * sets stopping_ under mu_, wakes it and joins it. draw holds drawMu_, so the thread's frames and
 * the final frame from Finish never interleave on the stream. The counter is an atomic that draw
 * reads without a lock, so the upload thread can call Add at any time.
 */
#include "upload/progress_bar.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "upload/duration.h"

namespace tally::upload {

// Divides by 1024 until the value drops below 1024 or reaches PiB, the last unit. For example,
// 1536 becomes 1.5 and prints "1.50 KiB", while 500 stays "500 B". std::fabs lets a negative count
// scale the same way.
std::string FormatBytes(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  int unit = 0;
  double v = bytes;
  while (std::fabs(v) >= 1024 && unit < 5) {
    v /= 1024;
    ++unit;
  }
  if (unit == 0) return fmt::format("{:.0f} B", v);
  return fmt::format("{:.2f} {}", v, kUnits[unit]);
}

std::string ProgressBar::Render(std::int64_t current, std::int64_t total,
                                std::chrono::nanoseconds elapsed, int width) {
  // A total of zero or less counts as complete. Otherwise the ratio is clamped, so a counter above
  // the total still draws at most 100%.
  const double fraction =
      total <= 0 ? 1.0
                 : std::clamp(static_cast<double>(current) / static_cast<double>(total), 0.0, 1.0);
  // The fraction is truncated to whole cells. For example, 0.5 of 40 gives 20 '=' cells, a '>' and
  // then 19 '-' cells, 40 in all. At 100%, all 40 cells are '=' and no arrow is drawn.
  const int filled = static_cast<int>(fraction * width);
  std::string bar(static_cast<std::size_t>(filled), '=');
  if (filled < width) {
    bar += '>';
    bar.append(static_cast<std::size_t>(width - filled - 1), '-');
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // Speed stays 0 before any time has passed or any byte has been counted, which avoids a division
  // by zero.
  const double speed = seconds > 0 && current > 0 ? static_cast<double>(current) / seconds : 0;
  std::string eta = "--";
  // A counter at or past the total shows "0s", and this includes 0 of 0. Otherwise the ETA is
  // remaining bytes over speed, rounded up. For example, 1000 bytes left at 300 B/s gives
  // ceil(3.33), which is 4s.
  if (current >= total) {
    eta = "0s";
  } else if (speed > 0) {
    auto remaining = std::chrono::seconds(
        static_cast<std::int64_t>(std::ceil(static_cast<double>(total - current) / speed)));
    eta = FormatDuration(remaining);
  }
  return fmt::format("{} / {} [{}] {:6.2f}% {}/s ETA {}", FormatBytes(static_cast<double>(current)),
                     FormatBytes(static_cast<double>(total)), bar, fraction * 100,
                     FormatBytes(speed), eta);
}

ProgressBar::ProgressBar(std::ostream& out, std::int64_t total, std::chrono::milliseconds interval)
    : out_(out), total_(total), interval_(interval) {}

ProgressBar::~ProgressBar() { Stop(); }

void ProgressBar::Start() {
  start_ = std::chrono::steady_clock::now();
  draw();
  thread_ = std::thread([this] { loop(); });
}

void ProgressBar::loop() {
  std::unique_lock lock(mu_);
  // wait_for returns false on timeout, which triggers a redraw, and returns true once stopping_ is
  // set. mu_ is released during draw so Stop can set the flag without waiting for a frame.
  while (!cv_.wait_for(lock, interval_, [this] { return stopping_; })) {
    lock.unlock();
    draw();
    lock.lock();
  }
}

void ProgressBar::draw() {
  std::lock_guard lock(drawMu_);
  std::string line = Render(Current(), total_, std::chrono::steady_clock::now() - start_);
  // Blank out what is left of a longer previous frame.
  const std::size_t length = line.size();
  // Pads with blanks to the previous frame's length. Because '\r' only moves to the line start, a
  // shorter frame would otherwise leave old characters at the end.
  if (length < lastLength_) line.append(lastLength_ - length, ' ');
  lastLength_ = length;
  out_ << '\r' << line << std::flush;
}

void ProgressBar::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The joinable check lets Stop run twice, as in Finish followed by the destructor, or before
  // Start.
  if (thread_.joinable()) thread_.join();
}

void ProgressBar::Finish() {
  Stop();
  // Drawn after the thread has been joined, so this frame is the last one written before the line
  // end.
  draw();
  out_ << '\n' << std::flush;
}

}  // namespace tally::upload
