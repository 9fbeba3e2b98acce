// JsonWriter: the one JSON encoder of package lines, record hashes and the manifest.
//
// Output is fixed to the byte, because record hashes are computed over it:
// - members are written in the order the caller writes them, never sorted;
// - strings escape the double quote and the backslash with a backslash, line feed, carriage
//   return and tab as \n, \r and \t, every other byte below 0x20 as \u00xx (lower-case hex),
//   U+2028 and U+2029 as \u2028 and \u2029 (they end lines in script engines), and each byte that
//   is not part of valid UTF-8 as \ufffd; all other characters are written as they are;
// - with `escapeHtml`, <, > and & are written as \u003c, \u003e and \u0026 so the text can sit
//   inside HTML unharmed;
// - whole numbers are plain decimal; an absent value is null;
// - the compact form has no white space; the indented form puts each member or element on its
//   own line, `indent` spaces deeper per level, one blank after each colon, closing brackets at
//   the indentation of their opening line, `{}` and `[]` for empty containers, and no line feed
//   at the end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tally::pipeline {

struct JsonOptions {
  bool escapeHtml = false;
  int indent = 0;  // spaces per nesting level; 0 is the compact form
};

class JsonWriter;

// Implemented by every type that has a JSON form.
class JsonMarshaler {
 public:
  virtual ~JsonMarshaler() = default;
  virtual void MarshalJSON(JsonWriter& w) const = 0;
};

// Streams one JSON value after another into `out` (appending; nothing between top-level
// values, so a caller writing lines appends its own line feed). Misuse, such as a value
// without a key inside an object or an unbalanced end, throws std::logic_error.
class JsonWriter {
 public:
  static constexpr int kMaxDepth = 64;

  explicit JsonWriter(std::string& out, JsonOptions options = {});

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Bool(bool v);
  void Null();
  void Value(const JsonMarshaler& m) { m.MarshalJSON(*this); }

  // True when every container opened has been closed.
  bool Complete() const { return depth_ == 0; }
  const JsonOptions& Options() const { return options_; }

 private:
  void beforeValue();
  void lineBreak(int depth);
  void open(char bracket, bool array);
  void close(char bracket, bool array);

  std::string& out_;
  JsonOptions options_;
  int depth_ = 0;
  std::uint64_t arrayBits_ = 0;  // bit d set: the container at depth d + 1 is an array
  bool empty_ = true;            // the innermost open container has no member yet
  bool keyPending_ = false;      // a key was written and its value is due
};

// Appends `s` as a JSON string (with its quotes) under the escaping rules above.
void AppendJsonString(std::string& out, std::string_view s, bool escapeHtml);

// The JSON text of `m`.
std::string MarshalJson(const JsonMarshaler& m, JsonOptions options = {});

}  // namespace tally::pipeline
