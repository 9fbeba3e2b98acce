/*
 * Runs a local HTTP service on httplib with a token endpoint and a resumable upload API. The token
 * endpoint exchanges a form-encoded refresh token for an access token. For uploads, a POST creates
 * an upload and each PATCH appends bytes at the offset the server already holds. Every handler
 * locks one mutex in Impl, records the request, chooses a status (possibly forced by the
 * configured faults) and stores the record through answer. Start binds and runs the accept loop on
 * its own thread, while Requests, Uploads and SetFaults reach the same state from other threads
 * under that mutex.
 */
#include "platform_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>

namespace tally::platform {

// Compares names ignoring ASCII case, so Has("upload-offset") finds "Upload-Offset"; names
// differing only in case are equivalent keys, and emplace keeps the first.
bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](unsigned char x, unsigned char y) {
                                        return std::tolower(x) < std::tolower(y);
                                      });
}

namespace {

// Succeeds only when the whole text is an integer with an optional leading minus: "", "12x", "+5",
// " 5" and values overflowing int64 all fail.
bool parseInt(const std::string& text, std::int64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// -1 marks a non-hex character, which parseForm treats as a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded, strictly: a malformed escape fails.
bool parseForm(const std::string& body, std::map<std::string, std::string>& out) {
  // The <= also visits the empty segment after a trailing '&' (or an empty body); it yields an
  // empty name and is dropped.
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t amp = body.find('&', pos);
    if (amp == std::string::npos) amp = body.size();
    std::string pair = body.substr(pos, amp - pos);
    std::size_t eq = pair.find('=');
    // A pair without '=' becomes a name with an empty value, e.g. "flag" maps flag to "".
    std::string parts[2] = {pair.substr(0, eq),
                            eq == std::string::npos ? std::string() : pair.substr(eq + 1)};
    for (auto& p : parts) {
      std::string decoded;
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '+') {
          decoded += ' ';
        } else if (p[i] == '%') {
          // Two characters must follow '%': in "a%4", i is 1, size 3, so i + 2 >= 3 fails.
          if (i + 2 >= p.size()) return false;
          int hi = hexValue(p[i + 1]), lo = hexValue(p[i + 2]);
          if (hi < 0 || lo < 0) return false;
          // For "%41", hi is 4 and lo is 1, giving byte 65.
          decoded += static_cast<char>(hi * 16 + lo);
          i += 2;
        } else {
          decoded += p[i];
        }
      }
      p = decoded;
    }
    // A repeated name overwrites the earlier value.
    if (!parts[0].empty()) out[parts[0]] = parts[1];
    pos = amp + 1;
  }
  return true;
}

