#include "upload/retry_client.h"

#include <thread>

namespace tally::upload {

std::chrono::nanoseconds RetryPolicy::Backoff(int attempt) const {
  auto wait = waitMin;
  for (int i = 0; i < attempt && wait < waitMax; ++i) wait *= 2;
  return std::min(wait, waitMax);
}

RetryClient::RetryClient(RetryPolicy policy) : policy_(std::move(policy)) {
  if (!policy_.sleep) {
    policy_.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  }
  // Only the start of a retried answer's body is of any use, and none of it is kept.
  policy_.transport.bodyLimit = std::min<std::size_t>(policy_.transport.bodyLimit, 4096);
}

namespace {
bool shouldRetry(const Result<HttpResponse>& r) {
  if (!r.ok()) return true;  // no response at all
  long status = r->status;
  return status == 0 || (status >= 500 && status != 501);
}
}  // namespace

Result<HttpResponse> RetryClient::Do(const HttpRequest& request) const {
  const int attempts = policy_.retryMax + 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    Result<HttpResponse> r = SendOnce(request, policy_.transport);
    if (!r.ok() && IsBuildError(r.error())) return r;
    if (!shouldRetry(r)) return r;
    if (attempt + 1 < attempts) policy_.sleep(policy_.Backoff(attempt));
  }
  return Errorf("{} {} giving up after {} attempts", request.method, request.url, attempts);
}

}  // namespace tally::upload
