/*
 * Sends one HTTP request through a libcurl easy handle and hands back its status, headers and a
 * size-capped body. The URL is parsed first, so a malformed URL, a scheme other than http or
 * https, or plain http to a non-loopback host fails as a build error before anything is sent.
 * Headers, body and options are then set on the handle, and two callbacks fill an `Exchange` while
 * `curl_easy_perform` runs. `IsBuildError` tells those build errors apart from transport failures
 * by the detail type that only `buildError` attaches.
 */
#include "upload/http_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace tally::upload {
namespace {

// Empty tag type: its presence in an error's detail is all that `IsBuildError` checks.
struct BuildErrorDetail final : ErrorDetail {};

Error buildError(std::string message) {
  return Error::Make(std::move(message), ErrorKind::Generic,
                     std::make_shared<BuildErrorDetail>());
}

// libcurl's global setup must happen once per process before any handle is created; `call_once`
// keeps concurrent first calls from running it twice.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Header lines arrive with their CRLF, so the end also drops '\r' and '\n'; the front only drops
// blanks, e.g. "  gzip\r\n" becomes "gzip".
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// Per-transfer state reached by both callbacks through their user pointer; it lives on
// `SendOnce`'s stack for the whole `curl_easy_perform` call.
struct Exchange {
  HttpResponse response;
  std::size_t bodyLimit = 0;
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  // Bytes still allowed; the `min` keeps the subtraction from wrapping once the body is full, e.g.
  // a limit of 10 with 10 bytes stored gives 0 rather than a huge value.
  std::size_t room = ex->bodyLimit - std::min(ex->bodyLimit, ex->response.body.size());
  ex->response.body.append(data, std::min(len, room));
  return len;  // what does not fit is still consumed, so the transfer completes
}

// Called once per raw header line, the status line and the closing blank line included; returning
// anything other than `len` would make libcurl abort the transfer.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after an interim 1xx answer): only the final block counts.
    ex->response.headers.clear();
    return len;
  }
  auto colon = line.find(':');
  // The blank line that ends each header block has no colon and is skipped here.
  if (colon == std::string_view::npos) return len;
  std::string name = trim(line.substr(0, colon));
  if (name.empty()) return len;
  // `emplace` leaves an existing entry untouched, so a repeated name keeps its first value.
  ex->response.headers.emplace(std::move(name), trim(line.substr(colon + 1)));
  return len;
}

// Deleters that let `unique_ptr` release each libcurl object on every early return.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// localhost, 127.0.0.0/8 and ::1.
bool isLoopbackHost(std::string_view host) {
  std::string h;
  for (char ch : host) h += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (h == "localhost" || h == "[::1]" || h == "::1") return true;
  in_addr addr{};
  if (inet_pton(AF_INET, h.c_str(), &addr) == 1) {
    return (ntohl(addr.s_addr) >> 24) == 127;
  }
  return false;
}

// Parses the URL up front, so that a malformed one is reported as a request
// that cannot be built rather than as a transport failure worth retrying.
Error checkUrl(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return buildError("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    return buildError(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)));
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) {
    return buildError(fmt::format("parse \"{}\": missing scheme", url));
  }
  std::string s(scheme);
  curl_free(scheme);
  if (s != "http" && s != "https") {
    return buildError(fmt::format("unsupported protocol scheme \"{}\"", s));
  }
  if (s == "http") {
    // Every request of the upload carries a token. Plain http would put it on
    // the wire in the clear, so it is allowed only where the wire is this
    // machine (a local platform for tests and demos).
    char* host = nullptr;
    std::string h;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
      h = host;
      curl_free(host);
    }
    if (!isLoopbackHost(h)) {
      return buildError(fmt::format(
          "refusing to send credentials to {} over plain http: use https (plain http is "
          "allowed for loopback addresses only)",
          h.empty() ? std::string("an unnamed host") : h));
    }
  }
  // A default-constructed `Error` means the URL passed every check.
  return Error();
}

}  // namespace

// Byte-wise comparison after `tolower`, so "Location" and "location" are equivalent keys;
// `is_transparent` lets lookups take a `string_view` without building a `std::string`.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](unsigned char x, unsigned char y) {
                                        return std::tolower(x) < std::tolower(y);
                                      });
}

// An empty result cannot tell a missing header from one sent with an empty value.
std::string HttpResponse::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

bool IsBuildError(const Error& err) { return err.Detail<BuildErrorDetail>() != nullptr; }

Result<HttpResponse> SendOnce(const HttpRequest& request, const TransportOptions& options) {
  globalInit();
  TALLY_TRY(checkUrl(request.url));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return buildError("out of memory");
  CURL* c = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  // `curl_slist_append` returns the list head, which after the first append is the pointer already
  // held; `reset` with that same pointer would free the list, so ownership is released first. On
  // failure the old list stays owned and is freed on return.
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();  // now owned through `next`
      headers.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    if (!addHeader(value.empty() ? name + ";" : name + ": " + value)) {
      return buildError("out of memory");
    }
  }
  // Bodies are sent straight away: waiting for "100 Continue" only adds a round
  // trip (or a second of stall) to every chunk.
  if (!addHeader("Expect:")) return buildError("out of memory");

  Exchange ex;
  ex.bodyLimit = options.bodyLimit;
  // Zero-filled so that an empty buffer after a failure can be told from a message libcurl wrote;
  // it must outlive `curl_easy_perform`.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals (such as for name-lookup time-outs), which is needed when
  // requests run on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "tallyctl");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Seconds to milliseconds: the default 30 s becomes 30000.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connectTimeout.count() * 1000));
  // Zero disables libcurl's overall transfer limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 0L);
  if (options.keepAlive.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    // The same period serves as idle time before the first probe and as the interval between
    // probes.
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.keepAlive.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.keepAlive.count()));
  }
  if (options.freshConnection) {
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }
  // HTTP/2 is negotiated only over TLS; plain http stays on HTTP/1.1.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");

  // A static empty string gives a body pointer that stays valid when the request has no body.
  static const std::string kEmpty;
  const std::string& body = request.body ? *request.body : kEmpty;
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so the caller's body string must stay alive until
    // `curl_easy_perform` returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (request.method != "POST") {
      // Methods such as PATCH keep the POST body setup and only change the verb on the request
      // line.
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);

  CURLcode rc = curl_easy_perform(c);
  // Only failures without a response land here; a 4xx or 5xx answer is still returned as a
  // response with its status.
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    return Errorf("{} \"{}\": {}", request.method, request.url, detail);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.response.status);
  return std::move(ex.response);
}

// Codes not listed, such as 306 or 419, give an empty view.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace tally::upload
