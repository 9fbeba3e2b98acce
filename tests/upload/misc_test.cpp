#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "upload/duration.h"
#include "upload/http_transport.h"
#include "upload/progress_bar.h"

namespace tally::upload {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, Format) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {7ns, "7ns"},
      {1500ns, "1.5\u00b5s"},
      {850500us, "850.5ms"},
      {1s, "1s"},
      {59250ms, "59.25s"},
      {123500ms, "2m3.5s"},
      {1h, "1h0m0s"},
      {3h + 5s, "3h0m5s"},
      {1h + 1min + 1ns, "1h1m0.000000001s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

TEST(ProgressBarTest, RenderShowsCountBarPercentSpeedAndEta) {
  EXPECT_EQ(ProgressBar::Render(0, 1024, 0s, 10),
            "0 B / 1.00 KiB [>---------]   0.00% 0 B/s ETA --");
  EXPECT_EQ(ProgressBar::Render(512, 1024, 1s, 10),
            "512 B / 1.00 KiB [=====>----]  50.00% 512 B/s ETA 1s");
  EXPECT_EQ(ProgressBar::Render(1024, 1024, 2s, 10),
            "1.00 KiB / 1.00 KiB [==========] 100.00% 512 B/s ETA 0s");
  // An empty package is complete from the start; a count that went back stays in range.
  EXPECT_EQ(ProgressBar::Render(0, 0, 0s, 4), "0 B / 0 B [====] 100.00% 0 B/s ETA 0s");
  EXPECT_EQ(ProgressBar::Render(-5, 100, 1s, 4), "-5 B / 100 B [>---]   0.00% 0 B/s ETA --");
}

// Redraws race with additions from another thread; run under ThreadSanitizer.
TEST(ProgressBarTest, RedrawsWhileAnotherThreadAdvancesAndEndsTheLine) {
  std::ostringstream out;
  ProgressBar bar(out, 1000, 1ms);
  bar.Start();
  std::thread adder([&] {
    for (int i = 0; i < 100; ++i) {
      bar.Add(10);
      std::this_thread::sleep_for(100us);
    }
  });
  adder.join();
  bar.Finish();
  const std::string text = out.str();
  EXPECT_EQ(text.front(), '\r');
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("1000 B / 1000 B"), std::string::npos);
  EXPECT_EQ(bar.Current(), 1000);
}

TEST(ProgressBarTest, StopLeavesTheLineOpen) {
  std::ostringstream out;
  {
    ProgressBar bar(out, 10, 1ms);
    bar.Start();
    bar.Add(3);
    bar.Stop();
  }
  EXPECT_NE(out.str().back(), '\n');
}

// Tokens ride on every request, so plain http is refused before anything is
// sent unless the peer is this machine.
TEST(TransportTest, PlainHttpOnlyToLoopback) {
  struct Case {
    const char* url;
    bool refused;
  } cases[] = {
      {"http://api.example.invalid/di/v1/orgs/1/upload", true},
      {"http://10.0.0.7:8080/oidc/token", true},
      {"http://128.0.0.1/x", true},
      // Loopback peers pass the check; nothing listens on port 9, so the
      // exchange then fails as a transport error, not as a refusal.
      {"http://127.0.0.1:9/x", false},
      {"http://127.1.2.3:9/x", false},
      {"http://localhost:9/x", false},
      {"http://[::1]:9/x", false},
  };
  std::string body = "grant_type=refresh_token";
  for (const auto& c : cases) {
    HttpRequest req{"POST", c.url, {}, &body};
    TransportOptions opts;
    opts.connectTimeout = std::chrono::seconds(2);
    auto res = SendOnce(req, opts);
    ASSERT_FALSE(res.ok()) << c.url;
    bool refused = res.error().Message().find("over plain http") != std::string::npos;
    EXPECT_EQ(refused, c.refused) << c.url << ": " << res.error().Message();
    EXPECT_EQ(IsBuildError(res.error()), c.refused) << c.url;
  }
}

}  // namespace
}  // namespace tally::upload
