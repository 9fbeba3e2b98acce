/*
 * Exercises the request handler that sends upload chunks by POST and PATCH through a retrying
 * client. Each test scripts a local HTTP server, then builds a handler from the server's URL and a
 * retry policy whose sleep hook only records the waits. It then checks the mapped response fields,
 * what the server saw, and which waits were taken. Together the tests pin the backoff schedule,
 * the five-attempt limit, which failures are retried, how the upload offset header is parsed, and
 * how URLs are joined.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "test_support.h"
#include "upload/request_handler.h"

namespace tally::upload {
namespace {

using namespace std::chrono_literals;
using testing::ClosedPort;
using testing::ScriptedServer;

// A policy that records the waits instead of spending them.
RetryPolicy recordingPolicy(std::vector<std::chrono::nanoseconds>& waits) {
  RetryPolicy p;
  // The lambda holds the vector by reference, so the vector must outlive every handler built from
  // this policy.
  p.sleep = [&waits](std::chrono::nanoseconds d) { waits.push_back(d); };
  return p;
}

// The default path has no leading slash; the handler's URL join supplies the one the server sees.
RequestData chunkData(std::string payload, std::string path = "di/v1/orgs/42/upload") {
  RequestData d;
  d.Payload = std::move(payload);
  d.UrlPath = std::move(path);
  d.Headers["Tus-Resumable"] = "1.0.0";
  return d;
}

// A 201 answer carrying every header the mapping reads, with the offset given as text.
void created(httplib::Response& res, const std::string& offset = "5") {
  res.status = 201;
  res.set_header("Upload-Offset", offset);
  res.set_header("Location", "/di/v1/orgs/42/upload/abc");
  res.set_header("Tus-Resumable", "1.0.0");
  res.set_header("Session_UID", "s-1");
}

TEST(RetryPolicyTest, BackoffDoublesFromHalfASecondUpToTheCap) {
  RetryPolicy p;
  // Half a second doubled per attempt: k=4 gives 8s, and k=5 would give 16s but is held at 10s.
  const std::chrono::nanoseconds want[] = {500ms, 1s, 2s, 4s, 8s, 10s, 10s};
  for (int k = 0; k < 7; ++k) EXPECT_EQ(p.Backoff(k), want[k]) << "attempt " << k;
}

TEST(RequestHandlerTest, PostSendsHeadersAndBodyAndMapsTheAnswer) {
  ScriptedServer server([](int, const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    // Lower-case names on the wire: header names are matched without regard to case.
    res.set_header("upload-offset", "5");
    res.set_header("location", "http://x/di/v1/orgs/42/upload/abc");
    res.set_header("tus-resumable", "1.0.0");
    res.set_header("session_uid", "s-9");
    res.set_header("Upload-Expires", "Wed, 25 Jun 2025 12:00:00 GMT");
    res.set_content("ignored", "text/plain");
  });
  std::vector<std::chrono::nanoseconds> waits;
  // The base ends in a slash and the path starts without one, yet the server still sees a single
  // slash before di.
  RequestHandler handler(server.Url() + "/", RetryClient(recordingPolicy(waits)));
  RequestData data = chunkData("hello");
  data.Headers["content-type"] = "application/x-custom";  // a later pair replaces an earlier one
  auto r = handler.DoPost(data, "Bearer tok");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->UploadOffset, 5);
  EXPECT_EQ(r->Location, "http://x/di/v1/orgs/42/upload/abc");
  EXPECT_EQ(r->TusResumable, "1.0.0");
  EXPECT_EQ(r->SessionUID, "s-9");
  EXPECT_EQ(r->UploadExpires.value_or(""), "Wed, 25 Jun 2025 12:00:00 GMT");

  auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/di/v1/orgs/42/upload");
  EXPECT_EQ(seen[0].body, "hello");
  auto header = [&](const char* name) {
    auto it = seen[0].headers.find(name);
    return it == seen[0].headers.end() ? std::string("<missing>") : it->second;
  };
  EXPECT_EQ(header("Authorization"), "Bearer tok");
  EXPECT_EQ(header("Content-Type"), "application/x-custom");
  EXPECT_EQ(header("Tus-Resumable"), "1.0.0");
  // A 201 is accepted on the first attempt, so no wait is recorded.
  EXPECT_TRUE(waits.empty());
}

TEST(RequestHandlerTest, BaseUrlWithOrWithoutTrailingSlashJoinsTheSame) {
  for (const char* base : {"https://api.example.test", "https://api.example.test/"}) {
    RequestHandler h(base, RetryClient());
    EXPECT_EQ(h.JoinUrl("di/v1/orgs/1/upload"), "https://api.example.test/di/v1/orgs/1/upload");
  }
  RequestHandler prefixed("https://api.example.test/base/", RetryClient());
  EXPECT_EQ(prefixed.JoinUrl("x"), "https://api.example.test/base/x");
}

TEST(RequestHandlerTest, PatchMapsOffsetAndDropsAnEmptyExpiry) {
  ScriptedServer server([](int, const httplib::Request&, httplib::Response& res) {
    res.status = 204;
    res.set_header("Upload-Offset", "10");
    res.set_header("Upload-Expires", "");
    res.set_header("Tus-Resumable", "1.0.0");
  });
  RequestHandler handler(server.Url(), RetryClient());
  auto r = handler.DoPatch(chunkData("abcde", "di/v1/orgs/42/upload/abc"), "Bearer tok");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->UploadOffset, 10);
  EXPECT_FALSE(r->UploadExpires.has_value());
  auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PATCH");
  EXPECT_EQ(seen[0].path, "/di/v1/orgs/42/upload/abc");
}

TEST(RequestHandlerTest, ServerErrorsAreRetriedWithTheWholeBodyUntilTheyStop) {
  ScriptedServer server([](int n, const httplib::Request&, httplib::Response& res) {
    // Requests 0 to 2 get 503 and request 3 succeeds. That makes four requests and three waits of
    // 500ms, 1s and 2s, and each retry resends the full payload.
    if (n < 3) {
      res.status = 503;
      res.set_content(std::string(100000, 'x'), "text/plain");  // drained, not kept
      return;
    }
    created(res);
  });
  std::vector<std::chrono::nanoseconds> waits;
  RequestHandler handler(server.Url(), RetryClient(recordingPolicy(waits)));
  auto r = handler.DoPost(chunkData("payload"), "Bearer tok");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{500ms, 1s, 2s}));
  auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& s : seen) EXPECT_EQ(s.body, "payload");
}

TEST(RequestHandlerTest, GivesUpAfterFiveAttempts) {
  ScriptedServer server([](int, const httplib::Request&, httplib::Response& res) {
    res.status = 503;
  });
  std::vector<std::chrono::nanoseconds> waits;
  RequestHandler handler(server.Url(), RetryClient(recordingPolicy(waits)));
  auto r = handler.DoPost(chunkData("p"), "Bearer tok");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "POST " + server.Url() + "/di/v1/orgs/42/upload giving up after 5 attempts");
  // Five attempts have only four gaps between them, so the last backoff taken is 4s and the 8s one
  // is never spent.
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{500ms, 1s, 2s, 4s}));
  EXPECT_EQ(server.Seen().size(), 5u);
}

TEST(RequestHandlerTest, NoResponseIsRetriedToo) {
  std::vector<std::chrono::nanoseconds> waits;
  // ClosedPort releases the socket it bound, so the connection is refused. That failure is retried
  // like a 503 and ends in the same giving-up message.
  const std::string base = "http://127.0.0.1:" + std::to_string(ClosedPort());
  RequestHandler handler(base, RetryClient(recordingPolicy(waits)));
  auto r = handler.DoPatch(chunkData("p", "di/v1/orgs/42/upload/abc"), "Bearer tok");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "PATCH " + base + "/di/v1/orgs/42/upload/abc giving up after 5 attempts");
  EXPECT_EQ(waits.size(), 4u);
}

TEST(RequestHandlerTest, UnexpectedStatusesAreRequestErrorsWithoutRetry) {
  struct Case {
    int status;
    bool post;
    std::string text;
  };
  // None of these statuses is retried, and each fails after one request. POST refuses 200, PATCH
  // refuses 201, and 501 is not treated like 503. Because 299 has no standard reason phrase, the
  // Status text is empty.
  const Case cases[] = {
      {404, true, "Request failed. Status: Not Found, Status code: 404, error: <nil>"},
      {501, true, "Request failed. Status: Not Implemented, Status code: 501, error: <nil>"},
      {200, true, "Request failed. Status: OK, Status code: 200, error: <nil>"},
      {201, false, "Request failed. Status: Created, Status code: 201, error: <nil>"},
      {409, false, "Request failed. Status: Conflict, Status code: 409, error: <nil>"},
      {299, true, "Request failed. Status: , Status code: 299, error: <nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The responder captures the case by reference. That holds because the server is destroyed at
    // the end of each iteration, before c changes.
    ScriptedServer server([&](int, const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_header("Upload-Offset", "1");
    });
    std::vector<std::chrono::nanoseconds> waits;
    RequestHandler handler(server.Url(), RetryClient(recordingPolicy(waits)));
    Error err = c.post ? handler.DoPost(chunkData("p"), "t").error()
                       : handler.DoPatch(chunkData("p", "di/v1/orgs/42/upload/a"), "t").error();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.text);
    ASSERT_TRUE(err.Is(ErrorKind::Request));
    ASSERT_NE(err.Detail<RequestErrorDetail>(), nullptr);
    EXPECT_EQ(err.Detail<RequestErrorDetail>()->StatusCode, c.status);
    // The detail carries no wrapped cause, which the message prints as <nil>.
    EXPECT_FALSE(err.Detail<RequestErrorDetail>()->Reason());
    EXPECT_EQ(server.Seen().size(), 1u);
    EXPECT_TRUE(waits.empty());
  }
}

TEST(RequestHandlerTest, MissingOrMalformedOffsetFailsTheRequest) {
  // An empty string means the header is left out entirely. 12x has trailing junk, and the 20-digit
  // value overflows a signed 64-bit offset.
  for (const char* offset : {"", "12x", "99999999999999999999"}) {
    SCOPED_TRACE(offset);
    ScriptedServer server([&](int, const httplib::Request&, httplib::Response& res) {
      res.status = 201;
      if (*offset) res.set_header("Upload-Offset", offset);
      res.set_header("Location", "/u/abc");
    });
    RequestHandler handler(server.Url(), RetryClient());
    auto r = handler.DoPost(chunkData("p"), "t");
    ASSERT_FALSE(r.ok());
    // The error quotes the raw header text, so an absent header shows as empty quotes.
    EXPECT_NE(r.error().Message().find("Upload-Offset \"" + std::string(offset) + "\""),
              std::string::npos)
        << r.error().Message();
  }
}

TEST(RequestHandlerTest, MalformedUrlFailsAtOnce) {
  std::vector<std::chrono::nanoseconds> waits;
  // A URL that cannot be used fails before any attempt, so no backoff is taken and the message is
  // not the giving-up one. The waits vector is shared by both bases.
  for (const char* base : {"ht tp://bad url", "ftp://127.0.0.1"}) {
    RequestHandler handler(base, RetryClient(recordingPolicy(waits)));
    auto r = handler.DoPost(chunkData("p"), "t");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().find("giving up"), std::string::npos) << r.error().Message();
  }
  EXPECT_TRUE(waits.empty());
}

TEST(ParseOffsetTest, DecimalSignedSixtyFourBit) {
  EXPECT_EQ(*ParseOffset("0"), 0);
  EXPECT_EQ(*ParseOffset("+12"), 12);
  EXPECT_EQ(*ParseOffset("-3"), -3);
  EXPECT_EQ(*ParseOffset("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(*ParseOffset("-9223372036854775808"), INT64_MIN);
  // Signs are accepted, but whitespace, a bare sign, hex notation and one past INT64_MAX are
  // rejected.
  for (const char* bad : {"", "-", " 1", "1 ", "0x10", "9223372036854775808"}) {
    EXPECT_FALSE(ParseOffset(bad).ok()) << bad;
  }
}

// The one test that spends the real waits: 0.5 + 1 + 2 seconds before the answer.
TEST(RequestHandlerTest, RealBackoffWaitsBetweenAttempts) {
  ScriptedServer server([](int n, const httplib::Request&, httplib::Response& res) {
    if (n < 3) {
      res.status = 503;
      return;
    }
    created(res);
  });
  RequestHandler handler(server.Url(), RetryClient());
  const auto start = std::chrono::steady_clock::now();
  auto r = handler.DoPost(chunkData("p"), "t");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // This is a lower bound only: 500ms + 1s + 2s = 3.5s of real sleeping before the fourth request
  // succeeds.
  EXPECT_GE(elapsed, 3500ms);
  EXPECT_EQ(server.Seen().size(), 4u);
}

}  // namespace
}  // namespace tally::upload
