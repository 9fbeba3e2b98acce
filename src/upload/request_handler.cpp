/*
 * Sends the resumable upload's POST and PATCH and reads their answers. doRequest builds the HTTP
 * request from RequestData and sends it through the retry client. Any status other than the one
 * the caller expects becomes a RequestError. DoPost and DoPatch then parse Upload-Offset with
 * ParseOffset and copy the tus headers into their result structs.
 */
#include "upload/request_handler.h"

#include <charconv>
#include <memory>

namespace tally::upload {

// The status code travels in a RequestErrorDetail under ErrorKind::Request. Its cause is left
// default.
Error RequestError(int statusCode) {
  auto detail = std::make_shared<RequestErrorDetail>();
  detail->StatusCode = statusCode;
  return Error::Make(fmt::format("Request failed. Status: {}, Status code: {}, error: {}",
                                 StatusText(statusCode), statusCode, detail->cause),
                     ErrorKind::Request, detail);
}

// The sign is stripped first and the digits are parsed as unsigned. This allows a magnitude of
// 2^63 for negative values: "-9223372036854775808" parses to INT64_MIN, but "9223372036854775808"
// is out of range. An empty or sign-only text, and trailing junk such as "12a", fail as invalid
// syntax.
Result<std::int64_t> ParseOffset(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto syntax = [&] { return Errorf("parsing Upload-Offset \"{}\": invalid syntax", text); };
  if (digits.empty()) return syntax();
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // When from_chars finds no digits, such as the second '-' in "--5", it leaves `end` at the
  // start. That case fails here, before the range check.
  if (end != digits.data() + digits.size()) return syntax();
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return Errorf("parsing Upload-Offset \"{}\": value out of range", text);
  }
  if (ec != std::errc()) return syntax();
  // The negation is done in unsigned arithmetic and converted back. For example, magnitude 5 gives
  // -5, and 2^63 gives INT64_MIN without signed overflow.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::string RequestHandler::JoinUrl(const std::string& urlPath) const {
  std::string url = BaseUrl;
  if (!url.empty() && url.back() == '/') url.pop_back();
  url += '/';
  url += urlPath;
  return url;
}

Result<HttpResponse> RequestHandler::doRequest(const std::string& method, const RequestData& data,
                                               const std::string& authorization,
                                               long expectedStatus) {
  HttpRequest req;
  req.method = method;
  req.url = JoinUrl(data.UrlPath);
  // The body points into `data`, which outlives the request because Do is called before this
  // function returns.
  req.body = data.Payload ? &*data.Payload : nullptr;
  req.headers["Authorization"] = authorization;
  req.headers["Content-Type"] = "application/octet-stream";
  // Applied after the fixed headers, so an entry in data.Headers under the same key replaces
  // Authorization or Content-Type.
  for (const auto& [name, value] : data.Headers) req.headers[name] = value;

  auto resp = requestRetryClient_.Do(req);
  // Transport failures, and the retry client's "giving up" error, pass through unchanged.
  if (!resp.ok()) return resp.error();
  // The match is exact: for example, a 200 answer to the POST still fails.
  if (resp->status != expectedStatus) return RequestError(static_cast<int>(resp->status));
  return resp;
}

Result<PostResult> RequestHandler::DoPost(const RequestData& data,
                                          const std::string& authorization) {
  auto resp = doRequest("POST", data, authorization, 201);
  if (!resp.ok()) return resp.error();
  // An empty Upload-Offset value fails as invalid syntax, so an answer without an offset is an
  // error.
  auto offset = ParseOffset(resp->Header("Upload-Offset"));
  if (!offset.ok()) return offset.error();
  PostResult r;
  r.UploadOffset = *offset;
  // An empty Upload-Expires leaves the optional unset.
  if (auto e = resp->Header("Upload-Expires"); !e.empty()) r.UploadExpires = e;
  r.TusResumable = resp->Header("Tus-Resumable");
  r.Location = resp->Header("Location");
  // Copied as is, so it may be empty.
  r.SessionUID = resp->Header("Session_UID");
  return r;
}

Result<PatchResult> RequestHandler::DoPatch(const RequestData& data,
                                            const std::string& authorization) {
  auto resp = doRequest("PATCH", data, authorization, 204);
  if (!resp.ok()) return resp.error();
  auto offset = ParseOffset(resp->Header("Upload-Offset"));
  if (!offset.ok()) return offset.error();
  PatchResult r;
  r.UploadOffset = *offset;
  if (auto e = resp->Header("Upload-Expires"); !e.empty()) r.UploadExpires = e;
  r.TusResumable = resp->Header("Tus-Resumable");
  return r;
}

}  // namespace tally::upload
