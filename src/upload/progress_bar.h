// A one-line progress bar on a stream (standard error), redrawn on a thread of
// its own while the upload thread advances the counter.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace tally::upload {

class ProgressBar {
 public:
  ProgressBar(std::ostream& out, std::int64_t total,
              std::chrono::milliseconds interval = std::chrono::milliseconds(200));
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Draws once and starts redrawing every interval.
  void Start();
  // Safe from any thread; `n` may be negative when the server took back bytes.
  void Add(std::int64_t n) { current_.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t Current() const { return current_.load(std::memory_order_relaxed); }
  // Stops redrawing, draws the final state and ends the line.
  void Finish();
  // Stops redrawing and leaves the line as last drawn (after a failure).
  void Stop();

  // One frame: "<counter> / <total> [bar] <percent> <speed> ETA <remaining>".
  static std::string Render(std::int64_t current, std::int64_t total,
                            std::chrono::nanoseconds elapsed, int width = 40);

 private:
  void loop();
  void draw();

  std::ostream& out_;
  const std::int64_t total_;
  const std::chrono::milliseconds interval_;
  std::atomic<std::int64_t> current_{0};
  std::chrono::steady_clock::time_point start_;
  std::size_t lastLength_ = 0;  // touched only while holding drawMu_
  std::mutex drawMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

// 1536 -> "1.50 KiB".
std::string FormatBytes(double bytes);

}  // namespace tally::upload
