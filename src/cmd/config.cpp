/*
 * Finds the user's configuration file and checks that it is well formed, without keeping any of
 * its settings. initConfig takes the explicit path, or asks HomeDirectory for the home folder and
 * FindConfigFile for the first existing .tallyhaul.<ext> there. ReadConfigFile then reads the file
 * whole and hands its text and extension to CheckConfigContent. That function parses JSON, TOML
 * and YAML with their libraries, and runs a hand-written checker for properties, dotenv, INI and
 * HCL text. The line-based checkers share trim, lines and lineError, while HCL is tokenized first
 * and then parsed by recursive descent over the token list.
 */
#include "cmd/config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/file.h"
#include "cmd/options.h"
#include "cmd/util.h"

namespace tally::cmd {

// The order sets the lookup priority in FindConfigFile: with both .tallyhaul.json and
// .tallyhaul.yaml present, json wins. Each entry must also be a name CheckConfigContent accepts,
// or a file found under it fails the check.
const std::vector<std::string>& ConfigExtensions() {
  static const std::vector<std::string> exts = {"json",  "toml", "yaml",  "yml",
                                                "properties", "props", "prop", "hcl",
                                                "tfvars", "dotenv", "env",  "ini"};
  return exts;
}

Result<std::string> HomeDirectory() {
  // A HOME that is set but empty falls through to the password database, the same as an unset one.
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  // sysconf returns -1 when the system gives no bound; a 16384-byte buffer is then used for
  // getpwuid_r.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  // A non-zero return is an errno-style code from the lookup itself, such as a buffer too small.
  // When no user matches, the return is zero and found is left null, which is handled below.
  if (rc != 0) return OsError("look up the home directory of the current user", "", rc);
  if (!found || !pw.pw_dir || !*pw.pw_dir) {
    return MakeError("the home directory of the current user is not known ($HOME is not set)");
  }
  return std::string(pw.pw_dir);
}

// Takes the first candidate that stat accepts. Missing names and folders are skipped, so if
// ~/.tallyhaul.json is a directory, ~/.tallyhaul.toml can still be used. Readability is not tested
// here; ReadConfigFile finds that out.
std::optional<std::string> FindConfigFile(const std::string& home) {
  for (const std::string& ext : ConfigExtensions()) {
    std::string path = home + "/.tallyhaul." + ext;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return path;
  }
  return std::nullopt;
}

namespace {

// Whitespace follows std::isspace; each char is cast to unsigned char because passing a negative
// char to isspace is undefined.
std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Splits on newlines and drops one trailing carriage return, so CRLF files check like LF ones. A
// final newline adds no empty line, and empty content gives no lines, which each line-based
// checker accepts as a valid file.
std::vector<std::string> lines(const std::string& content) {
  std::vector<std::string> out;
  std::istringstream in(content);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

Error lineError(std::size_t n, std::string_view what) {
  return Errorf("line {}: {}", n + 1, what);
}

// Java-style properties: every non-comment line is a key with an optional
// value, so only broken \u escapes make a file malformed.
Error checkProperties(const std::string& content) {
  auto ls = lines(content);
  for (std::size_t n = 0; n < ls.size(); ++n) {
    const std::string& l = ls[n];
    // Stops one short of the end, so a backslash as the last character is never inspected. For a
    // line holding a, two backslashes and u, the first backslash skips the second, so the u starts
    // no escape.
    for (std::size_t i = 0; i + 1 < l.size(); ++i) {
      if (l[i] != '\\') continue;
      if (l[i + 1] == 'u') {
        if (i + 6 > l.size()) return lineError(n, "incomplete unicode escape");
        for (std::size_t k = i + 2; k < i + 6; ++k) {
          if (!std::isxdigit(static_cast<unsigned char>(l[k]))) {
            return lineError(n, "invalid unicode escape");
          }
        }
      }
      ++i;  // skip the escaped character
    }
  }
  return Error();
}

// A dot is accepted in a dotenv key as well as letters, digits and underscores.
bool envKeyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}

// dotenv: KEY=VALUE or KEY: VALUE, optionally after "export "; comments start
// with '#'; a quoted value may run over several lines but must end.
Error checkDotenv(const std::string& content) {
  auto ls = lines(content);
  for (std::size_t n = 0; n < ls.size(); ++n) {
    std::string l = trim(ls[n]);
    if (l.empty() || l[0] == '#') continue;
    // The prefix must be lowercase and followed by a space. A bare export is read as a key, which
    // then fails for lack of '=' or ':'.
    if (l.rfind("export ", 0) == 0) l = trim(l.substr(7));
    std::size_t i = 0;
    while (i < l.size() && envKeyChar(l[i])) ++i;
    // A line starting with anything other than a key character, such as =x or -k=v, has an empty
    // key.
    if (i == 0) return lineError(n, "expected a key");
    std::size_t j = i;
    while (j < l.size() && (l[j] == ' ' || l[j] == '\t')) ++j;
    if (j >= l.size() || (l[j] != '=' && l[j] != ':')) return lineError(n, "expected KEY=VALUE");
    std::string value = trim(l.substr(j + 1));
    // Unquoted values are not checked at all; only a value that starts with a quote needs its
    // closing quote found.
    if (value.empty() || (value[0] != '"' && value[0] != '\'')) continue;
    const char quote = value[0];
    // The opening quote is dropped so the scan below cannot take it as the closing one.
    std::string rest = value.substr(1);
    // Find the closing quote, on this line or a later one.
    for (;;) {
      bool closed = false;
      for (std::size_t k = 0; k < rest.size(); ++k) {
        // A backslash skips the next character, so an escaped quote does not close the value.
        if (rest[k] == '\\') {
          ++k;
        } else if (rest[k] == quote) {
          closed = true;
          break;
        }
      }
      if (closed) break;
      // Advancing n here makes the outer loop resume after the closing line, so continuation lines
      // are never parsed as KEY=VALUE. For example, A="x on one line and y" on the next closes on
      // the second line, and any text after the closing quote is ignored. Running out of lines
      // reports the last line.
      if (++n >= ls.size()) return lineError(ls.size() - 1, "unterminated quoted value");
      rest = ls[n];
    }
  }
  return Error();
}

// INI: [section], key = value or key: value, comments with ';' or '#'.
Error checkIni(const std::string& content) {
  auto ls = lines(content);
  for (std::size_t n = 0; n < ls.size(); ++n) {
    std::string l = trim(ls[n]);
    // Comment markers count only at the start of the trimmed line; a ';' after a value is part of
    // that value.
    if (l.empty() || l[0] == ';' || l[0] == '#') continue;
    if (l[0] == '[') {
      // Only the presence of ']' is checked, so trailing text and an empty [] both pass.
      if (l.find(']') == std::string::npos) return lineError(n, "unclosed section");
      continue;
    }
    // The first '=' or ':' splits the key from the value, so in a:b = c the key is a. Only an
    // empty key fails, as in = x.
    std::size_t sep = l.find_first_of("=:");
    if (sep == std::string::npos) return lineError(n, "key-value delimiter not found");
    if (trim(l.substr(0, sep)).empty()) return lineError(n, "empty key");
  }
  return Error();
}

// HCL (also .tfvars): attributes "key = value" and blocks "name "label" { ... }",
// values being strings, numbers, booleans, heredocs, lists and objects.
class HclChecker {
 public:
  // Holds a reference to the text, so the checker must not outlive it; CheckConfigContent creates
  // and uses it within one expression.
  explicit HclChecker(const std::string& s) : s_(s) {}

