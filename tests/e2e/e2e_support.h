// Running the built tallyctl binary from tests.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tally::e2e {

inline std::string TallyctlPath() { return TALLY_BINARY_DIR "/tallyctl"; }

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tally-e2e-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct RunOptions {
  std::string home;  // HOME of the child; empty: an empty temporary folder
  std::string cwd;   // working folder of the child; empty: the test's own
  // Further environment variables; the child sees only PATH, HOME and these.
  std::map<std::string, std::string> env;
};

struct RunResult {
  int exitCode = -1;  // -1 when the child did not exit normally
  std::string out;    // standard output
  std::string err;    // standard error
};

namespace detail {
inline std::string drainFd(int fd) {
  std::string s;
  ::lseek(fd, 0, SEEK_SET);
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return s;
}
}  // namespace detail

// Runs tallyctl with `args` and waits for it, capturing both output streams.
inline RunResult RunTallyctl(const std::vector<std::string>& args, const RunOptions& opts = {}) {
  TempDir scratch;
  const std::string home = opts.home.empty() ? scratch.path() : opts.home;
  std::FILE* outFile = std::tmpfile();
  std::FILE* errFile = std::tmpfile();
  const int outFd = ::fileno(outFile), errFd = ::fileno(errFile);

  std::vector<std::string> envText = {"HOME=" + home};
  if (const char* path = std::getenv("PATH")) envText.push_back(std::string("PATH=") + path);
  for (const auto& [k, v] : opts.env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = TallyctlPath();
  std::vector<std::string> argText = {binary};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  RunResult r;
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(126);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
  }
  r.out = detail::drainFd(::dup(outFd));
  r.err = detail::drainFd(::dup(errFd));
  std::fclose(outFile);
  std::fclose(errFile);
  return r;
}

// Standard output and error of a shell command; "<exit N>" appended when it fails.
inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return "<popen failed>";
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  if (status != 0) out += "<exit " + std::to_string(WEXITSTATUS(status)) + ">";
  return out;
}

}  // namespace tally::e2e
