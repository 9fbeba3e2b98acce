/*
 * Tests how an access token is obtained from a refresh token: choosing the token endpoint by
 * region, form-encoding the exchange body, sending it to a fake platform server, decoding the JSON
 * answer, and keeping the refresh token out of error text. Each exchange test starts the server
 * and points the module's global endpoint override at it through OverrideGuard. It then calls
 * ResolveAccessToken and checks the returned token, the error message or the request the server
 * recorded.
 */
#include <gtest/gtest.h>

#include "platform_server.h"
#include "test_support.h"
#include "upload/access_token.h"
#include "upload/endpoints.h"
#include "upload/secrets.h"

namespace tally::upload {
namespace {

using testing::ClosedPort;

// Points the token module at a test endpoint for one test.
class OverrideGuard {
 public:
  // The guard sets the global override on construction and clears it on destruction, so the
  // override is confined to its scope. Because the state is global, tests that use the guard must
  // not run concurrently.
  explicit OverrideGuard(std::string url) { OverrideEndpoint = std::move(url); }
  ~OverrideGuard() { OverrideEndpoint.clear(); }
};

TEST(TokenEndpointTest, RegionsAreMatchedExactly) {
  EXPECT_EQ(*token_detail::getEndpoint("US"), USTokenEndpoint);
  EXPECT_EQ(*token_detail::getEndpoint("EU"), EUTokenEndpoint);
  EXPECT_EQ(*token_detail::getEndpoint("AP"), APTokenEndpoint);
  EXPECT_EQ(*token_detail::getEndpoint("Staging"), StagingTokenEndpoint);
  // Region names are case-sensitive, so lower-case and unknown names fail with the region quoted
  // back.
  for (const char* region : {"us", "staging", "", "xx"}) {
    auto r = token_detail::getEndpoint(region);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "region '" + std::string(region) + "' not supported");
  }
  OverrideGuard guard("http://127.0.0.1:1/oidc/token");
  // While an override is set it wins for every region, even names that otherwise fail.
  for (const char* region : {"US", "us", "xx"}) {
    EXPECT_EQ(*token_detail::getEndpoint(region), "http://127.0.0.1:1/oidc/token");
  }
}

TEST(TokenFormTest, SortedKeysAndQueryEscaping) {
  // Keys come out sorted whatever the input order. A space becomes +, reserved characters are
  // percent-escaped, é is escaped as its two UTF-8 bytes, and ~ is kept.
  EXPECT_EQ(token_detail::encodeForm(
                {{"refresh_token", "a b&c=d/é~"}, {"grant_type", "refresh_token"}}),
            "grant_type=refresh_token&refresh_token=a+b%26c%3Dd%2F%C3%A9~");
}

TEST(TokenExchangeTest, OddRefreshTokenReachesTheEndpointUnchanged) {
  const std::string refresh = "r&t= with+plus%/ü";
  platform::Config config;
  config.refreshToken = refresh;
  config.accessToken = "acc-123";
  platform::Server server(config);
  // Start's result must be positive before the token URL is used.
  ASSERT_GT(server.Start(), 0);
  OverrideGuard guard(server.TokenUrl());

  auto token = ResolveAccessToken(refresh, "EU");
  ASSERT_TRUE(token.ok()) << token.error().Message();
  EXPECT_EQ(token->AccessToken, "acc-123");
  EXPECT_EQ(token->TokenType, "Bearer");
  EXPECT_EQ(token->ExpiresIn, 3600);

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/oidc/token");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  // The body must match the escaped form exactly, which shows that the token's &, =, + and %
  // survive the round trip.
  EXPECT_EQ(seen[0].body, "grant_type=refresh_token&refresh_token=" + QueryEscape(refresh));
}

TEST(TokenExchangeTest, FailuresCarryTheirMessagesAndNeverTheToken) {
  const std::string refresh = "secret-refresh-42";
  struct Case {
    int status;
    std::string body;
    std::string want;  // the whole message
  };
  // Non-200 answers put the response body into the message. 200 answers that fail to decode report
  // the decoder's reason instead.
  const Case cases[] = {
      {401, R"({"error":"invalid_grant"})",
       R"(Failed to resolve an Access Token: {"error":"invalid_grant"})"},
      // An endpoint that echoes what it was sent must not leak the token through us.
      {400, "bad refresh_token=secret-refresh-42 / secret-refresh-42",
       "Failed to resolve an Access Token: bad refresh_token=[redacted] / [redacted]"},
      {200, R"({"access_token":"a","expires_in":"3600"})",
       "Unable to Unmarshall post response: cannot read string as expires_in: expected an "
       "integer"},
      {200, R"({"access_token":"half-a-tok)",
       "Unable to Unmarshall post response: invalid JSON at byte 28"},
      {200, " ", "Unable to Unmarshall post response: unexpected end of JSON input"},
      {200, "[1]", "Unable to Unmarshall post response: cannot read array as a token object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    platform::Config config;
    config.faults.tokenStatus = c.status;
    config.faults.tokenBody = c.body;
    platform::Server server(config);
    ASSERT_GT(server.Start(), 0);
    OverrideGuard guard(server.TokenUrl());
    auto token = ResolveAccessToken(refresh, "US");
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().Message(), c.want);
  }
}

