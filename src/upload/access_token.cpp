/*
 * Exchanges a refresh token for an IAM access token: picks the token endpoint for a region unless
 * OverrideEndpoint is set, posts a form-encoded refresh_token grant once with the shared
 * HttpClient options, and decodes the JSON answer. Decoding reads four members, matching names
 * without regard to case, and leaves missing or null members at their defaults. The answer text,
 * and any decoding error, has the refresh token redacted before it goes into an error.
 */
#include "upload/access_token.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "upload/endpoints.h"
#include "upload/secrets.h"

namespace tally::upload {

// When not empty, used for every region in place of the built-in endpoints.
std::string OverrideEndpoint;

TransportOptions HttpClient = [] {
  TransportOptions t;
  // Idle connections are kept for 30 seconds and reused rather than opened anew for each request.
  t.keepAlive = std::chrono::seconds(30);
  t.freshConnection = false;
  return t;
}();

namespace token_detail {

Result<std::string> getEndpoint(const std::string& region) {
  if (!OverrideEndpoint.empty()) return OverrideEndpoint;
  // Region names compare exactly, including case.
  if (region == USRegion) return std::string(USTokenEndpoint);
  if (region == EURegion) return std::string(EUTokenEndpoint);
  if (region == APRegion) return std::string(APTokenEndpoint);
  if (region == StagingRegion) return std::string(StagingTokenEndpoint);
  return Errorf("region '{}' not supported", region);
}

std::string encodeForm(const std::map<std::string, std::string>& fields) {
  std::string out;
  // std::map iterates in key order, so the body is always
  // "grant_type=refresh_token&refresh_token=" followed by the escaped token.
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    out += QueryEscape(key);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

namespace {

using Json = nlohmann::ordered_json;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !CaseInsensitiveLess()(a, b) && !CaseInsensitiveLess()(b, a);
}

// The member for `key`: the exact key when present, else the last member whose
// name matches without regard to case (later members override earlier ones, as
// a decoder filling fields in document order would).
const Json* member(const Json& object, std::string_view key) {
  const Json* folded = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // An exact name wins at once, wherever it sits; otherwise a later case-insensitive match
    // replaces an earlier one.
    if (it.key() == key) return &it.value();
    if (equalFold(it.key(), key)) folded = &it.value();
  }
  return folded;
}

std::string_view typeName(const Json& v) {
  if (v.is_number_integer()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error readText(const Json& object, std::string_view key, std::string& out) {
  const Json* v = member(object, key);
  // Missing or null leaves out as it was, so absent members keep the token's default values.
  if (!v || v->is_null()) return Error();
  if (!v->is_string()) return Errorf("cannot read {} as {}: expected a string", typeName(*v), key);
  out = v->get<std::string>();
  return Error();
}

Error readInt(const Json& object, std::string_view key, std::int64_t& out) {
  const Json* v = member(object, key);
  if (!v || v->is_null()) return Error();
  if (v->is_number_integer()) {
    // Integers above INT64_MAX are held as unsigned and refused; floats such as 3600.0 fail as
    // non-integers.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX) {
      return Errorf("cannot read {}: value out of range", key);
    }
    out = v->get<std::int64_t>();
    return Error();
  }
  return Errorf("cannot read {} as {}: expected an integer", typeName(*v), key);
}

}  // namespace

Result<IAMToken> decodeToken(const std::string& body) {
  Json doc;
  try {
    doc = Json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own message quotes the text around the fault, which may be
    // part of a token: report only where it went wrong.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
      return MakeError("unexpected end of JSON input");
    }
    return Errorf("invalid JSON at byte {}", e.byte);
  }
  IAMToken token;
  // A JSON null body decodes to an empty token without error.
  if (doc.is_null()) return token;
  if (!doc.is_object()) return Errorf("cannot read {} as a token object", typeName(doc));
  TALLY_TRY(readText(doc, "access_token", token.AccessToken));
  TALLY_TRY(readInt(doc, "expires_in", token.ExpiresIn));
  TALLY_TRY(readText(doc, "refresh_token", token.RefreshToken));
  TALLY_TRY(readText(doc, "token_type", token.TokenType));
  return token;
}

}  // namespace token_detail

Result<IAMToken> ResolveAccessToken(const std::string& refreshToken, const std::string& region) {
  auto endpoint = token_detail::getEndpoint(region);
  if (!endpoint.ok()) return endpoint.error();

  const std::string body = token_detail::encodeForm(
      {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}});
  HttpRequest req;
  req.method = "POST";
  req.url = *endpoint;
  req.headers["Content-Type"] = "application/x-www-form-urlencoded";
  // The request points at body, a local of this function, which stays alive through SendOnce.
  req.body = &body;

  auto resp = SendOnce(req, HttpClient);
  if (!resp.ok()) {
    // Tells a request that could not be built apart from one that failed when sent.
    const char* context = IsBuildError(resp.error()) ? "failed to create IAM Token request"
                                                     : "failed to invoke IAM endpoint";
    return Wrap(resp.error(), context);
  }
  // An endpoint may echo what it was sent; whatever it says must not carry the
  // refresh token any further.
  const std::string answer = Redact(resp->body, {refreshToken});
  if (resp->status != 200) return Errorf("Failed to resolve an Access Token: {}", answer);
  // Decoded from the raw body; only the error text is redacted afterwards.
  auto token = token_detail::decodeToken(resp->body);
  if (!token.ok()) {
    return Wrap(MakeError(Redact(token.error().Message(), {refreshToken})),
                "Unable to Unmarshall post response");
  }
  return token;
}

}  // namespace tally::upload
