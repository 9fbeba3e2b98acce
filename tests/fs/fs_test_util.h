// Small helpers shared by the fs tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/io.h"

namespace tally::fs::testing {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tally-fs-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) std::abort();
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

struct CommandResult {
  int status;
  std::string output;
};

// Runs `command` through the shell, capturing standard output and error.
inline CommandResult run(const std::string& command) {
  CommandResult r{-1, ""};
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Records writes and closes and can be told to fail, so that no failure of
// the stream under test can go unnoticed.
class ScriptedWriter : public io::WriteCloser {
 public:
  Error Write(std::string_view d) override {
    ++writes;
    if (failWriteAfter >= 0 && static_cast<long>(out.size() + d.size()) > failWriteAfter) {
      return MakeError("disk full");
    }
    out.append(d);
    return Error();
  }
  Error Close() override {
    ++closes;
    return failClose ? MakeError("close failed") : Error();
  }
  std::string out;
  int writes = 0;
  int closes = 0;
  long failWriteAfter = -1;  // fail a write that would take the output past this size
  bool failClose = false;
};

inline std::string fixture(const std::string& name) {
  return std::string(TALLY_SOURCE_DIR) + "/tests/fs/fixtures/" + name;
}

}  // namespace tally::fs::testing
