// Every regional host the upload talks to, in one place.
#pragma once

#include <string_view>

namespace tally::upload {

// Region names as the user types them (compared without regard to case by the
// uploader) and as the token module expects them (exact).
inline constexpr std::string_view USRegion = "US";
inline constexpr std::string_view EURegion = "EU";
inline constexpr std::string_view APRegion = "AP";
inline constexpr std::string_view StagingRegion = "Staging";

// Base URLs of the regional upload APIs (no path).
inline constexpr std::string_view USEndpoint = "https://api.korvaneone.com";
inline constexpr std::string_view EUEndpoint = "https://api.eu.korvaneone.com";
inline constexpr std::string_view APEndpoint = "https://api.ap.korvaneone.com";
inline constexpr std::string_view StagingEndpoint = "https://api.staging.korvaneone.com";

// Token endpoints of the regional login hosts (OAuth 2.0 refresh-token grant).
inline constexpr std::string_view USTokenEndpoint = "https://login.korvaneone.com/oidc/token";
inline constexpr std::string_view EUTokenEndpoint = "https://login.eu.korvaneone.com/oidc/token";
inline constexpr std::string_view APTokenEndpoint = "https://login.ap.korvaneone.com/oidc/token";
inline constexpr std::string_view StagingTokenEndpoint =
    "https://login.staging.korvaneone.com/oidc/token";

// Where a user creates the refresh token (quoted in the upload command's help).
inline constexpr std::string_view CredentialsPageUrl =
    "https://app.korvaneone.com/settings/api-credentials";

// Environment variable that points the token exchange at another endpoint (a
// local or private platform); the regional endpoint is used when it is unset or empty.
inline constexpr std::string_view TokenEndpointEnvVar = "TALLYCTL_TOKEN_ENDPOINT";

}  // namespace tally::upload