TEST(TokenExchangeTest, NoResponseAndBadUrl) {
  {
    // A refused connection and an unparsable URL fail at different steps, each with its own
    // message prefix.
    OverrideGuard guard("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/oidc/token");
    auto token = ResolveAccessToken("tok", "US");
    ASSERT_FALSE(token.ok());
    // rfind from position 0 tests only whether the message starts with the prefix.
    EXPECT_EQ(token.error().Message().rfind("failed to invoke IAM endpoint: ", 0), 0u)
        << token.error().Message();
  }
  {
    OverrideGuard guard("not a url");
    auto token = ResolveAccessToken("tok", "US");
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().Message().rfind("failed to create IAM Token request: ", 0), 0u)
        << token.error().Message();
  }
}

TEST(TokenDecodeTest, KeyMatching) {
  struct Case {
    std::string body;
    std::string access;
    std::int64_t expires;
    std::string type;
  };
  // Keys are matched exactly first, then without regard to case. Unknown keys and nested values
  // are skipped, and null values or a null document leave the defaults.
  const Case cases[] = {
      {R"({"access_token":"a","expires_in":5,"refresh_token":"r","token_type":"Bearer"})", "a", 5,
       "Bearer"},
      {R"({"ACCESS_TOKEN":"folded","Token_Type":"bearer"})", "folded", 0, "bearer"},
      // The exact key wins over a folded one, wherever it stands.
      {R"({"access_token":"exact","Access_Token":"folded"})", "exact", 0, ""},
      {R"({"Access_Token":"folded","access_token":"exact"})", "exact", 0, ""},
      {R"({"access_token":"a","scope":"x","extra":{"n":[1,2]}})", "a", 0, ""},
      {R"({"access_token":null,"expires_in":null})", "", 0, ""},
      {"null", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto token = token_detail::decodeToken(c.body);
    ASSERT_TRUE(token.ok()) << token.error().Message();
    EXPECT_EQ(token->AccessToken, c.access);
    EXPECT_EQ(token->ExpiresIn, c.expires);
    EXPECT_EQ(token->TokenType, c.type);
  }
  // Wrong value types, a fractional or out-of-range expires_in, a non-object document and
  // truncated JSON are all rejected.
  for (const char* bad : {R"({"access_token":5})", R"({"expires_in":1.5})", R"({"token_type":[]})",
                          R"({"expires_in":18446744073709551615})", "\"text\"", "{"}) {
    EXPECT_FALSE(token_detail::decodeToken(bad).ok()) << bad;
  }
}

TEST(RedactTest, RawAndFormEncodedSecretsAreHidden) {
  // Each secret is hidden both as given and in its form-encoded spelling a+b%26c.
  EXPECT_EQ(Redact("x a b&c y a+b%26c z", {"a b&c"}), "x [redacted] y [redacted] z");
  // An empty secret and one that does not occur both leave the text unchanged.
  EXPECT_EQ(Redact("nothing here", {"", "zz"}), "nothing here");
}

}  // namespace
}  // namespace tally::upload
