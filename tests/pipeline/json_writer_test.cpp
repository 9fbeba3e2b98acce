/*
 * Exercises JSON output: string escaping by AppendJsonString with and without HTML escaping,
 * compact and indented layout by JsonWriter, the full integer range and misuse that must throw
 * std::logic_error. A randomized round trip then writes Generator trees of Node, a JsonMarshaler,
 * through MarshalJson. It passes each text with the length-prefixed form from appendTagged to a
 * Python script and expects the script to answer "ok" with the document count.
 */
#include "pipeline/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/text.h"

namespace tally::pipeline {
namespace {

// Returns the quoted, escaped form of s as AppendJsonString appends it.
std::string quoted(std::string_view s, bool html) {
  std::string out;
  AppendJsonString(out, s, html);
  return out;
}

TEST(JsonWriter, Escaping) {
  struct Case {
    std::string in, htmlOff, htmlOn;
  } cases[] = {
      {"", R"("")", R"("")"},
      {"plain text 123", R"("plain text 123")", R"("plain text 123")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {std::string("\0\x01\x08\x0c\x1f\x7f", 6), R"("\u0000\u0001\u0008\u000c\u001f)" "\x7f\"",
       R"("\u0000\u0001\u0008\u000c\u001f)" "\x7f\""},
      {"<a href='x'>&amp;</a>", R"("<a href='x'>&amp;</a>")",
       R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")", R"("line\u2028para\u2029")"},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \xEF\xBF\xBD", "\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \xEF\xBF\xBD\"",
       "\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \xEF\xBF\xBD\""},
      // Every byte outside valid UTF-8 becomes one U+FFFD escape.
      {"a\xFF" "b", R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xC0\xAF\xED\xA0\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")",
       R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"x\xF0\x9F\x98", R"("x\ufffd\ufffd\ufffd")", R"("x\ufffd\ufffd\ufffd")"},
      // Long runs go through the block scanner; the special byte sits past the first blocks.
      {std::string(40, 'a') + "<" + std::string(17, 'b') + "\x01",
       "\"" + std::string(40, 'a') + "<" + std::string(17, 'b') + "\\u0001\"",
       "\"" + std::string(40, 'a') + "\\u003c" + std::string(17, 'b') + "\\u0001\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.in, false), c.htmlOff) << c.in;
    EXPECT_EQ(quoted(c.in, true), c.htmlOn) << c.in;
  }
  for (int b = 0; b < 0x20; ++b) {
    if (b == '\n' || b == '\r' || b == '\t') continue;
    char want[9];
    std::snprintf(want, sizeof want, "\"\\u%04x\"", b);
    EXPECT_EQ(quoted(std::string(1, static_cast<char>(b)), false), want);
  }
}

// The writer inserts commas and colons itself and adds no whitespace in compact mode. HTML
// escaping is off by default, so "R&D <cpu>" stays raw. Complete is true once the top-level object
// is closed.
TEST(JsonWriter, CompactLineOfNestedRecords) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("resource_type");
  w.String("Computer");
  w.Key("computer");
  w.BeginObject();
  w.Key("machine_id");
  w.String("m-1");
  w.Key("hdd_count");
  w.Int(2);
  w.Key("processors");
  w.BeginArray();
  w.BeginObject();
  w.Key("name");
  w.String("R&D <cpu>");
  w.Key("clock_speed_max");
  w.Int(0);
  w.EndObject();
  w.EndArray();
  w.Key("keys");
  w.Null();
  w.Key("tags");
  w.BeginArray();
  w.EndArray();
  w.Key("on");
  w.Bool(true);
  w.EndObject();
  w.EndObject();
  EXPECT_TRUE(w.Complete());
  EXPECT_EQ(out,
            R"({"resource_type":"Computer","computer":{"machine_id":"m-1","hdd_count":2,)"
            R"("processors":[{"name":"R&D <cpu>","clock_speed_max":0}],"keys":null,)"
            R"("tags":[],"on":true}})");

