// One HTTP exchange over libcurl, shared by the upload requests and the token
// exchange. Proxies come from the environment (http_proxy, https_proxy,
// no_proxy), TLS peers are always verified, HTTP/2 is used when the server
// offers it, and there is no overall time-out: a large chunk on a slow line
// must be allowed to finish.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tally::upload {

struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

// Header name to value; names compare without regard to case. A name seen
// twice in a response keeps its first value.
using HeaderMap = std::map<std::string, std::string, CaseInsensitiveLess>;

struct HttpRequest {
  std::string method;
  std::string url;
  HeaderMap headers;
  // Sent as is (not copied) on every attempt; nullptr sends no body.
  const std::string* body = nullptr;
};

struct HttpResponse {
  long status = 0;
  HeaderMap headers;
  // At most `TransportOptions::bodyLimit` bytes of the body; the rest is read and dropped.
  std::string body;

  // The header's value, empty when missing.
  std::string Header(std::string_view name) const;
};

struct TransportOptions {
  std::chrono::seconds connectTimeout{30};
  // Zero leaves TCP keep-alive probes off.
  std::chrono::seconds keepAlive{30};
  // Refuse to reuse a connection: every request opens its own.
  bool freshConnection = true;
  std::size_t bodyLimit = 1 << 20;
};

// The request could not be built (a malformed URL or an unsupported scheme);
// nothing was sent and nothing is worth retrying.
struct BuildFailure {};

// Sends one request. The error is a failure without a response (connection,
// name lookup, TLS, protocol) or, kind-tagged by `IsBuildError`, a request
// that could not be built.
Result<HttpResponse> SendOnce(const HttpRequest& request, const TransportOptions& options);

// True when `err` came from a request that could not be built.
bool IsBuildError(const Error& err);

// The standard reason phrase of an HTTP status code, empty when there is none.
std::string_view StatusText(int code);

}  // namespace tally::upload
