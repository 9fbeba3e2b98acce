/*
 * Tests Channel, a bounded queue whose blocking calls take a Context, and its batching ends
 * BatchSender and BatchReceiver. The tests cover order and draining after Close, and single
 * delivery under concurrency. They also cover cancellation and Close waking blocked calls, batches
 * larger than the capacity, and held batches flushed on demand. The last two cover WaitEmpty and a
 * pipeline that must not stall. Send returns an Error that is false on success, hence
 * ASSERT_FALSE. Receive yields an empty optional once the channel is closed and drained.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tally {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndDrainsAfterClose) {
  Channel<int> ch(3);
  Context ctx = Context::Background();
  // Capacity 3 holds all three items, so no Send blocks before Close.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(ch.Send(ctx, i));
  ch.Close();
  for (int i = 0; i < 3; ++i) {
    auto r = ch.Receive(ctx);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, i);
  }
  auto end = ch.Receive(ctx);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  // ReceiveBlocking, which takes no context, reports the end the same way.
  EXPECT_FALSE(ch.ReceiveBlocking().has_value());
}

TEST(Channel, ProducerAndConsumersMoveEveryItemOnce) {
  Channel<int> ch(4);
  Context ctx = Context::Background();
  constexpr int kItems = 20000;
  std::vector<long> sums(3, 0);
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&, c] {
      for (;;) {
        auto r = ch.Receive(ctx);
        if (!r.ok() || !r->has_value()) return;
        sums[c] += **r;
      }
    });
  }
  std::thread producer([&] {
    // Closes on scope exit, so the consumers finish even if an ASSERT returns early from the
    // producer lambda.
    ChannelCloser closer(ch);
    for (int i = 1; i <= kItems; ++i) ASSERT_FALSE(ch.Send(ctx, i));
  });
  producer.join();
  for (auto& t : consumers) t.join();
  // The sum of 1..20000 is 200,010,000, checked across all three consumers.
  EXPECT_EQ(sums[0] + sums[1] + sums[2], static_cast<long>(kItems) * (kItems + 1) / 2);
}

TEST(Channel, CancellationWakesBlockedSend) {
  Channel<int> ch(1);
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Capacity 1, so the second Send blocks until cancel.
  ASSERT_FALSE(ch.Send(ctx, 1));  // now full
  Error got;
  std::thread sender([&, c = ctx] { got = ch.Send(c, 2); });
  std::this_thread::sleep_for(20ms);
  cancel();
  sender.join();
  // A non-empty Error converts to true.
  ASSERT_TRUE(got);
  EXPECT_TRUE(got.Is(ErrorKind::Cancelled));
}

TEST(Channel, CancellationWakesBlockedReceive) {
  Channel<int> ch(1);
  auto [ctx, cancel] = Context::Background().WithCancel();
  Error got;
  std::thread receiver([&, c = ctx] { got = ch.Receive(c).error(); });
  std::this_thread::sleep_for(20ms);
  cancel();
  receiver.join();
  EXPECT_TRUE(got.Is(ErrorKind::Cancelled));
}

TEST(Channel, CloseWakesBlockedReceive) {
  Channel<int> ch(1);
  Context ctx = Context::Background();
  bool sawEnd = false;
  std::thread receiver([&] {
    auto r = ch.Receive(ctx);
    sawEnd = r.ok() && !r->has_value();
  });
  std::this_thread::sleep_for(20ms);
  ch.Close();
  receiver.join();
  EXPECT_TRUE(sawEnd);
}

TEST(Channel, SendOnClosedChannelIsAProgrammingError) {
  Channel<int> ch(1);
  ch.Close();
  ch.Close();  // twice is harmless
  // Sending after Close throws instead of returning an Error.
  EXPECT_THROW((void)ch.Send(Context::Background(), 1), std::logic_error);
}


// ---- batches ----

TEST(ChannelBatch, BatchesLargerThanTheQueueArriveWholeAndInOrder) {
  // Mixed batch sizes on both ends, several of them above the capacity, with single-item
  // receives in between: the stream must come out exactly as it went in.
  Channel<int> ch(7);
  Context ctx = Context::Background();
  constexpr int kItems = 50000;
  std::thread producer([&] {
    ChannelCloser closer(ch);
    std::vector<int> batch;
    int next = 0;
    // Batch sizes cycle 1..23 against a capacity of 7, so sizes 8 to 23 exceed the queue. Each
    // SendBatch must leave the vector empty.
    for (int size = 1; next < kItems; size = size % 23 + 1) {
      for (int i = 0; i < size && next < kItems; ++i) batch.push_back(next++);
      ASSERT_FALSE(ch.SendBatch(ctx, batch));
      ASSERT_TRUE(batch.empty());
    }
  });
  std::vector<int> got;
  // max cycles 1..11. At 5 a single Receive is mixed in, so both receive paths share the stream.
  for (std::size_t max = 1;; max = max % 11 + 1) {
    if (max == 5) {
      auto one = ch.Receive(ctx);
      ASSERT_TRUE(one.ok());
      if (!one->has_value()) break;
      got.push_back(**one);
      continue;
    }
    const std::size_t before = got.size();
    auto more = ch.ReceiveBatch(ctx, got, max);
    ASSERT_TRUE(more.ok());
    // false means closed and drained.
    if (!*more) break;
    ASSERT_GE(got.size() - before, 1u);
    ASSERT_LE(got.size() - before, max);
  }
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
}

TEST(ChannelBatch, CancellationWakesASenderWaitingForRoom) {
  Channel<int> ch(2);
  auto [ctx, cancel] = Context::Background().WithCancel();
  Error got;
  std::thread sender([&, c = ctx] {
    std::vector<int> batch{1, 2, 3, 4, 5};
    got = ch.SendBatch(c, batch);
  });
  std::this_thread::sleep_for(20ms);
  cancel();
  sender.join();
  EXPECT_TRUE(got.Is(ErrorKind::Cancelled));
  std::vector<int> queued;
  // Only two items fit the capacity of 2 before cancel. TryReceiveBatch does not block.
  EXPECT_EQ(ch.TryReceiveBatch(queued, 10), 2u);  // what fitted stays queued
  EXPECT_EQ(queued, (std::vector<int>{1, 2}));
}

TEST(ChannelBatch, SenderAndReceiverEnds) {
  Channel<int> ch(100);
  Context ctx = Context::Background();
  BatchSender<int> out(ch);
  // Held back until a batch (half the queue) is full or the sender flushes.
  for (int i = 0; i < 49; ++i) ASSERT_FALSE(out.Send(ctx, i));
  std::vector<int> seen;
  EXPECT_EQ(ch.TryReceiveBatch(seen, 100), 0u);
  ASSERT_FALSE(out.Send(ctx, 49));
  EXPECT_EQ(ch.TryReceiveBatch(seen, 100), 50u);
  ASSERT_FALSE(out.Send(ctx, 50));
  // Delivers the one held item, 50.
  ASSERT_FALSE(out.Flush(ctx));
  ASSERT_FALSE(out.Flush(ctx));  // nothing held: no effect
  EXPECT_EQ(ch.TryReceiveBatch(seen, 100), 1u);

  for (int i = 51; i < 60; ++i) ASSERT_FALSE(ch.Send(ctx, i));
  ch.Close();
  BatchReceiver<int> in(ch);
  int waits = 0;
  // The hook runs whenever the receiver is about to wait. Returning an empty Error lets the wait
  // go ahead.
  in.OnWait([&] {
    ++waits;
    return Error();
  });
  for (int i = 51; i < 60; ++i) {
    auto r = in.Receive(ctx);
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ(**r, i);
  }
  EXPECT_EQ(waits, 0);  // items were queued: no wait, no hook
  auto end = in.Receive(ctx);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  // The hook ran once, when the empty queue had to be checked for the end.
  EXPECT_EQ(waits, 1);
}

TEST(Channel, WaitEmptyReturnsOnceEveryItemIsTakenOrOnCancellation) {
  Channel<int> ch(10);
  Context ctx = Context::Background();
  std::vector<int> batch{1, 2, 3, 4, 5, 6, 7};
  ASSERT_FALSE(ch.SendBatch(ctx, batch));
  std::thread taker([&] {
    std::this_thread::sleep_for(20ms);
    std::vector<int> got;
    (void)ch.TryReceiveBatch(got, 3);  // not yet empty
    std::this_thread::sleep_for(20ms);
    (void)ch.TryReceiveBatch(got, 10);
  });
  EXPECT_FALSE(ch.WaitEmpty(ctx));
  std::vector<int> rest;
  EXPECT_EQ(ch.TryReceiveBatch(rest, 10), 0u);
  taker.join();

  ASSERT_FALSE(ch.Send(ctx, 8));
  auto [cctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  // Item 8 is never taken, so only cancellation can end this wait.
  EXPECT_TRUE(ch.WaitEmpty(cctx).Is(ErrorKind::Cancelled));
  canceller.join();
}

TEST(ChannelBatch, AStageNeverSleepsOnRecordsItHolds) {
  // source -> stage -> sink, where the stage batches on both ends. The source sends a few
  // records and then waits for the sink to see them before it sends more or closes: with a
  // stage that slept on a partly filled batch this would never finish.
  Channel<int> first(1000), second(1000);
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::mutex mu;
  std::condition_variable cv;
  int sinkSeen = 0;

  std::thread stage([&, c = ctx] {
    ChannelCloser closer(second);
    BatchSender<int> out(second);
    BatchReceiver<int> in(first);
    // The stage flushes its held output before blocking on input. Three records per round stay
    // below the batch size of 500, so without the flush the sink would never see them.
    in.OnWait([&] { return out.Flush(c); });
    for (;;) {
      auto r = in.Receive(c);
      if (!r.ok() || !r->has_value()) break;
      // An error here, such as a cancelled context, ends the stage. The closer still closes
      // `second` so the sink ends.
      if (out.Send(c, **r * 10)) return;
    }
    (void)out.Flush(c);
  });
  std::thread sink([&, c = ctx] {
    BatchReceiver<int> in(second);
    for (;;) {
      auto r = in.Receive(c);
      if (!r.ok() || !r->has_value()) return;
      std::lock_guard lock(mu);
      ++sinkSeen;
      cv.notify_all();
    }
  });
  bool allSeen = true;
  for (int round = 1; round <= 5 && allSeen; ++round) {
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(first.Send(ctx, i));
    std::unique_lock lock(mu);
    // The 10s bound turns a stall into a failure rather than a hang.
    allSeen = cv.wait_for(lock, 10s, [&] { return sinkSeen == round * 3; });
  }
  // Cancelling wakes the stage and the sink if they are blocked, so both joins return.
  if (!allSeen) cancel();  // fail without hanging
  first.Close();
  stage.join();
  sink.join();
  EXPECT_TRUE(allSeen);
  // 5 rounds of 3 records each.
  EXPECT_EQ(sinkSeen, 15);
}

}  // namespace
}  // namespace tally