std::string jsonEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// Sixteen lowercase hex digits from a generator seeded once per process; its only caller, onPost,
// holds mu.
std::string newId() {
  static std::mt19937_64 rng{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

// Builds an HTTP-style date 24 hours ahead in UTC, using POSIX gmtime_r.
std::string expiresIn24h() {
  std::time_t t = std::time(nullptr) + 24 * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

struct Server::Impl {
  Config config;
  httplib::Server http;
  mutable std::mutex mu;
  // One entry per answered request, in answer order.
  std::vector<RecordedRequest> requests;
  std::map<std::string, UploadRecord> uploads;
  std::vector<std::string> order;  // upload ids in creation order
  // Numbers made-up sessions as session-1, session-2 and so on, over the server's lifetime.
  int sessionCounter = 0;

  // Only token requests pass keepBody, so upload bodies are counted but not copied.
  RecordedRequest record(const httplib::Request& req, bool keepBody) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [name, value] : req.headers) r.headers.emplace(name, value);
    r.bodySize = static_cast<std::int64_t>(req.body.size());
    if (keepBody) r.body = req.body;
    return r;
  }

  // Answers and records; callers hold `mu`.
  void answer(RecordedRequest r, httplib::Response& res, int status, const std::string& body = "",
              const std::string& type = "text/plain") {
    res.status = status;
    // With an empty body no content is set, so 201 and 204 answers carry none.
    if (!body.empty()) res.set_content(body, type.c_str());
    r.status = status;
    if (config.verbose) {
      std::fprintf(stderr, "platform-server: %s %s (%lld bytes) -> %d%s%s\n", r.method.c_str(),
                   r.path.c_str(), static_cast<long long>(r.bodySize), status,
                   res.has_header("Upload-Offset") ? " offset " : "",
                   res.has_header("Upload-Offset")
                       ? res.get_header_value("Upload-Offset").c_str()
                       : "");
    }
    requests.push_back(std::move(r));
  }

  // Counts down failUploads for each matching request: with 2 and failMethod "PATCH", POSTs pass
  // and the next two PATCHes get failStatus. The count lives in config, so SetFaults replaces it.
  bool consumeFailure(const std::string& method) {
    Faults& f = config.faults;
    if (f.failUploads <= 0) return false;
    if (!f.failMethod.empty() && f.failMethod != method) return false;
    --f.failUploads;
    return true;
  }

  // Checks shared by POST and PATCH; returns the status to refuse with, or 0.
  int checkCommon(const httplib::Request& req) {
    // The header must equal tokenType, one space, accessToken exactly, e.g. "Bearer
    // local-access-token".
    if (req.get_header_value("Authorization") != config.tokenType + " " + config.accessToken) {
      return 401;
    }
    // Checked after authorization, so a wrong token answers 401 even without this header.
    if (req.get_header_value("Tus-Resumable") != "1.0.0") return 412;
    return 0;
  }

  // Writes the first size bytes only when the upload has a file, and advances offset only after a
  // successful write, so a failed write leaves the offset unchanged.
  bool append(UploadRecord& u, const std::string& data, std::size_t size) {
    if (size == 0) return true;
    if (!u.path.empty()) {
      std::ofstream f(u.path, std::ios::binary | std::ios::app);
      f.write(data.data(), static_cast<std::streamsize>(size));
      if (!f) return false;
    }
    u.offset += static_cast<std::int64_t>(size);
    return true;
  }

  void onToken(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    RecordedRequest r = record(req, true);
    const Faults& f = config.faults;
    std::map<std::string, std::string> form;
    // The Content-Type must match exactly, so a "; charset=" suffix gets 400.
    if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded" ||
        !parseForm(req.body, form)) {
      return answer(std::move(r), res, 400, R"({"error":"invalid_request"})", "application/json");
    }
    // The fault comes before the grant checks, so a forced status answers any parsable form; a 200
    // with tokenBody sends that body.
    if (f.tokenStatus != 200 || !f.tokenBody.empty()) {
      const std::string rejected =
          R"({"error":"invalid_grant","error_description":"refresh token rejected"})";
      std::string body = f.tokenBody.empty() ? rejected : f.tokenBody;
      return answer(std::move(r), res, f.tokenStatus, body, "application/json");
    }
    if (form["grant_type"] != "refresh_token") {
      return answer(std::move(r), res, 400, R"({"error":"unsupported_grant_type"})",
                    "application/json");
    }
    // operator[] inserts an empty value for a missing field, so a missing refresh_token gets 401.
    const std::string& token = form["refresh_token"];
    if (token.empty() || (!config.refreshToken.empty() && token != config.refreshToken)) {
      return answer(std::move(r), res, 401, R"({"error":"invalid_grant"})", "application/json");
    }
    std::string body = "{\"access_token\":\"" + jsonEscape(config.accessToken) +
                       "\",\"expires_in\":3600,\"token_type\":\"" + jsonEscape(config.tokenType) +
                       "\"}";
    answer(std::move(r), res, 200, body, "application/json");
  }

  void onPost(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    RecordedRequest r = record(req, false);
    if (consumeFailure("POST")) return answer(std::move(r), res, config.faults.failStatus);
    if (int status = checkCommon(req)) return answer(std::move(r), res, status);
    std::int64_t length = 0, offset = 0;
    if (!parseInt(req.get_header_value("Upload-Length"), length) || length < 0) {
      return answer(std::move(r), res, 400, "bad Upload-Length");
    }
    // The offset header is required on creation and must be 0.
    if (!parseInt(req.get_header_value("Upload-Offset"), offset) || offset != 0) {
      return answer(std::move(r), res, 409, "a new upload starts at offset 0");
    }
    // Upload-Length 100 with a 150-byte body is refused; a 100-byte body creates an already
    // complete upload.
    if (static_cast<std::int64_t>(req.body.size()) > length) {
      return answer(std::move(r), res, 413, "more bytes than Upload-Length");
    }
    UploadRecord u;
    u.id = newId();
    u.length = length;
    if (!config.storeDir.empty()) {
      u.path = config.storeDir + "/" + u.id;
      // The file is created even for an empty body, so a stored upload has its file from creation
      // on.
      std::ofstream create(u.path, std::ios::binary | std::ios::trunc);
      if (!create) return answer(std::move(r), res, 500, "cannot store the upload");
    }
    // With postOffsetZero the body is dropped and Upload-Offset answers 0.
    if (!config.faults.postOffsetZero && !append(u, req.body, req.body.size())) {
      return answer(std::move(r), res, 500, "cannot store the upload");
    }
    // Prefers the configured id, then the request's header, then a counter-made one.
    std::string session = config.sessionUid;
    if (session.empty()) session = req.get_header_value("Session_UID");
    if (session.empty()) session = "session-" + std::to_string(++sessionCounter);

    res.set_header("Tus-Resumable", "1.0.0");
    res.set_header("Upload-Offset", std::to_string(u.offset));
    res.set_header("Upload-Expires", expiresIn24h());
    if (!config.faults.noLocation) {
      res.set_header("Location", "http://" + req.get_header_value("Host") + req.path + "/" + u.id);
    }
    if (!config.faults.noSessionUid) res.set_header("Session_UID", session);
    // Both containers change only after every check passed, so refused POSTs leave no upload
    // behind.
    order.push_back(u.id);
    uploads[u.id] = u;
    answer(std::move(r), res, 201);
  }

  void onPatch(const httplib::Request& req, httplib::Response& res, const std::string& id) {
    std::lock_guard lock(mu);
    RecordedRequest r = record(req, false);
    if (consumeFailure("PATCH")) return answer(std::move(r), res, config.faults.failStatus);
    if (int status = checkCommon(req)) return answer(std::move(r), res, status);
    auto it = uploads.find(id);
    if (it == uploads.end()) return answer(std::move(r), res, 404, "no such upload");
    UploadRecord& u = it->second;
    std::int64_t offset = 0, length = 0;
    // A missing or mismatched offset gets 409 carrying the server's offset, from which a client
    // can resume.
    if (!parseInt(req.get_header_value("Upload-Offset"), offset) || offset != u.offset) {
      res.set_header("Upload-Offset", std::to_string(u.offset));
      return answer(std::move(r), res, 409, "Upload-Offset does not match");
    }
    // Upload-Length is optional on PATCH, but when sent it must equal the created length.
    if (req.has_header("Upload-Length") &&
        (!parseInt(req.get_header_value("Upload-Length"), length) || length != u.length)) {
      return answer(std::move(r), res, 400, "Upload-Length changed");
    }
    // Length 100, offset 60 and a 50-byte body give 110 > 100, so 413.
    if (u.offset + static_cast<std::int64_t>(req.body.size()) > u.length) {
      return answer(std::move(r), res, 413, "more bytes than Upload-Length");
    }
    std::size_t keep = req.body.size();
    Faults& f = config.faults;
    // stall keeps nothing and leaves shortPatches untouched. Otherwise, with shortBy 1000, a
    // 4000-byte chunk keeps 3000 and a 600-byte chunk keeps 0, because min clamps the cut.
    if (f.stall) {
      keep = 0;
    } else if (f.shortPatches > 0) {
      --f.shortPatches;
      keep -= static_cast<std::size_t>(std::min<std::int64_t>(f.shortBy, keep));
    }
    if (!append(u, req.body, keep)) return answer(std::move(r), res, 500, "cannot store");
    res.set_header("Tus-Resumable", "1.0.0");
    res.set_header("Upload-Offset", std::to_string(u.offset));
    res.set_header("Upload-Expires", expiresIn24h());
    answer(std::move(r), res, 204);
  }
};

