// Exchanges the user's refresh token for an access token (OAuth 2.0
// refresh-token grant) at the token endpoint of a region.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/result.h"
#include "upload/http_transport.h"

namespace tally::upload {

struct IAMToken {
  std::string AccessToken;
  std::int64_t ExpiresIn = 0;
  std::string RefreshToken;
  std::string TokenType;
};

// When non-empty, used instead of the regional token endpoint for every region.
// No flag sets it; the upload command fills it from TALLYCTL_TOKEN_ENDPOINT.
extern std::string OverrideEndpoint;

// Transport of the exchange: one attempt, no overall time-out.
extern TransportOptions HttpClient;

Result<IAMToken> ResolveAccessToken(const std::string& refreshToken, const std::string& region);

namespace token_detail {
// The override when set, else the endpoint of the region named exactly
// "US", "EU", "AP" or "Staging"; otherwise "region '<region>' not supported".
Result<std::string> getEndpoint(const std::string& region);
// application/x-www-form-urlencoded: keys sorted, "&"-joined, blank as "+".
std::string encodeForm(const std::map<std::string, std::string>& fields);
// Decodes the endpoint's JSON answer: exact key preferred, else a
// case-insensitive match; unknown keys ignored; wrong types fail.
Result<IAMToken> decodeToken(const std::string& body);
}  // namespace token_detail

}  // namespace tally::upload
