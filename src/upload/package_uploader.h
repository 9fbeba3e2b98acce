// The upload command: sends a package in chunks with a resumable upload (tus
// 1.0.0 headers). A POST creates the upload and carries the first chunk; each
// further chunk is appended by a PATCH at the offset the server last reported,
// and whatever the server did not take is read and sent again.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "upload/package_reader.h"
#include "upload/request_handler.h"
#include "upload/settings.h"

namespace tally::upload {

struct UploadState {
  std::optional<std::string> fileId;  // known once the creating POST succeeded
  // The trace id: the sessionId flag until the creating POST, then whatever the
  // server sent as Session_UID (possibly nothing).
  std::string sessionId;
  std::int64_t uploadOffset = 0;
  std::int64_t fileSize = 0;
};

// Where the uploader writes and how long it waits; the defaults are the real
// command's, tests shorten the waits.
struct UploadOptions {
  std::ostream* out = nullptr;  // messages (standard output when null)
  std::ostream* err = nullptr;  // progress bar (standard error when null)
  RetryPolicy retry;
  std::chrono::milliseconds redrawInterval{200};
  // Consecutive chunks after which a server whose offset does not move is given up on.
  int maxStalledChunks = 5;
};

class PackageUploader {
 public:
  PackageUploader(std::unique_ptr<PackageReaderCloser> reader, std::unique_ptr<RequestDoer> doer,
                  const Settings& settings, const UploadOptions& options);

  // Resolves the token and sends the whole package. Every failure comes back
  // as "Unfinished upload, trace id: '<id>': <cause>".
  Error UploadPackage();

  const std::string& TraceId() const { return uploadState_.sessionId; }
  std::chrono::nanoseconds TotalUploadTime() const { return totalUploadTime_; }
  const UploadState& State() const { return uploadState_; }
  // The "Authorization" value once resolved.
  const std::optional<std::string>& IamToken() const { return iamToken_; }

  std::string getFormattedUrlPath() const;

 private:
  struct Offsets {
    std::int64_t before = 0;
    std::int64_t after = 0;
    std::int64_t expectedEnd = 0;
  };

  Error resolveIAMToken();
  Error uploadLoop(class ProgressBar& bar);
  Error uploadChunk(std::string chunk);
  Result<Offsets> uploadChunkWithOffsetsTracked(std::string chunk, std::int64_t bytesRead);
  RequestData requestData(std::string chunk) const;
  Error generateUploadError(const Error& err) const;

  std::unique_ptr<PackageReaderCloser> packageReader_;
  std::unique_ptr<RequestDoer> requestDoer_;
  UploadState uploadState_;
  std::string refreshToken_;
  std::string connectionName_;
  std::string apiVersion_;
  std::string region_;
  std::int64_t orgId_;
  std::optional<std::string> iamToken_;
  std::chrono::nanoseconds totalUploadTime_{0};
  const UploadOptions& options_;
};

// A non-empty uploadUrl as given; else the API of the region (any case; empty
// means US); any other region fails with "Unknown region '<region>'".
Result<std::string> getUploadUrl(const std::string& uploadUrl, const std::string& region);

// The token module's name for a region given in any case; "US" for anything else.
std::string tokenRegion(const std::string& region);

// The last "/"-separated segment of a Location, one trailing "/" ignored.
Result<std::string> extractIDFromPath(const std::string& location);

// The whole command without ending the process: the success line to print, or
// an error whose text is the failure message. Progress and the intermediate
// blank lines go to the option streams as the command runs.
Result<std::string> RunUpload(const Settings& settings, const UploadOptions& options);

// Prints the message and a line end on standard output and ends the process with exit code 1.
[[noreturn]] void FatalMessage(const std::string& message);

template <typename... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> format, Args&&... args) {
  FatalMessage(fmt::format(format, std::forward<Args>(args)...));
}

// The upload command's run action: reports on standard output and ends the
// process (exit code 0 after the success line, 1 after any failure).
// TALLYCTL_TOKEN_ENDPOINT, when set, replaces the regional token endpoint.
[[noreturn]] void ExecuteWithSettings(const Settings& settings);

}  // namespace tally::upload