// The handlers hold a raw Impl pointer; the destructor stops and joins the serving thread before
// impl_ is destroyed. The upload routes accept any version segment and a signed numeric org, and
// PATCH passes the captured id.
Server::Server(Config config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  Impl* impl = impl_.get();
  impl->http.Post("/oidc/token", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->onToken(req, res);
  });
  impl->http.Post(R"(/di/v[^/]+/orgs/-?\d+/upload)",
                  [impl](const httplib::Request& req, httplib::Response& res) {
                    impl->onPost(req, res);
                  });
  impl->http.Patch(R"(/di/v[^/]+/orgs/-?\d+/upload/([^/]+))",
                   [impl](const httplib::Request& req, httplib::Response& res) {
                     impl->onPatch(req, res, req.matches[1]);
                   });
}

Server::~Server() { Stop(); }

int Server::Start(const std::string& host, int port) {
  host_ = host;
  if (port == 0) {
    // bind_to_any_port returns the chosen port, or a negative value on failure.
    port_ = impl_->http.bind_to_any_port(host.c_str());
  } else {
    port_ = impl_->http.bind_to_port(host.c_str(), port) ? port : -1;
  }
  if (port_ < 0) return -1;
  // Shared with the thread so the wait below ends even if listen_after_bind returns without ever
  // running.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    impl_->http.listen_after_bind();
    ended->store(true);
  });
  // stop() only takes effect once the accept loop runs, so wait for it.
  while (!impl_->http.is_running() && !ended->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port_;
}

void Server::Stop() {
  impl_->http.stop();
  // Joins only a started thread, so Stop without Start, or called twice, just stops the server.
  if (thread_.joinable()) thread_.join();
}

// Before a successful Start the port part reads -1.
std::string Server::BaseUrl() const { return "http://" + host_ + ":" + std::to_string(port_); }

std::vector<RecordedRequest> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy taken under the lock, a snapshot the handlers cannot change.
  return impl_->requests;
}

std::vector<UploadRecord> Server::Uploads() const {
  std::lock_guard lock(impl_->mu);
  std::vector<UploadRecord> out;
  // onPost adds each id to order and uploads together, so at() finds every one.
  for (const auto& id : impl_->order) out.push_back(impl_->uploads.at(id));
  return out;
}

void Server::SetFaults(const Faults& faults) {
  std::lock_guard lock(impl_->mu);
  // Replaces every fault at once, resetting remaining counts such as failUploads and shortPatches.
  impl_->config.faults = faults;
}

}  // namespace tally::platform
