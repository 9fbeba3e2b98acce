#include "base/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace tally {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndDrainsAfterClose) {
  Channel<int> ch(3);
  Context ctx = Context::Background();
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
    ChannelCloser closer(ch);
    for (int i = 1; i <= kItems; ++i) ASSERT_FALSE(ch.Send(ctx, i));
  });
  producer.join();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(sums[0] + sums[1] + sums[2], static_cast<long>(kItems) * (kItems + 1) / 2);
}

TEST(Channel, CancellationWakesBlockedSend) {
  Channel<int> ch(1);
  auto [ctx, cancel] = Context::Background().WithCancel();
  ASSERT_FALSE(ch.Send(ctx, 1));  // now full
  Error got;
  std::thread sender([&, c = ctx] { got = ch.Send(c, 2); });
  std::this_thread::sleep_for(20ms);
  cancel();
  sender.join();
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
  EXPECT_THROW((void)ch.Send(Context::Background(), 1), std::logic_error);
}

}  // namespace
}  // namespace tally
