// Helpers shared by the command-line tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/command.h"

namespace tally::cmd::testing {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  // mkdtemp replaces the XXXXXX suffix in place, so the template must live in a writable string. A
  // failure aborts, since no test can work without the folder.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tally-cmd-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Joins the parts with "/" by plain concatenation and returns a path string for the file
  // helpers.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& data) {
  // trunc makes a rewrite replace the old content, and binary keeps the bytes unchanged.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a command tree with both streams captured.
struct TreeRun {
  Error err;
  std::string out;
  std::string errText;
};

// Flushes and rewinds the captured stream, reads it back from the start, then closes it. The FILE*
// must not be used after this call.
inline std::string drain(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

inline TreeRun runTree(Command& root, const std::vector<std::string>& args,
                       const std::vector<Initializer>& inits = {}) {
  // tmpfile streams are deleted once they are closed, which drain does after reading them.
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  TreeRun r;
  r.err = ExecuteTree(root, args, inits, out, err);
  r.out = drain(out);
  r.errText = drain(err);
  return r;
}

// Runs `command` through /bin/sh and returns its standard output.
inline std::string shellOutput(const std::string& command, int* status = nullptr) {
  std::FILE* p = ::popen(command.c_str(), "r");
  std::string s;
  if (!p) return s;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) s.append(buf, n);
  // pclose returns the shell's wait status, so callers compare it with 0 to test for success.
  int rc = ::pclose(p);
  if (status) *status = rc;
  return s;
}

}  // namespace tally::cmd::testing