  // The whole input is tokenized before parsing, so a lexical error anywhere is reported ahead of
  // a grammar error earlier in the file.
  Error Check() {
    if (Error e = tokenize()) return e;
    if (Error e = body(false)) return e;
    return Error();
  }

 private:
  // Heredoc tokens carry no text, because only their presence matters to the grammar. End is a
  // sentinel pushed once after the last token.
  enum Kind { Ident, String, Number, Heredoc, Punct, End };
  struct Token {
    Kind kind;
    std::string text;
  };

  Error tokenize() {
    std::size_t i = 0;
    const std::size_t n = s_.size();
    auto isIdentStart = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
    // After the first character, identifiers may contain '-', '.' and ':', so var.name is a single
    // Ident token.
    auto isIdent = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
             c == ':';
    };
    while (i < n) {
      char c = s_[i];
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++i;
      } else if (c == '#' || (c == '/' && i + 1 < n && s_[i + 1] == '/')) {
        while (i < n && s_[i] != '\n') ++i;
      } else if (c == '/' && i + 1 < n && s_[i + 1] == '*') {
        std::size_t end = s_.find("*/", i + 2);
        if (end == std::string::npos) return MakeError("unterminated comment");
        i = end + 2;
      } else if (std::string_view("{}[]=,").find(c) != std::string_view::npos) {
        tokens_.push_back({Punct, std::string(1, c)});
        ++i;
      } else if (c == '"') {
        std::size_t j = i + 1;
        int interp = 0;  // depth of ${ ... } whose quotes do not end the string
        for (; j < n; ++j) {
          // A newline ends the string with an error only outside interpolation; inside ${ } the
          // template may span lines.
          if (s_[j] == '\n' && interp == 0) return MakeError("unterminated string");
          if (s_[j] == '\\') {
            ++j;
          } else if (s_[j] == '$' && j + 1 < n && s_[j + 1] == '{') {
            // In "${f("k")}", the ${ raises the depth, so the inner quotes are passed over. The
            // '}' brings the depth back to 0 before the final quote ends the string.
            ++interp;
            ++j;
          } else if (s_[j] == '}' && interp > 0) {
            --interp;
          } else if (s_[j] == '"' && interp == 0) {
            break;
          }
        }
        if (j >= n) return MakeError("unterminated string");
        // The String token keeps both of its quotes.
        tokens_.push_back({String, s_.substr(i, j + 1 - i)});
        i = j + 1;
      } else if (c == '<' && i + 1 < n && s_[i + 1] == '<') {
        std::size_t j = i + 2;
        // <<- marks an indented heredoc, whose closing marker may be surrounded by whitespace.
        // With << the line must equal the marker exactly, apart from a trailing carriage return.
        bool indented = j < n && s_[j] == '-';
        if (indented) ++j;
        std::size_t eol = s_.find('\n', j);
        if (eol == std::string::npos) return MakeError("unterminated heredoc");
        // The marker is the trimmed rest of the opening line: after <<EOT the marker is EOT.
        std::string marker = trim(std::string_view(s_).substr(j, eol - j));
        if (marker.empty()) return MakeError("heredoc without a marker");
        std::size_t p = eol + 1;
        bool found = false;
        // The condition p <= n lets the last line be checked even without a final newline. When p
        // reaches n, the line is empty and e stays at n.
        while (p <= n) {
          std::size_t e = s_.find('\n', p);
          if (e == std::string::npos) e = n;
          std::string line = s_.substr(p, e - p);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if ((indented ? trim(line) : line) == marker) {
            found = true;
            // p stops at the newline that ends the marker line, or at n, so tokenizing resumes
            // right after the heredoc.
            p = e;
            break;
          }
          if (e == n) break;
          p = e + 1;
        }
        if (!found) return MakeError("unterminated heredoc");
        tokens_.push_back({Heredoc, ""});
        i = p;
      } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                 ((c == '-' || c == '+') && i + 1 < n &&
                  std::isdigit(static_cast<unsigned char>(s_[i + 1])))) {
        // Numbers run on through letters, digits and dots, and take a sign only right after e or
        // E. So -1.5e-3 is one token, and 12abc also passes as a Number because the digits are not
        // validated.
        std::size_t j = i + 1;
        while (j < n && (std::isalnum(static_cast<unsigned char>(s_[j])) || s_[j] == '.' ||
                         ((s_[j] == '-' || s_[j] == '+') && (s_[j - 1] == 'e' || s_[j - 1] == 'E')))) {
          ++j;
        }
        tokens_.push_back({Number, s_.substr(i, j - i)});
        i = j;
      } else if (isIdentStart(c)) {
        std::size_t j = i + 1;
        while (j < n && isIdent(s_[j])) ++j;
        tokens_.push_back({Ident, s_.substr(i, j - i)});
        i = j;
      } else {
        // Any other character, such as a lone '/' or '<', stops tokenizing with an error.
        return Errorf("unexpected character '{}'", c);
      }
    }
    // End keeps peek in bounds: each step that advances pos_ has first seen a token other than
    // End, so pos_ never moves past it.
    tokens_.push_back({End, ""});
    return Error();
  }

  const Token& peek() const { return tokens_[pos_]; }
  bool isPunct(const char* p) const { return peek().kind == Punct && peek().text == p; }

  // Items up to the end of input (top level) or a closing brace.
  Error body(bool nested) {
    // Newlines are not tokens, so items may be separated by commas or by nothing: a = 1 b = 2 on
    // one line passes.
    for (;;) {
      if (peek().kind == End) return nested ? MakeError("missing '}'") : Error();
      if (isPunct("}")) return nested ? Error() : MakeError("unexpected '}'");
      if (Error e = item()) return e;
      if (isPunct(",")) ++pos_;
    }
  }

  Error item() {
    // One key followed by '=' is an attribute. One or more keys followed by '{' form a block, as
    // in resource "x" "y" { }. Several keys before '=' are refused.
    int keys = 0;
    while (peek().kind == Ident || peek().kind == String) {
      ++pos_;
      ++keys;
    }
    if (keys == 0) return Errorf("expected a key, found '{}'", peek().text);
    if (isPunct("=")) {
      if (keys > 1) return MakeError("a block needs '{' after its labels");
      ++pos_;
      return value();
    }
    if (isPunct("{")) return object();
    return Errorf("expected '=' or '{{' after a key, found '{}'", peek().text);
  }

  Error object() {
    ++pos_;  // '{'
    // body(true) succeeds only when it stops on '}', so the increment below consumes that brace.
    if (Error e = body(true)) return e;
    ++pos_;  // '}'
    return Error();
  }

  Error value() {
    const Token& t = peek();
    switch (t.kind) {
      case String:
      case Number:
      case Heredoc:
        ++pos_;
        return Error();
      case Ident:
        // true and false are the only bare words accepted as values; any other identifier is
        // refused.
        if (t.text == "true" || t.text == "false") {
          ++pos_;
          return Error();
        }
        return Errorf("unknown value '{}'", t.text);
      case Punct:
        if (t.text == "{") return object();
        if (t.text == "[") return list();
        return Errorf("unexpected '{}'", t.text);
      case End:
        return MakeError("missing value");
    }
    // Reached only if kind holds a value outside the enum; it keeps every path returning an Error.
    return MakeError("missing value");
  }

  // Values are separated by commas, and a trailing comma is allowed. For [1, 2,] the parser reads
  // 1, a comma, 2, a comma, then ']' ends the list; [1 2] fails at the 2.
  Error list() {
    ++pos_;  // '['
    for (;;) {
      if (isPunct("]")) {
        ++pos_;
        return Error();
      }
      if (Error e = value()) return e;
      if (isPunct(",")) {
        ++pos_;
      } else if (!isPunct("]")) {
        return MakeError("expected ',' or ']' in a list");
      }
    }
  }

  const std::string& s_;
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
};

}  // namespace

