// Runs the tallyctl binary against the local platform: in-process for the
// checks that need the server's view, and the platform-server program itself
// for one whole run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <signal.h>

#include "platform_server.h"
#include "test_support.h"

namespace tally::upload {
namespace {

using testing::Pattern;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Absolute path of the tallyctl binary under the build directory that the TALLY_BINARY_DIR macro
// names.
const std::string kTallyctl = std::string(TALLY_BINARY_DIR) + "/tallyctl";
// The server's refresh and access secrets; ExpectNoSecrets fails a test if either shows up in
// anything tallyctl prints.
constexpr const char* kRefresh = "e2e-refresh-secret";
constexpr const char* kAccess = "e2e-access-secret";

// Exit code stays -1 when the child ended by a signal rather than by exiting.
struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Starts `argv` with standard output and error going to files in `dir`.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const TempDir& dir, const std::string& tag) {
  // The tag names both capture files, so two spawns with the same tag overwrite each other's
  // output.
  const std::string outPath = dir.Path(tag + ".out"), errPath = dir.Path(tag + ".err");
  pid_t pid = ::fork();
  // Child side of the fork: redirect both streams before exec so everything the program prints
  // lands in the files; a failed redirect exits 127, the same code as a failed exec.
  if (pid == 0) {
    FILE* o = std::freopen(outPath.c_str(), "w", stdout);
    FILE* e = std::freopen(errPath.c_str(), "w", stderr);
    if (!o || !e) ::_exit(127);
    // Entries are added on top of the inherited environment, replacing any variable of the same
    // name.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    // execv wants a null-terminated array of char pointers and does no PATH search, so argv[0]
    // must be a full path.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // In the parent, the child's pid, which callers wait on or signal.
  return pid;
}

// Runs to completion: spawns, blocks in waitpid, then reads back what the child wrote.
Outcome run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const TempDir& dir) {
  // One counter for the whole test process gives tags run1, run2 and so on, so loops reusing one
  // TempDir never read a previous run's files.
  static int counter = 0;
  const std::string tag = "run" + std::to_string(++counter);
  pid_t pid = spawn(argv, env, dir, tag);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Outcome o;
  // A child killed by a signal reports -1.
  o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = ReadFile(dir.Path(tag + ".out"));
  o.err = ReadFile(dir.Path(tag + ".err"));
  return o;
}

// Probes the binary once per process and caches the answer for every later test.
bool binaryHasUpload() {
  static const bool has = [] {
    if (!std::filesystem::exists(kTallyctl)) return false;
    TempDir dir;
    Outcome o = run({kTallyctl, "upload", "--help"}, {}, dir);
    // The help text must mention refreshToken, which shows the upload command is built in.
    return o.exitCode == 0 && o.out.find("refreshToken") != std::string::npos;
  }();
  return has;
}

class UploadE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped rather than failed when the build has no upload command.
    if (!binaryHasUpload()) GTEST_SKIP() << "tallyctl has no upload command in this build";
    // The store directory must exist before a server is started on it.
    std::filesystem::create_directory(dir_.Path("store"));
    config_.storeDir = dir_.Path("store");
    config_.refreshToken = kRefresh;
    config_.accessToken = kAccess;
  }
  // Builds the server from config_ as it is now, so tests set faults first; replacing server_
  // destroys any earlier server.
  void StartServer() {
    server_ = std::make_unique<platform::Server>(config_);
    // Start returns the listening port, so anything not above zero means it is not listening.
    ASSERT_GT(server_->Start(), 0);
  }
  // Extra flags are appended after the defaults; with no server started, the upload URL points at
  // loopback port 9.
  std::vector<std::string> Args(const std::string& file, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {kTallyctl,        "upload",      "--orgId", "42",
                                  "--refreshToken", kRefresh,      "--file",  file,
                                  "--connectionName", "e2e",       "--uploadUrl",
                                  server_ ? server_->BaseUrl() : "http://127.0.0.1:9"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Sends tallyctl's token exchange to this server's token URL instead of its usual endpoint.
  std::map<std::string, std::string> Env() const {
    return {{"TALLYCTL_TOKEN_ENDPOINT",
             server_ ? server_->TokenUrl() : "http://127.0.0.1:9/oidc/token"}};
  }
  // Checks both captured streams against both secrets.
  static void ExpectNoSecrets(const Outcome& o) {
    for (const std::string* s : {&o.out, &o.err}) {
      EXPECT_EQ(s->find(kRefresh), std::string::npos) << *s;
      EXPECT_EQ(s->find(kAccess), std::string::npos) << *s;
    }
  }

  TempDir dir_;
  platform::Config config_;
  std::unique_ptr<platform::Server> server_;
};

// 2,500,000 bytes in 1,000,000-byte chunks is a POST of 1,000,000, then PATCHes of 1,000,000 and
// 500,000.
TEST_F(UploadE2ETest, UploadsAndReportsSuccess) {
  StartServer();
  const std::string data = Pattern(2500000);
  WriteFile(dir_.Path("package.zip"), data);
  Outcome o = run(Args(dir_.Path("package.zip"), {"--uploadChunkSize", "1000000", "--sessionId",
                                                   "trace-7"}),
                  Env(), dir_);
  EXPECT_EQ(o.exitCode, 0) << o.out << o.err;
  // Standard output carries only blank lines and the final success line; the progress bar goes to
  // standard error.
  EXPECT_TRUE(std::regex_match(
      o.out, std::regex("\nStarting package upload.\n\n\n\nSuccessfully uploaded package! Trace "
                        "id: trace-7, Total upload time: [0-9.]+(ns|µs|ms|s)\n")))
      << o.out;
  // 2,500,000 / 1,048,576 ≈ 2.38, so the bar ends with both counts equal.
  EXPECT_NE(o.err.find("2.38 MiB / 2.38 MiB"), std::string::npos) << o.err;
  ASSERT_EQ(server_->Uploads().size(), 1u);
  EXPECT_TRUE(ReadFile(server_->Uploads()[0].path) == data);
  EXPECT_EQ(server_->Requests().size(), 4u);  // token, POST, two PATCHes
  ExpectNoSecrets(o);
}

TEST_F(UploadE2ETest, FailuresExitWithOne) {
  struct Case {
    const char* name;
    platform::Faults faults;
    std::vector<std::string> extra;
    bool missingFile;
    std::string wantStart;
  };
  platform::Faults tokenRefused;
  tokenRefused.tokenStatus = 401;
  platform::Faults noLocation;
  noLocation.noLocation = true;
  const Case cases[] = {
      {"token refused", tokenRefused, {}, false,
       "\nError uploading package. Trace id: , Total upload time: 0s\n\nError details: "
       "'Unfinished upload, trace id: '': Failed to resolve an Access Token: "},
      {"no Location", noLocation, {}, false,
       "\nStarting package upload.\n\n\nError uploading package. Trace id: , Total upload time: "},
      {"missing file", {}, {}, true,
       "Error reading zip file. Please check if the path is correct.\n\nError details: 'open "},
      {"zero chunk", {}, {"--uploadChunkSize", "0"}, false, "Invalid upload chunk size 0"},
      {"unknown region", {}, {"--uploadUrl", "", "--region", "xx"}, false,
       "Failed to resolve uploadURL: Unknown region 'xx'\n"},
  };
  // Written once for all cases; the missing-file case names absent.zip instead.
  WriteFile(dir_.Path("package.zip"), Pattern(1000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh server with its own faults and an empty request log.
    config_.faults = c.faults;
    StartServer();
    Outcome o = run(Args(c.missingFile ? dir_.Path("absent.zip") : dir_.Path("package.zip"),
                         c.extra),
                    Env(), dir_);
    EXPECT_EQ(o.exitCode, 1);
    // rfind at position 0 returning 0 is a starts-with check.
    EXPECT_EQ(o.out.rfind(c.wantStart, 0), 0u) << o.out;
    ExpectNoSecrets(o);
    // Only the token refusal and the missing Location reach the server; the other cases are
    // refused before any request.
    const bool traffic = c.faults.tokenStatus != 200 || c.faults.noLocation;
    EXPECT_EQ(!server_->Requests().empty(), traffic);
    // Drops this case's server so the next StartServer begins clean.
    server_.reset();
  }
}

// Runs the platform-server program, which is told to answer twice with failure and to short one
// PATCH.
TEST_F(UploadE2ETest, AgainstThePlatformServerProgram) {
  const std::string portFile = dir_.Path("port");
  // Port 0 lets the system choose; the program writes the chosen port to portFile.
  pid_t server = spawn({TALLY_PLATFORM_SERVER, "--port", "0", "--port-file", portFile, "--store",
                        dir_.Path("store"), "--refresh-token", kRefresh, "--access-token", kAccess,
                        "--fail", "2", "--short-patches", "1"},
                       {}, dir_, "server");
  std::string port;
  // Polls every 10 ms for up to 500 tries, about five seconds, until the port file appears.
  for (int i = 0; i < 500 && port.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (std::filesystem::exists(portFile)) port = ReadFile(portFile);
  }
  ASSERT_FALSE(port.empty()) << "the platform server did not start";
  while (!port.empty() && port.back() == '\n') port.pop_back();
  // The port file ends in a newline, which is stripped before the port is used here.
  const std::string base = "http://127.0.0.1:" + port;

  // 1,200,000 bytes in 500,000-byte chunks is three requests before any retries or resends.
  const std::string data = Pattern(1200000);
  WriteFile(dir_.Path("package.zip"), data);
  std::vector<std::string> args = {kTallyctl, "upload", "--orgId", "7", "--refreshToken", kRefresh,
                                   "--file", dir_.Path("package.zip"), "--connectionName", "e2e",
                                   "--uploadUrl", base, "--uploadChunkSize", "500000"};
  // Two 503 answers cost the real waits of 0.5 and 1 seconds.
  Outcome o = run(args, {{"TALLYCTL_TOKEN_ENDPOINT", base + "/oidc/token"}}, dir_);
  ::kill(server, SIGTERM);
  // The server program exits 0 once SIGTERM ends its wait.
  int status = 0;
  ::waitpid(server, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(o.exitCode, 0) << o.out << o.err;
  // No --sessionId is passed, so the trace id shown is the session the server assigned.
  EXPECT_NE(o.out.find("Successfully uploaded package! Trace id: session-1"), std::string::npos)
      << o.out;
  ExpectNoSecrets(o);
  // Exactly one stored file must hold the whole package.
  std::vector<std::filesystem::path> stored;
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path("store"))) {
    stored.push_back(e.path());
  }
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(ReadFile(stored[0].string()) == data);
}

}  // namespace
}  // namespace tally::upload
