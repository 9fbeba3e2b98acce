/*
 * Defines the upload subcommand. Its persistent flags fill the shared upload::Settings, and its
 * run action hands those settings to upload::ExecuteWithSettings. The long help is assembled from
 * the credentials page constant and names TALLYCTL_TOKEN_ENDPOINT as the override for the token
 * endpoint. Four flags are marked required; the rest leave their settings fields as they were when
 * not given.
 */
#include "cmd/commands.h"
#include "cmd/options.h"
#include "upload/package_uploader.h"

namespace tally::cmd {

namespace {
// The platform web application's page where users create their API credentials.
constexpr const char* kApiCredentialsPageUrl = "https://app.korvaneone.com/settings/api-credentials";
}  // namespace

std::unique_ptr<Command> NewUploadCommand() {
  // The long text starts as a std::string so that the page constant can be joined between the
  // literals with operator+.
  auto upload = std::make_unique<Command>(
      "upload", "Uploads a prepared Ziduva Zeravi file to KorvaneOne",
      std::string("This will upload a prepared Ziduva Zeravi file to KorvaneOne for processing.\n"
                  "\n"
                  "Refresh token must be generated from ") +
          kApiCredentialsPageUrl +
          ".\n"
          "\n"
          "The environment variable TALLYCTL_TOKEN_ENDPOINT overrides the token endpoint (for a\n"
          "local or private platform).");
  // Every upload flag is persistent, so the kind is bound once and reused for each registration.
  const auto P = FlagKind::Persistent;
  upload->IntFlag(P, "orgId", 0, &settings.OrgId, "Organization id (required)");
  upload->TextFlag(P, "refreshToken", 0, &settings.RefreshToken,
                   "IAM Refresh token to communicate with API (required)");
  upload->TextFlag(P, "file", 0, &settings.File, "Ziduva zeravi package zip file (required)");
  // Says "(required)" but is not: an empty value picks the region's endpoint.
  upload->TextFlag(P, "uploadUrl", 0, &settings.UploadUrl, "Upload API URL (required)");
  upload->TextFlag(P, "apiVersion", 0, &settings.ApiVersion, "Upload API URL version (optional)");
  upload->TextFlag(P, "connectionName", 0, &settings.ConnectionName,
                   "User friendly name of connection (required)");
  upload->TextFlag(P, "sessionId", 0, &settings.SessionId, "SessionId for the upload (optional)");
  upload->TextFlag(P, "region", 0, &settings.Region,
                   "The region you are connecting to (either US, EU, AP or Staging. Default: US)");
  // Binds to an integer field, so a value that is not a number is refused by the parser rather
  // than by the uploader.
  upload->IntFlag(P, "uploadChunkSize", 0, &settings.UploadChunkSize,
                  "Upload chunk size in bytes (optional)");
  // Only these four are enforced at parse time; uploadUrl, apiVersion, sessionId, region and
  // uploadChunkSize may be omitted.
  for (const char* name : {"orgId", "refreshToken", "file", "connectionName"}) {
    upload->MarkRequired(name);
  }
  // The uploader reports and ends the process itself.
  upload->Run = [](Command&) -> Error { tally::upload::ExecuteWithSettings(settings); };
  return upload;
}

}  // namespace tally::cmd