// Extensions are compared case-sensitively, so JSON falls through to the unsupported-type error.
Error CheckConfigContent(std::string_view extension, const std::string& content) {
  const std::string ext(extension);
  // The library parsers report malformed input by throwing, and each exception becomes an Error
  // carrying the parser's message. The hand-written checkers below return Errors instead and run
  // outside the try.
  try {
    if (ext == "json") {
      // Empty text is a parse error for this parser, while the literal null is accepted as a
      // document that holds no settings.
      auto doc = nlohmann::json::parse(content);
      // Settings are a map of keys; any other top-level value holds none.
      if (!doc.is_object() && !doc.is_null()) return MakeError("the document is not an object");
      return Error();
    }
    if (ext == "toml") {
      toml::table doc = toml::parse(content);
      (void)doc;  // parsing is the whole check
      return Error();
    }
    if (ext == "yaml" || ext == "yml") {
      YAML::Node doc = YAML::Load(content);
      // Empty YAML text loads as a null node and passes.
      if (!doc.IsNull() && !doc.IsMap()) return MakeError("the document is not a mapping");
      return Error();
    }
  } catch (const std::exception& e) {
    return MakeError(e.what());
  }
  if (ext == "properties" || ext == "props" || ext == "prop") return checkProperties(content);
  if (ext == "hcl" || ext == "tfvars") return HclChecker(content).Check();
  if (ext == "dotenv" || ext == "env") return checkDotenv(content);
  if (ext == "ini") return checkIni(content);
  return Errorf("unsupported config type \"{}\"", ext);
}

