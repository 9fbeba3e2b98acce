// The two requests of the resumable upload: the creating POST (answered 201)
// and the appending PATCH (answered 204).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/result.h"
#include "upload/retry_client.h"

namespace tally::upload {

struct RequestData {
  std::string Method;  // unused: DoPost and DoPatch fix the method
  HeaderMap Headers;
  std::optional<std::string> Payload;
  // Below the base URL, without a leading "/".
  std::string UrlPath;
};

struct PostResult {
  std::string TusResumable;
  std::int64_t UploadOffset = 0;
  std::optional<std::string> UploadExpires;  // absent when missing or empty
  std::string Location;
  std::string SessionUID;
};

struct PatchResult {
  std::string TusResumable;
  std::int64_t UploadOffset = 0;
  std::optional<std::string> UploadExpires;
};

// What the uploader depends on. `authorization` is the whole "Authorization" value.
class RequestDoer {
 public:
  virtual ~RequestDoer() = default;
  virtual Result<PatchResult> DoPatch(const RequestData& data,
                                      const std::string& authorization) = 0;
  virtual Result<PostResult> DoPost(const RequestData& data,
                                    const std::string& authorization) = 0;
};

// An answer with a status other than the one the request must get. The error
// text is "Request failed. Status: <reason>, Status code: <code>, error: <nil>".
struct RequestErrorDetail final : ErrorDetail {
  int StatusCode = 0;
  Error cause;  // never set for the errors built here
  Error Reason() const { return cause; }
};

Error RequestError(int statusCode);

class RequestHandler final : public RequestDoer {
 public:
  RequestHandler(std::string baseUrl, RetryClient client)
      : BaseUrl(std::move(baseUrl)), requestRetryClient_(std::move(client)) {}

  Result<PatchResult> DoPatch(const RequestData& data, const std::string& authorization) override;
  Result<PostResult> DoPost(const RequestData& data, const std::string& authorization) override;

  // BaseUrl without one trailing "/", then "/", then the path.
  std::string JoinUrl(const std::string& urlPath) const;

  std::string BaseUrl;

 private:
  Result<HttpResponse> doRequest(const std::string& method, const RequestData& data,
                                 const std::string& authorization, long expectedStatus);
  RetryClient requestRetryClient_;
};

// Base-10 signed 64-bit integer, as a header carries it.
Result<std::int64_t> ParseOffset(const std::string& text);

}  // namespace tally::upload
