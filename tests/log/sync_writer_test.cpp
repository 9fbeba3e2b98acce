/*
 * Checks that SyncWriter passes bytes and the inner writer's result through, and that concurrent
 * Write calls do not interleave. ByteWriter makes interleaving likely by yielding between bytes.
 */
#include "log/sync_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tally::log {
namespace {

// Appends one byte at a time and yields in between: unguarded concurrent
// writes would interleave (and race on `out`).
class ByteWriter : public io::Writer {
 public:
  tally::Error Write(std::string_view data) override {
    for (char c : data) {
      out += c;
      std::this_thread::yield();
    }
    // Returns the preset error after writing, so a failing call still appends its bytes.
    return failWith;
  }
  std::string out;
  tally::Error failWith;
};

TEST(SyncWriter, PassesBytesAndResultThrough) {
  auto inner = std::make_shared<ByteWriter>();
  SyncWriter w(inner);
  ASSERT_FALSE(w.Write("abc\n"));
  inner->failWith = tally::MakeError("broken pipe");
  tally::Error err = w.Write("def\n");
  ASSERT_TRUE(err);
  // SameAs confirms that the error returned is the inner writer's error.
  EXPECT_TRUE(err.SameAs(inner->failWith));
  EXPECT_EQ(inner->out, "abc\ndef\n");
}

TEST(SyncWriter, ConcurrentWritesDoNotInterleave) {
  auto inner = std::make_shared<ByteWriter>();
  SyncWriter w(inner);
  constexpr int kThreads = 4;
  constexpr int kWrites = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&w, t] {
      const std::string line = std::string(64, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < kWrites; ++i) ASSERT_FALSE(w.Write(line));
    });
  }
  for (auto& th : threads) th.join();

  // Each line is 64 letters plus a line feed: 4 threads × 100 writes × 65 bytes = 26000 bytes.
  ASSERT_EQ(inner->out.size(), static_cast<std::size_t>(kThreads * kWrites * 65));
  for (std::size_t pos = 0; pos < inner->out.size(); pos += 65) {
    std::string_view line(inner->out.data() + pos, 65);
    // Stepping by 65 only lines up when no write was split; any interleaving puts mixed letters
    // into a chunk.
    ASSERT_EQ(line, std::string(64, line[0]) + "\n") << "at byte " << pos;
  }
}

}  // namespace
}  // namespace tally::log
