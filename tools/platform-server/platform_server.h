// A local stand-in for the platform: the token endpoint and the resumable
// upload API, with faults on demand. Used by the upload tests, the end-to-end
// tests, the demo and the upload benchmark.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tally::platform {

struct Faults {
  // Answer the next `failUploads` upload requests (of `failMethod`, or any
  // method when empty) with `failStatus` before looking at them.
  int failUploads = 0;
  int failStatus = 503;
  std::string failMethod;
  // The creating POST keeps nothing of its chunk and answers offset 0.
  bool postOffsetZero = false;
  // The next `shortPatches` PATCHes keep all but the last `shortBy` bytes of
  // their chunk and answer the correspondingly lower offset.
  int shortPatches = 0;
  std::int64_t shortBy = 1000;
  // Every PATCH keeps nothing and answers the offset it already held.
  bool stall = false;
  // The creating POST answers without a Location header.
  bool noLocation = false;
  // The creating POST answers without a Session_UID header.
  bool noSessionUid = false;
  // The token endpoint answers this status; with `tokenBody` when that is set
  // (also for 200, to send a malformed answer).
  int tokenStatus = 200;
  std::string tokenBody;
};

struct Config {
  // The refresh token to accept; empty accepts any non-empty one.
  std::string refreshToken;
  std::string accessToken = "local-access-token";
  std::string tokenType = "Bearer";
  // Where each upload is stored as a file named after its id; empty keeps only
  // the byte counts (for benchmarks).
  std::string storeDir;
  // The Session_UID answered to the creating POST; empty echoes the request's
  // or makes up a new one.
  std::string sessionUid;
  bool verbose = false;  // one line per request on standard error
  Faults faults;
};

struct HeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string, HeaderLess> headers;
  std::string body;  // token requests only; upload bodies are counted, not kept
  std::int64_t bodySize = 0;
  int status = 0;

  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct UploadRecord {
  std::string id;
  std::int64_t length = 0;
  std::int64_t offset = 0;
  std::string path;  // stored file, empty without a store folder
};

class Server {
 public:
  explicit Server(Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `host`:`port` (0 picks a free port), starts serving on a thread of
  // its own and returns the port, or -1 when binding failed.
  int Start(const std::string& host = "127.0.0.1", int port = 0);
  void Stop();

  int Port() const { return port_; }
  // "http://<host>:<port>"
  std::string BaseUrl() const;
  std::string TokenUrl() const { return BaseUrl() + "/oidc/token"; }

  // Everything received so far, in order.
  std::vector<RecordedRequest> Requests() const;
  std::vector<UploadRecord> Uploads() const;
  // Changes the faults of later requests.
  void SetFaults(const Faults& faults);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string host_;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace tally::platform
