/*
 * Tests RunUpload in-process against a platform::Server started in the same process, plus the URL,
 * region and ID helpers it relies on. Each fixture test sets faults in config_, starts the server,
 * writes a patterned package, then runs the upload with both streams captured in string streams
 * and retry sleeps recorded instead of slept. Results are checked three ways: the returned
 * message, the server's request log reduced to method, path, offset and size, and the stored file
 * compared byte for byte. Every run also checks that neither secret appears in any output.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "platform_server.h"
#include "test_support.h"
#include "upload/access_token.h"
#include "upload/endpoints.h"
#include "upload/package_uploader.h"

namespace tally::upload {
namespace {

using testing::Pattern;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Secrets configured on the server; Upload fails the test if either appears in the message, stdout
// or stderr.
constexpr const char* kRefresh = "refresh-secret-abc";
constexpr const char* kAccess = "access-secret-xyz";

// The outcome starts as an error, so a run that never happened cannot pass as a success.
struct UploadRun {
  Result<std::string> outcome = Error::Make("not run");
  std::string out;
  std::string err;
  // Success text when the upload worked, the error's message otherwise.
  std::string Message() const { return outcome.ok() ? *outcome : outcome.error().Message(); }
};

// One upload request reduced to what the tests compare; the defaulted == compares all four fields.
struct Sent {
  std::string method;
  std::string path;
  std::int64_t offset;
  std::int64_t size;
  bool operator==(const Sent&) const = default;
};

// Lets gtest print a readable Sent when vectors differ.
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << s.method << " " << s.path << " @" << s.offset << " +" << s.size;
}

class UploaderTest : public ::testing::Test {
 protected:
  // Also points the global OverrideEndpoint at this server's token URL; TearDown clears it so a
  // later test does not reach a server that is gone.
  void StartServer() {
    std::filesystem::create_directory(dir_.Path("store"));
    config_.storeDir = dir_.Path("store");
    config_.refreshToken = kRefresh;
    config_.accessToken = kAccess;
    server_ = std::make_unique<platform::Server>(config_);
    ASSERT_GT(server_->Start(), 0);
    OverrideEndpoint = server_->TokenUrl();
  }
  void TearDown() override { OverrideEndpoint.clear(); }

  // Replaces data_, the expected stored content, and rewrites package.zip with it.
  std::string Package(std::int64_t size) {
    data_ = Pattern(size);
    WriteFile(dir_.Path("package.zip"), data_);
    return dir_.Path("package.zip");
  }

  // UploadChunkSize keeps its default, which the twelve-megabyte test shows to be 5,000,000 bytes;
  // with no server the URL is empty, so the region decides it.
  Settings MakeSettings(const std::string& file) {
    Settings s;
    s.RefreshToken = kRefresh;
    s.OrgId = 42;
    s.File = file;
    s.UploadUrl = server_ ? server_->BaseUrl() : "";
    s.ConnectionName = "my connection";
    return s;
  }

  // Replaces the retry sleep with a recorder so retries cost no real time and their waits can be
  // checked; the 2 ms redraw interval lets even short uploads draw the bar.
  UploadRun Upload(const Settings& s) {
    std::ostringstream out, err;
    UploadOptions options;
    options.out = &out;
    options.err = &err;
    options.retry.sleep = [this](std::chrono::nanoseconds d) { waits_.push_back(d); };
    options.redrawInterval = std::chrono::milliseconds(2);
    UploadRun run;
    run.outcome = RunUpload(s, options);
    run.out = out.str();
    run.err = err.str();
    for (const std::string& text : {run.Message(), run.out, run.err}) {
      EXPECT_EQ(text.find(kRefresh), std::string::npos) << text;
      EXPECT_EQ(text.find(kAccess), std::string::npos) << text;
    }
    return run;
  }

  // The upload requests the server received (the token exchange left out).
  std::vector<Sent> UploadRequests() const {
    std::vector<Sent> out;
    for (const auto& r : server_->Requests()) {
      if (r.path == "/oidc/token") continue;
      // Replaces the server-chosen id with ID, for example /di/v1/orgs/42/upload/abc becomes
      // /di/v1/orgs/42/upload/ID, so expected lists do not depend on it.
      std::string path = std::regex_replace(r.path, std::regex("/upload/[^/]+$"), "/upload/ID");
      // std::stoll throws on a missing or non-numeric Upload-Offset, so every upload request must
      // carry one.
      out.push_back({r.method, path, std::stoll(r.Header("Upload-Offset")), r.bodySize});
    }
    return out;
  }

  // The latest upload's file, or a marker text that never equals the package data.
  std::string Stored() const {
    auto uploads = server_->Uploads();
    return uploads.empty() ? std::string("<no upload>") : ReadFile(uploads.back().path);
  }

  TempDir dir_;
  platform::Config config_;
  std::unique_ptr<platform::Server> server_;
  std::string data_;
  std::vector<std::chrono::nanoseconds> waits_;
};

// Group 1 captures the trace id, which may be empty.
const std::regex kSuccess(
    R"(Successfully uploaded package! Trace id: ([^,]*), Total upload time: [0-9.]+(ns|µs|ms|s))");

// 12,000,000 bytes at 5,000,000 per chunk is 5,000,000 + 5,000,000 + 2,000,000.
TEST_F(UploaderTest, TwelveMegabytesGoAsPostAndTwoPatches) {
  StartServer();
  UploadRun run = Upload(MakeSettings(Package(12000000)));
  ASSERT_TRUE(run.outcome.ok()) << run.Message();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*run.outcome, m, kSuccess)) << *run.outcome;
  EXPECT_EQ(m[1].str(), "session-1");
  EXPECT_EQ(UploadRequests(), (std::vector<Sent>{
                                  {"POST", "/di/v1/orgs/42/upload", 0, 5000000},
                                  {"PATCH", "/di/v1/orgs/42/upload/ID", 5000000, 5000000},
                                  {"PATCH", "/di/v1/orgs/42/upload/ID", 10000000, 2000000},
                              }));
  // Every upload request repeats the full length, protocol version, connection name, content type
  // and bearer access token.
  for (const auto& r : server_->Requests()) {
    if (r.path == "/oidc/token") continue;
    EXPECT_EQ(r.Header("Upload-Length"), "12000000");
    EXPECT_EQ(r.Header("Tus-Resumable"), "1.0.0");
    EXPECT_EQ(r.Header("DataSource_Name"), "my connection");
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kAccess);
  }
  EXPECT_TRUE(Stored() == data_);
  // Only blank lines go to standard output; the success text is returned, not printed.
  EXPECT_EQ(run.out, "\nStarting package upload.\n\n\n\n");
  // The bar: redrawn in place, ending on the full count and a line end.
  ASSERT_FALSE(run.err.empty());
  EXPECT_EQ(run.err.back(), '\n');
  // 12,000,000 / 1,048,576 ≈ 11.44 MiB, with the bar full at 100%.
  EXPECT_NE(
      run.err.find("11.44 MiB / 11.44 MiB [========================================] 100.00%"),
      std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("ETA "), std::string::npos);
}

// At 10,000,000 bytes the offset reaches the length after the second chunk, so no zero-length
// PATCH follows.
TEST_F(UploaderTest, ExactMultipleOfTheChunkEndsWithoutAnEmptyRequest) {
  StartServer();
  UploadRun run = Upload(MakeSettings(Package(10000000)));
  ASSERT_TRUE(run.outcome.ok()) << run.Message();
  EXPECT_EQ(UploadRequests(), (std::vector<Sent>{
                                  {"POST", "/di/v1/orgs/42/upload", 0, 5000000},
                                  {"PATCH", "/di/v1/orgs/42/upload/ID", 5000000, 5000000},
                              }));
  EXPECT_TRUE(Stored() == data_);
}

// With an empty file the token is still fetched, but no upload starts, so the trace id is the
// SessionId flag.
TEST_F(UploaderTest, EmptyFileFetchesTheTokenAndSendsNothing) {
  StartServer();
  Settings s = MakeSettings(Package(0));
  s.SessionId = "flag-session";
  UploadRun run = Upload(s);
  ASSERT_TRUE(run.outcome.ok()) << run.Message();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*run.outcome, m, kSuccess)) << *run.outcome;
  EXPECT_EQ(m[1].str(), "flag-session");
  EXPECT_TRUE(UploadRequests().empty());
  EXPECT_EQ(server_->Requests().size(), 1u);  // the token exchange
}

// The client resends from whatever offset the server reports, not from what it sent.
TEST_F(UploaderTest, ServerOffsetsDecideWhatIsSentAgain) {
  struct Case {
    const char* name;
    platform::Faults faults;
    std::vector<Sent> want;
  };
  platform::Faults postZero;
  postZero.postOffsetZero = true;
  platform::Faults lowerPatch;
  lowerPatch.shortPatches = 1;
  lowerPatch.shortBy = 300;
  // Offset 0 after the POST resends 0..1000, then 1000 and 2000 (500 left); a PATCH reported 300
  // short of 2000 gives 1700, and the 800 left fit one chunk.
  const Case cases[] = {
      {"POST answered with offset 0: the first chunk again by PATCH at 0", postZero,
       {{"POST", "/di/v1/orgs/42/upload", 0, 1000},
        {"PATCH", "/di/v1/orgs/42/upload/ID", 0, 1000},
        {"PATCH", "/di/v1/orgs/42/upload/ID", 1000, 1000},
        {"PATCH", "/di/v1/orgs/42/upload/ID", 2000, 500}}},
      {"PATCH answered lower: the rest again from there", lowerPatch,
       {{"POST", "/di/v1/orgs/42/upload", 0, 1000},
        {"PATCH", "/di/v1/orgs/42/upload/ID", 1000, 1000},
        {"PATCH", "/di/v1/orgs/42/upload/ID", 1700, 800}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_.faults = c.faults;
    StartServer();
    Settings s = MakeSettings(Package(2500));
    s.UploadChunkSize = 1000;
    UploadRun run = Upload(s);
    ASSERT_TRUE(run.outcome.ok()) << run.Message();
    EXPECT_EQ(UploadRequests(), c.want);
    EXPECT_TRUE(Stored() == data_);
    // The bar ends on the whole file although the server took a step back.
    EXPECT_NE(run.err.find("2.44 KiB / 2.44 KiB"), std::string::npos) << run.err;
    server_.reset();
  }
}

// The server keeps reporting offset 1000 after the POST; five PATCHes there without progress end
// the upload.
TEST_F(UploaderTest, ServerThatNeverAdvancesIsGivenUp) {
  config_.faults.stall = true;
  StartServer();
  Settings s = MakeSettings(Package(5000));
  s.UploadChunkSize = 1000;
  UploadRun run = Upload(s);
  ASSERT_FALSE(run.outcome.ok());
  EXPECT_EQ(run.Message().rfind("Error uploading package. Trace id: session-1, Total upload time: ",
                                0),
            0u)
      << run.Message();
  EXPECT_NE(run.Message().find("Error details: 'Unfinished upload, trace id: 'session-1': Upload "
                               "made no progress: the server reported offset 1000 after 5 "
                               "consecutive chunks without advancing'"),
            std::string::npos)
      << run.Message();
  auto sent = UploadRequests();
  ASSERT_EQ(sent.size(), 6u);  // the POST, then five PATCHes that got nowhere
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].offset, 1000);
}

// Session_UID is sent only on the first upload request and only when the flag is set; the trace id
// reported is whatever session the server returns, empty when it returns none, even if a flag was
// given.
TEST_F(UploaderTest, TraceIdComesFromTheServerAfterThePost) {
  struct Case {
    std::string flag;
    std::string serverSession;  // "-" sends none
    std::string wantTrace;
  };
  const Case cases[] = {{"abc", "srv-77", "srv-77"}, {"abc", "-", ""}, {"", "srv-1", "srv-1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag + " / " + c.serverSession);
    // An empty sessionUid together with noSessionUid makes the server send no session.
    config_.sessionUid = c.serverSession == "-" ? "" : c.serverSession;
    config_.faults.noSessionUid = c.serverSession == "-";
    StartServer();
    Settings s = MakeSettings(Package(2500));
    s.UploadChunkSize = 1000;
    s.SessionId = c.flag;
    UploadRun run = Upload(s);
    ASSERT_TRUE(run.outcome.ok()) << run.Message();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*run.outcome, m, kSuccess)) << *run.outcome;
    EXPECT_EQ(m[1].str(), c.wantTrace);
    bool first = true;
    for (const auto& r : server_->Requests()) {
      if (r.path == "/oidc/token") continue;
      if (first) {
        EXPECT_EQ(r.Has("Session_UID"), !c.flag.empty());
        if (!c.flag.empty()) {
          EXPECT_EQ(r.Header("Session_UID"), c.flag);
        }
      } else {
        EXPECT_FALSE(r.Has("Session_UID")) << r.method;
      }
      first = false;
    }
    server_.reset();
  }
}

// {url} and {id} in the expected details are replaced with this server's base URL and upload id
// before matching.
TEST_F(UploaderTest, FailuresAndTheirMessages) {
  struct Case {
    const char* name;
    platform::Faults faults;
    std::string sessionId;
    std::string wantDetails;  // after "Error details: '"
    std::size_t wantUploadRequests;
  };
  platform::Faults noLocation;
  noLocation.noLocation = true;
  platform::Faults notFound;
  notFound.failUploads = 1;
  notFound.failStatus = 404;
  platform::Faults busy;
  busy.failUploads = 5;
  busy.failMethod = "PATCH";
  // 404 on the POST stops at one request with an empty trace id; five 503s on PATCH follow a
  // successful POST, giving six requests and the server's session-1.
  const Case cases[] = {
      {"no Location", noLocation, "abc",
       "Unfinished upload, trace id: 'abc': Failed to extract file ID from path. Please contact "
       "Korvane support.'",
       1},
      {"404", notFound, "",
       "Unfinished upload, trace id: '': Request failed. Status: Not Found, Status code: 404, "
       "error: <nil>'",
       1},
      {"503 five times on PATCH", busy, "",
       "Unfinished upload, trace id: 'session-1': PATCH {url}/di/v1/orgs/42/upload/{id} giving "
       "up after 5 attempts'",
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_.faults = c.faults;
    StartServer();
    Settings s = MakeSettings(Package(2500));
    s.UploadChunkSize = 1000;
    s.SessionId = c.sessionId;
    UploadRun run = Upload(s);
    ASSERT_FALSE(run.outcome.ok());
    std::string want = c.wantDetails;
    want = std::regex_replace(want, std::regex("\\{url\\}"), server_->BaseUrl());
    // The id is known only if the server recorded an upload.
    if (!server_->Uploads().empty()) {
      want = std::regex_replace(want, std::regex("\\{id\\}"), server_->Uploads()[0].id);
    }
    const std::string& msg = run.Message();
    EXPECT_EQ(msg.rfind("Error uploading package. Trace id: ", 0), 0u) << msg;
    EXPECT_NE(msg.find("\n\nError details: '" + want), std::string::npos) << msg;
    EXPECT_EQ(UploadRequests().size(), c.wantUploadRequests);
    // All three cases fail after the start line was printed.
    EXPECT_EQ(run.out.rfind("\nStarting package upload.\n\n", 0), 0u);
    server_.reset();
  }
}

// Three 503s on the POST, then success on the fourth try.
TEST_F(UploaderTest, TransientServerErrorsAreRidden) {
  config_.faults.failUploads = 3;
  config_.faults.failMethod = "POST";
  StartServer();
  UploadRun run = Upload(MakeSettings(Package(1000)));
  ASSERT_TRUE(run.outcome.ok()) << run.Message();
  // The recorded waits double from 500 ms: 0.5 s, 1 s, 2 s.
  EXPECT_EQ(waits_, (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(500),
                                                           std::chrono::seconds(1),
                                                           std::chrono::seconds(2)}));
  EXPECT_TRUE(Stored() == data_);
}

// The token is refused before any upload, so the time is 0s, no bar is drawn, and the server's
// JSON error body appears verbatim in the details.
TEST_F(UploaderTest, RejectedTokenShowsNoBarAndZeroTime) {
  config_.faults.tokenStatus = 401;
  StartServer();
  UploadRun run = Upload(MakeSettings(Package(1000)));
  ASSERT_FALSE(run.outcome.ok());
  EXPECT_EQ(run.Message(),
            "Error uploading package. Trace id: , Total upload time: 0s\n\nError details: "
            "'Unfinished upload, trace id: '': Failed to resolve an Access Token: "
            "{\"error\":\"invalid_grant\",\"error_description\":\"refresh token rejected\"}'");
  EXPECT_TRUE(run.err.empty()) << run.err;
  // The start line is not printed, because token resolution fails first.
  EXPECT_EQ(run.out, "\n");
  EXPECT_TRUE(UploadRequests().empty());
}

// A server runs, but none of these settings may cause a request.
TEST_F(UploaderTest, RefusalsBeforeAnyTraffic) {
  StartServer();
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    std::string want;
  };
  const std::string missing = dir_.Path("absent.zip");
  const Case cases[] = {
      {"missing file", [&](Settings& s) { s.File = missing; },
       "Error reading zip file. Please check if the path is correct.\n\nError details: 'open " +
           missing + ": No such file or directory'"},
      {"unknown region", [](Settings& s) { s.UploadUrl.clear(), s.Region = "xx"; },
       "Failed to resolve uploadURL: Unknown region 'xx'"},
      {"zero chunk", [](Settings& s) { s.UploadChunkSize = 0; },
       "Invalid upload chunk size 0: uploadChunkSize must be greater than 0."},
      {"negative chunk", [](Settings& s) { s.UploadChunkSize = -5; },
       "Invalid upload chunk size -5: uploadChunkSize must be greater than 0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = MakeSettings(Package(100));
    c.change(s);
    UploadRun run = Upload(s);
    ASSERT_FALSE(run.outcome.ok());
    EXPECT_EQ(run.Message(), c.want);
    EXPECT_TRUE(run.out.empty());
    EXPECT_TRUE(run.err.empty());
  }
  // Checked once after all cases: no case contacted the server.
  EXPECT_TRUE(server_->Requests().empty());
}

// An explicit upload URL wins, so the unknown region is never looked up; 100 bytes fit one POST.
TEST_F(UploaderTest, UnknownRegionWithAnUploadUrlUsesThatUrl) {
  StartServer();
  Settings s = MakeSettings(Package(100));
  s.Region = "xx";
  UploadRun run = Upload(s);
  ASSERT_TRUE(run.outcome.ok()) << run.Message();
  EXPECT_EQ(UploadRequests().size(), 1u);
}

// Region names match in any case and an empty region means US; an explicit URL is returned as is,
// unchecked.
TEST(UploadUrlTest, RegionsInAnyCase) {
  struct Case {
    std::string uploadUrl, region, want;
  };
  const Case cases[] = {
      {"", "", std::string(USEndpoint)},
      {"", "us", std::string(USEndpoint)},
      {"", "eu", std::string(EUEndpoint)},
      {"", "Ap", std::string(APEndpoint)},
      {"", "STAGING", std::string(StagingEndpoint)},
      {"not even a url", "xx", "not even a url"},
  };
  for (const auto& c : cases) {
    auto url = getUploadUrl(c.uploadUrl, c.region);
    ASSERT_TRUE(url.ok()) << c.region;
    EXPECT_EQ(*url, c.want);
  }
  EXPECT_EQ(getUploadUrl("", "xx").error().Message(), "Unknown region 'xx'");
}

// Token regions come back in fixed spellings, and empty or unknown input falls back to US.
TEST(UploadUrlTest, TokenRegionFallsBackToUS) {
  const std::pair<std::string, std::string> cases[] = {
      {"eu", "EU"}, {"AP", "AP"}, {"staging", "Staging"}, {"", "US"}, {"xx", "US"}, {"uS", "US"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(tokenRegion(in), want) << in;
}

// The id is the last path segment after one trailing slash is dropped, query included; empty
// input, a bare slash, or a double trailing slash fail with the support message.
TEST(ExtractIdTest, LastSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h/di/v1/orgs/42/upload/abc", "abc"},
      {"/di/v1/orgs/42/upload/abc/", "abc"},
      {"/upload/abc?x=1", "abc?x=1"},
      {"abc", "abc"},
  };
  for (const auto& [location, want] : cases) {
    auto id = extractIDFromPath(location);
    ASSERT_TRUE(id.ok()) << location;
    EXPECT_EQ(*id, want);
  }
  for (const char* bad : {"", "/", "/upload/abc//"}) {
    auto id = extractIDFromPath(bad);
    ASSERT_FALSE(id.ok()) << bad;
    EXPECT_EQ(id.error().Message(),
              "Failed to extract file ID from path. Please contact Korvane support.");
  }
}

}  // namespace
}  // namespace tally::upload