  // Values follow one another; a line writer adds its own line feeds.
  out += '\n';
  // After one complete top-level value the writer accepts another one and emits no separator of
  // its own.
  w.BeginArray();
  w.Int(1);
  w.EndArray();
  out += '\n';
  EXPECT_EQ(out.substr(out.find('\n')), "\n[1]\n");
}

// With indent 4, each member or item sits on its own line at depth times 4 spaces, a key is
// followed by ": ", empty containers stay "{}" or "[]", and a closing bracket returns to its
// parent's depth.
TEST(JsonWriter, IndentedLayout) {
  std::string out;
  JsonWriter w(out, {.escapeHtml = true, .indent = 4});
  w.BeginObject();
  w.Key("a&b");
  w.String("<x>");
  w.Key("list");
  w.BeginArray();
  w.Int(1);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.BeginArray();
  w.Bool(false);
  w.EndArray();
  w.EndArray();
  w.Key("obj");
  w.BeginObject();
  w.Key("k");
  w.Null();
  w.EndObject();
  w.Key("empty");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(out,
            "{\n"
            "    \"a\\u0026b\": \"\\u003cx\\u003e\",\n"
            "    \"list\": [\n"
            "        1,\n"
            "        {},\n"
            "        [],\n"
            "        [\n"
            "            false\n"
            "        ]\n"
            "    ],\n"
            "    \"obj\": {\n"
            "        \"k\": null\n"
            "    },\n"
            "    \"empty\": {}\n"
            "}");

  std::string empty;
  JsonWriter e(empty, {.indent = 4});
  e.BeginObject();
  e.EndObject();
  EXPECT_EQ(empty, "{}");
}

// The int64 minimum must print without overflow, and Uint covers the whole uint64 range.
TEST(JsonWriter, Integers) {
  struct Case {
    std::int64_t v;
    const char* want;
  } cases[] = {{0, "0"}, {-1, "-1"}, {1234567890123, "1234567890123"},
               {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
               {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"}};
  for (const auto& c : cases) {
    std::string out;
    JsonWriter(out).Int(c.v);
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  JsonWriter(out).Uint(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "18446744073709551615");
}

// Each case must throw at the offending call. kMaxDepth + 1 nested arrays go one level past the
// limit.
TEST(JsonWriter, MisuseThrows) {
  struct Case {
    const char* name;
    void (*steps)(JsonWriter&);
  } cases[] = {
      {"value without key", [](JsonWriter& w) { w.BeginObject(); w.Int(1); }},
      {"key in array", [](JsonWriter& w) { w.BeginArray(); w.Key("k"); }},
      {"key at top level", [](JsonWriter& w) { w.Key("k"); }},
      {"two keys", [](JsonWriter& w) { w.BeginObject(); w.Key("a"); w.Key("b"); }},
      {"end without value", [](JsonWriter& w) { w.BeginObject(); w.Key("a"); w.EndObject(); }},
      {"end array of object", [](JsonWriter& w) { w.BeginObject(); w.EndArray(); }},
      {"end object of array", [](JsonWriter& w) { w.BeginArray(); w.EndObject(); }},
      {"end with nothing open", [](JsonWriter& w) { w.EndArray(); }},
      {"too deep", [](JsonWriter& w) { for (int i = 0; i <= JsonWriter::kMaxDepth; ++i) w.BeginArray(); }},
  };
  for (const auto& c : cases) {
    std::string out;
    JsonWriter w(out);
    EXPECT_THROW(c.steps(w), std::logic_error) << c.name;
  }
}

// ---- round trip through Python's json module ----

// A JSON value for tests; writes itself through the marshaler interface the record types use.
struct Node : JsonMarshaler {
  // Only the members that match kind are written; the rest keep their defaults.
  enum Kind { Null, Bool, Int, Str, Arr, Obj } kind = Null;
  bool b = false;
  std::int64_t i = 0;
  std::string s;
  std::vector<std::pair<std::string, Node>> members;
  std::vector<Node> items;

  // Children go through w.Value, so nested nodes are written through the same marshaler interface.
  void MarshalJSON(JsonWriter& w) const override {
    switch (kind) {
      case Null: w.Null(); break;
      case Bool: w.Bool(b); break;
      case Int: w.Int(i); break;
      case Str: w.String(s); break;
      case Arr:
        w.BeginArray();
        for (const Node& n : items) w.Value(n);
        w.EndArray();
        break;
      case Obj:
        w.BeginObject();
        for (const auto& [k, v] : members) {
          w.Key(k);
          w.Value(v);
        }
        w.EndObject();
        break;
    }
  }
};

// What a reader sees in a string we wrote: each byte outside valid UTF-8 is U+FFFD.
std::string decodedText(std::string_view s) {
  std::string out;
  // Advances by the size DecodeRune reports and re-encodes each rune, so the result holds the text
  // a reader decodes.
  for (std::size_t i = 0; i < s.size();) {
    text::DecodedRune d = text::DecodeRune(s, i);
    text::AppendRune(out, d.rune);
    i += d.size;
  }
  return out;
}

// Encodes the expected content: n, t or f, i<value>;, s<byte count>:<decoded text>, a<count>:
// followed by items, and o<count>: followed by key and value pairs. Counts are taken after
// decoding, so they match what a reader gets.
void appendTagged(std::string& out, const Node& n) {
  auto str = [&](std::string_view s) {
    std::string t = decodedText(s);
    out += "s" + std::to_string(t.size()) + ":" + t;
  };
  switch (n.kind) {
    case Node::Null: out += 'n'; break;
    case Node::Bool: out += n.b ? 't' : 'f'; break;
    case Node::Int: out += "i" + std::to_string(n.i) + ";"; break;
    case Node::Str: str(n.s); break;
    case Node::Arr:
      out += "a" + std::to_string(n.items.size()) + ":";
      for (const Node& c : n.items) appendTagged(out, c);
      break;
    case Node::Obj:
      out += "o" + std::to_string(n.members.size()) + ":";
      for (const auto& [k, v] : n.members) {
        str(k);
        appendTagged(out, v);
      }
      break;
  }
}

// The tree is fixed by the seed, so a failing run produces the same documents again.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // The root is always an array or an object. Plain documents draw strings only from kPlain.
  Node document(bool plain) {
    plain_ = plain;
    return value(0, true);
  }

 private:
  // A string has 0 to 12 pieces. Outside plain mode each piece comes from kOther with probability
  // one in four.
  std::string text() {
    // Pieces the two encoders write alike, then the ones only ours escapes (or that are not
    // valid UTF-8 at all).
    static const std::vector<std::string> kPlain = {
        "a", "Zz", "0", " ", "key", "\"", "\\", "\n", "\r", "\t", "\x01", "\x1f", "/",
        "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "<", ">", "&"};
    static const std::vector<std::string> kOther = {
        "\x08", "\x0c", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xFF", "\xC3", "\xE2\x82", "\xC0\xAF",
        "\xED\xA0\x80", "\xF4\x90\x80\x80", std::string(1, '\0'), std::string(20, 'x')};
    std::string s;
    int n = pick(0, 12);
    for (int k = 0; k < n; ++k) {
      if (!plain_ && pick(0, 3) == 0) {
        s += kOther[pick(0, static_cast<int>(kOther.size()) - 1)];
      } else {
        s += kPlain[pick(0, static_cast<int>(kPlain.size()) - 1)];
      }
    }
    return s;
  }

  Node value(int depth, bool root) {
    Node n;
    // Kinds index the enum from Null = 0 to Obj = 5. The root picks 4 or 5, depth below 4 picks
    // any kind, and deeper nodes only scalars 0 to 3, so nesting stops at depth 4.
    int k = (root || depth < 4) ? pick(root ? 4 : 0, 5) : pick(0, 3);
    n.kind = static_cast<Node::Kind>(k);
    switch (n.kind) {
      case Node::Bool: n.b = pick(0, 1) == 1; break;
      case Node::Int: {
        static const std::int64_t kInts[] = {0, -1, 7, 1 << 20, std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::max()};
        // Half the values come from the fixed list, which includes both extremes; the other half
        // are raw 64-bit random numbers.
        n.i = pick(0, 1) ? kInts[pick(0, 5)] : static_cast<std::int64_t>(rng_());
        break;
      }
      case Node::Str: n.s = text(); break;
      case Node::Arr:
        for (int c = pick(0, 4); c > 0; --c) n.items.push_back(value(depth + 1, false));
        break;
      case Node::Obj:
        // Keys are unique (the position is part of each) so a dict can stand for the object.
        for (int c = pick(0, 4); c > 0; --c) {
          n.members.emplace_back(text() + "#" + std::to_string(n.members.size()),
                                 value(depth + 1, false));
        }
        break;
      case Node::Null: break;
    }
    return n;
  }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::mt19937_64 rng_;
  bool plain_ = false;
};

// Documents cycle on d: even d is plain, d % 4 < 2 is indented, and only odd d with d % 8 >= 4 (5
// and 7 of every 8) escapes HTML. Each frame is a header line "doc <layout> <plain> <text length>
// <expected length>", then the text and the expected form back to back, split by those lengths.
TEST(JsonWriter, PythonsJsonReadsWhatWeWrite) {
  if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 with its json module is not available; round trip skipped";
  }
  Generator gen(20240501);
  std::string frames;
  const int kDocuments = 2000;
  for (int d = 0; d < kDocuments; ++d) {
    bool plain = d % 2 == 0;
    bool indent = d % 4 < 2;
    // Plain documents are compared with Python's own output, which leaves <, > and & alone.
    bool html = !plain && d % 8 >= 4;
    Node doc = gen.document(plain);
    std::string text = MarshalJson(doc, {.escapeHtml = html, .indent = indent ? 4 : 0});
    if (html) {
      // With HTML escaping on, no raw <, > or & may remain anywhere in the text.
      EXPECT_EQ(text.find_first_of("<>&"), std::string::npos) << text;
    }
    std::string expected;
    appendTagged(expected, doc);
    frames += "doc " + std::string(indent ? "indent" : "compact") + (plain ? " 1 " : " 0 ") +
              std::to_string(text.size()) + " " + std::to_string(expected.size()) + "\n" + text +
              expected;
  }
  // The process id in the name keeps concurrent test runs from sharing a file.
  auto path = std::filesystem::temp_directory_path() /
              ("tally-json-roundtrip-" + std::to_string(::getpid()) + ".bin");
  {
    std::ofstream f(path, std::ios::binary);
    f.write(frames.data(), static_cast<std::streamsize>(frames.size()));
  }
  // stderr is merged so that a Python error shows in the failure message.
  std::string cmd =
      "python3 " TALLY_SOURCE_DIR "/tests/pipeline/json_roundtrip.py " + path.string() + " 2>&1";
  std::string output;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  int status = pclose(p);
  // The file is removed before the checks, since a failed EXPECT does not return.
  std::filesystem::remove(path);
  EXPECT_EQ(status, 0) << output;
  // The script must print exactly "ok 2000" with a line feed.
  EXPECT_EQ(output, "ok " + std::to_string(kDocuments) + "\n");
}

}  // namespace
}  // namespace tally::pipeline