// The extension is taken only when the last dot comes after the last slash. /etc/app.d/config has
// no extension, while /home/u/.tallyhaul.yml gives yml.
Error ReadConfigFile(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return Errorf("unsupported config type for {}", path);
  }
  Result<std::unique_ptr<File>> file = File::OpenRead(path);
  if (!file.ok()) return file.error();
  Result<std::string> content = io::ReadAll(**file);
  // Read-only: a failing close cannot lose anything.
  (void)(*file)->Close();
  // The read result is checked only after the close, so the file is closed on both paths.
  if (!content.ok()) return content.error();
  // dot + 1 leaves the dot out, matching the extension names CheckConfigContent expects.
  return CheckConfigContent(std::string_view(path).substr(dot + 1), *content);
}

void initConfig() {
  // cfgFile holds the config flag. When it names a file, the home directory is never looked up, so
  // a missing home cannot end the run.
  std::string path = cfgFile;
  if (path.empty()) {
    Result<std::string> home = HomeDirectory();
    if (!home.ok()) {
      std::fprintf(stderr, "Error: %s\n", home.error().Message().c_str());
      ExitProcess(1);
    }
    std::optional<std::string> found = FindConfigFile(*home);
    // Finding no candidate file is not an error; the run goes on silently.
    if (!found) return;
    path = *found;
  }
  // Keys could also come from environment variables, but no command reads a
  // key: the file only has to be found and readable.
  if (ReadConfigFile(path)) return;  // a file that cannot be used is ignored on purpose
  // Reached only when the file was read and passed the check for its format.
  std::fprintf(stderr, "Using config file: %s\n", path.c_str());
}

}  // namespace tally::cmd
