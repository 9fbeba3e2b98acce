// An HTTP client that retries transient failures with exponential back-off.
#pragma once

#include <chrono>
#include <functional>

#include "upload/http_transport.h"

namespace tally::upload {

struct RetryPolicy {
  // Attempts after the first one.
  int retryMax = 4;
  std::chrono::nanoseconds waitMin = std::chrono::milliseconds(500);
  std::chrono::nanoseconds waitMax = std::chrono::seconds(10);
  // How a wait is spent; tests swap in a recorder or a short sleep.
  std::function<void(std::chrono::nanoseconds)> sleep;
  TransportOptions transport;

  // Wait before attempt k+1 after attempt k (k from 0): waitMin * 2^k, capped at waitMax.
  std::chrono::nanoseconds Backoff(int attempt) const;
};

class RetryClient {
 public:
  explicit RetryClient(RetryPolicy policy = {});

  // Sends `request` until it gets an answer that is not worth retrying: any
  // status below 500, and 501. Failures without a response and other 5xx
  // answers are retried with the whole body sent again; after the last attempt
  // the error is "<method> <url> giving up after <n> attempts". A request that
  // cannot be built fails at once.
  Result<HttpResponse> Do(const HttpRequest& request) const;

  const RetryPolicy& Policy() const { return policy_; }

 private:
  RetryPolicy policy_;
};

}  // namespace tally::upload
