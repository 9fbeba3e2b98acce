/*
 * Tests CsvReader, which reads CSV records from an io::Reader, and the cell cleaning helpers.
 * parseAll drains a reader into rows, the start line of each record and the text of the error that
 * stopped it. runCases repeats each table case at several buffer sizes so every parser state meets
 * a refill. Further tests cover field count errors, persistent EOF and stream failures, a 50 MiB
 * cell, and agreement with Python's csv module on generated cases read back through CaseStream.
 */
#include "pipeline/csv_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/io.h"

namespace tally::pipeline {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Small read sizes make every state of the reader meet a refill.
constexpr std::size_t kBufferSizes[] = {1, 2, 3, 7, 64, CsvReader::kDefaultBufferSize};

// Everything one full read produces; end is "EOF" when the input ran out normally.
struct Parsed {
  Rows rows;
  std::vector<std::int64_t> lines;  // start line of each record
  std::string end;                  // text of the error that stopped reading
};

// cells holds string_views, so each row is copied into owned strings before the next Read.
Parsed parseAll(const std::string& input, std::size_t bufferSize) {
  io::StringReader in(input);
  CsvReader reader(in, bufferSize);
  Parsed p;
  std::vector<std::string_view> cells;
  for (;;) {
    Error e = reader.Read(cells);
    if (e) {
      p.end = e.Message();
      break;
    }
    p.rows.emplace_back(cells.begin(), cells.end());
    // Line() is read right after each record, giving the line on which that record started.
    p.lines.push_back(reader.Line());
  }
  return p;
}

// Makes inputs readable in failure traces: line feeds and carriage returns become escapes, and
// other control bytes and all non-ASCII bytes become \x hex pairs.
std::string show(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// lines is compared only when given, and end defaults to "EOF" for inputs that should read to the
// end.
struct Case {
  const char* name;
  std::string input;
  Rows rows;
  std::vector<std::int64_t> lines = {};  // checked when given
  std::string end = "EOF";
};

// For each case, parses again at every size in kBufferSizes; the trace names the case, the shown
// input and the size.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    for (std::size_t size : kBufferSizes) {
      Parsed p = parseAll(c.input, size);
      SCOPED_TRACE(fmt::format("case {} [{}], buffer {}", c.name, show(c.input), size));
      EXPECT_EQ(p.rows, c.rows);
      EXPECT_EQ(p.end, c.end);
      if (!c.lines.empty()) {
        EXPECT_EQ(p.lines, c.lines);
      }
    }
  }
}

// Fixes the lenient dialect. Empty lines are skipped but still counted, # has no meaning, and a
// quote starts a quoted cell only as a cell's first character. CRLF inside quotes becomes LF, a
// lone CR is a character, a final CR is dropped, and an open quote runs to the end of input.
TEST(CsvReader, Dialect) {
  runCases({
      {"empty input", "", {}},
      {"plain", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}, {1, 2}},
      {"no final line end", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"crlf", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}, {1, 2}},
      {"leading and trailing blanks kept", " a , b,c ", {{" a ", " b", "c "}}},
      {"empty cells", "a,,\n,,\n", {{"a", "", ""}, {"", "", ""}}},
      {"empty lines skipped", "\n\na\n\r\n\nb\n\n", {{"a"}, {"b"}}, {3, 6}},
      {"line of blanks is a record", "a\n  \nb", {{"a"}, {"  "}, {"b"}}},
      {"no comment character", "#a,b\n", {{"#a", "b"}}},
      {"quoted comma and line feed", "\"a,b\",\"c\nd\"\ne,f\n", {{"a,b", "c\nd"}, {"e", "f"}},
       {1, 3}},
      {"doubled quote", "\"a\"\"b\",\"\"\"\"", {{"a\"b", "\""}}},
      {"empty quoted cells", "\"\",\"\"\n\"\"", {{"", ""}}, {},
       "record on line 2: wrong number of fields"},
      {"quote inside unquoted cell", "a\"b,c\"\n", {{"a\"b", "c\""}}},
      {"crlf inside quoted cell becomes lf", "\"a\r\nb\"\r\nc\r\n", {{"a\nb"}, {"c"}}, {1, 3}},
      {"lone cr is a character", "a\rb,\rc\n", {{"a\rb", "\rc"}}},
      {"lone cr inside quoted cell", "\"a\rb\"\n", {{"a\rb"}}},
      {"cr before crlf", "a\r\r\n", {{"a\r"}}},
      {"line of one cr is a record", "\r\r\nx", {{"\r"}, {"x"}}},
      {"trailing cr dropped", "a,b\r", {{"a", "b"}}},
      {"trailing cr dropped after quote", "\"a\"\r", {{"a"}}},
      {"only crlf", "\r\n\r\n", {}},
      {"only cr", "\r", {}},
      {"open quote at end", "a,\"bc", {{"a", "bc"}}},
      {"open quote across lines at end", "a,\"b\nc\n", {{"a", "b\nc\n"}}},
      {"lone quote", "\"", {{""}}},
      // A quote that is neither doubled nor followed by a comma or a line end stays a
      // character, and the cell goes on until a quote that is.
      {"stray quote then text", "\"a\"b\"", {{"a\"b"}}},
      {"stray quote before doubled", "\"a\"\"\"", {{"a\""}}},
      {"stray quote then blank keeps the comma", "\"a\" ,b\n", {{"a\" ,b\n"}}},
      {"stray quote swallows the next line", "\"a\" ,b\nc,d\n", {{"a\" ,b\nc,d\n"}}},
      {"stray quote then quoted closing", "\"a\"x,\"b\"\n", {{"a\"x,\"b"}}},
      {"stray quote then lone cr", "\"a\"\rb\"\n", {{"a\"\rb"}}},
      {"quote after blank is unquoted", " \"a,b\"", {{" \"a", "b\""}}},
  });
}

// Only the first bytes of the input are checked for a mark, and at most one is removed. Later,
// repeated or partial marks are ordinary data, and nothing is converted to another encoding, so
// zero bytes left over reach the cells.
TEST(CsvReader, ByteOrderMarks) {
  // Example, "utf-16 le before one zero": the three bytes are one short of the four-byte utf-32 le
  // mark, so the two-byte mark is dropped and the zero byte becomes a one-character cell.
  runCases({
      {"utf-32 be", std::string("\x00\x00\xFE\xFF" "a,b", 7), {{"a", "b"}}},
      {"utf-32 le", std::string("\xFF\xFE\x00\x00" "a,b", 7), {{"a", "b"}}},
      {"utf-8", "\xEF\xBB\xBF" "a,b", {{"a", "b"}}},
      {"utf-16 be", "\xFE\xFF" "a,b", {{"a", "b"}}},
      {"utf-16 le", "\xFF\xFE" "a,b", {{"a", "b"}}},
      // The utf-32 little-endian mark is tested first, so its two zero bytes go with it.
      {"utf-16 le before zeros", std::string("\xFF\xFE\x00\x00\x00", 5), {{std::string(1, '\0')}}},
      {"utf-16 le before one zero", std::string("\xFF\xFE\x00", 3), {{std::string(1, '\0')}}},
      {"only one mark dropped", "\xEF\xBB\xBF\xEF\xBB\xBF" "a", {{"\xEF\xBB\xBF" "a"}}},
      {"mark only", "\xEF\xBB\xBF", {}},
      {"mark later is data", "a\n\xEF\xBB\xBF" "b", {{"a"}, {"\xEF\xBB\xBF" "b"}}},
      {"partial mark is data", "\xEF\xBB" "a", {{"\xEF\xBB" "a"}}},
      {"no conversion", std::string("\xFE\xFF\x00" "a", 4), {{std::string("\x00" "a", 2)}}},
  });
}

// The error names the line where the bad record begins, counting skipped empty lines and the lines
// inside quoted cells. parseAll stops at that first error.
TEST(CsvReader, WrongNumberOfFieldsNamesTheRecordsFirstLine) {
  runCases({
      {"short row", "a,b,c\n1,2,3\n\n4,5\n", {{"a", "b", "c"}, {"1", "2", "3"}}, {1, 2},
       "record on line 4: wrong number of fields"},
      {"after a cell over two lines", "a,b\n\"x\ny\",2\n3,4,5\n",
       {{"a", "b"}, {"x\ny", "2"}}, {1, 2}, "record on line 4: wrong number of fields"},
      {"the long record starts on its first line", "a\nb\n\"c\nd\",e\n", {{"a"}, {"b"}}, {1, 2},
       "record on line 3: wrong number of fields"},
      {"crlf lines", "a,b\r\n\r\n1\r\n", {{"a", "b"}}, {1}, "record on line 3: wrong number of fields"},
  });
}

// A field count error does not stop the reader. The bad record comes with the error, the next Read
// goes on, FieldCount stays at the first record's width, and Records counts the bad record too.
TEST(CsvReader, ContinuesAfterWrongNumberOfFields) {
  io::StringReader in("a,b\n1\n2,3\n");
  CsvReader reader(in);
  std::vector<std::string_view> cells;
  ASSERT_FALSE(reader.Read(cells));
  EXPECT_EQ(reader.FieldCount(), 2);
  Error e = reader.Read(cells);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "record on line 2: wrong number of fields");
  EXPECT_EQ(cells, (std::vector<std::string_view>{"1"}));  // the offending record is delivered
  ASSERT_FALSE(reader.Read(cells));
  EXPECT_EQ(cells, (std::vector<std::string_view>{"2", "3"}));
  EXPECT_EQ(reader.Line(), 3);
  EXPECT_EQ(reader.Records(), 3);
}

// After the input is used up, every further Read returns kind EndOfFile with the text "EOF" and
// leaves cells empty.
TEST(CsvReader, EndOfInputIsEofAndStays) {
  io::StringReader in("x\n");
  CsvReader reader(in);
  std::vector<std::string_view> cells;
  ASSERT_FALSE(reader.Read(cells));
  for (int i = 0; i < 2; ++i) {
    Error e = reader.Read(cells);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Kind(), ErrorKind::EndOfFile);
    EXPECT_EQ(e.Message(), "EOF");
    EXPECT_TRUE(cells.empty());
  }
}

// Delivers `data` in pieces of `piece` bytes, then fails with `failure`.
class FailingReader : public io::Reader {
 public:
  FailingReader(std::string data, std::size_t piece, Error failure)
      : data_(std::move(data)), piece_(piece), failure_(std::move(failure)) {}
  // Hands out at most piece bytes per call, then returns the same failure on every call once data
  // is used up.
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ == data_.size()) return failure_;
    std::size_t k = std::min({n, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
  Error failure_;
};

// A stream error comes back as that same error, neither wrapped nor turned into EOF, wherever
// parsing stands, and later Reads return it again. Records finished before it are delivered; a
// half-read record such as the final c,d is not.
TEST(CsvReader, StreamFailuresAreReturnedUnchanged) {
  struct FailCase {
    const char* name;
    std::string data;
    Rows before;  // records read before the failure shows
  } cases[] = {
      {"at the start", "", {}},
      {"inside the mark", "\xEF\xBB", {}},
      {"after a record", "a,b\n", {{"a", "b"}}},
      {"inside a cell", "a,b\nc,d", {{"a", "b"}}},
      {"inside a quoted cell", "a,b\n\"c\n", {{"a", "b"}}},
      {"after a carriage return", "a,b\nc,d\r", {{"a", "b"}}},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{1000}}) {
      SCOPED_TRACE(fmt::format("{} piece {}", c.name, piece));
      Error failure = MakeError("disk on fire");
      FailingReader in(c.data, piece, failure);
      // A four-byte buffer forces refills, so failures arrive in the middle of records.
      CsvReader reader(in, 4);
      std::vector<std::string_view> cells;
      Rows got;
      Error e;
      while (!(e = reader.Read(cells))) got.emplace_back(cells.begin(), cells.end());
      EXPECT_TRUE(e.SameAs(failure)) << e.Message();
      EXPECT_EQ(got, c.before);
      EXPECT_TRUE(reader.Read(cells).SameAs(failure));  // and it stays
    }
  }
}

// A 50 MiB quoted cell with commas every 4096 bytes and line feeds every 65536 bytes from offset
// 100 must come back byte for byte. The next record's line number must count every line feed
// inside it.
TEST(CsvReader, FiftyMegabyteCell) {
  const std::size_t size = 50u << 20;
  std::string big(size, 'x');
  for (std::size_t i = 0; i < size; i += 4096) big[i] = ',';  // quoted: commas are text
  // Each line feed inside the quotes adds one to the starting line of the following record.
  for (std::size_t i = 100; i < size; i += 65536) big[i] = '\n';
  const std::size_t tailSize = 4u << 20;
  std::string input;
  input.reserve(size + tailSize + 64);
  input.append("h1,h2\n\"").append(big).append("\",tail\nunquoted,").append(tailSize, 'y');

  io::StringReader in(std::move(input));
  CsvReader reader(in);
  std::vector<std::string_view> cells;
  ASSERT_FALSE(reader.Read(cells));
  ASSERT_FALSE(reader.Read(cells));
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_TRUE(cells[0] == big);
  EXPECT_EQ(cells[1], "tail");
  std::int64_t newlines = std::count(big.begin(), big.end(), '\n');
  ASSERT_FALSE(reader.Read(cells));
  EXPECT_EQ(reader.Line(), 3 + newlines);
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[1].size(), tailSize);
  EXPECT_EQ(cells[1].find_first_not_of('y'), std::string_view::npos);
  // The last record has no line end, and the read after it ends with EOF.
  EXPECT_EQ(reader.Read(cells).Message(), "EOF");
}

// CleanCell removes U+FFFD and every byte that is not part of a valid UTF-8 sequence at its own
// position. It returns a view of the input itself when nothing changes and a cleaned copy
// otherwise, and IsCleanCell and AppendCleanCell must agree with it.
TEST(CsvCleaning, CleanCell) {
  struct CleanCase {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80"},
      {"a\xEF\xBF\xBD" "b\xEF\xBF\xBD", "ab"},          // U+FFFD characters go
      {"a\xFF" "b\x80" "c", "abc"},                      // stray bytes go
      {"a\xC3", "a"},                                     // cut short at the end
      {"\xE2\x82" "x", "x"},                              // cut short in the middle
      {"\xC0\xAF" "x", "x"},                              // overlong
      {"\xED\xA0\x80" "x", "x"},                          // surrogate
      {"\xF4\x90\x80\x80" "x", "x"},                      // above U+10FFFF
      // Each byte is judged where it stands: dropping the U+FFFD between the halves of a euro
      // sign must not join them into one.
      {"\xE2\xEF\xBF\xBD\x82\xAC", ""},
      {"\xE2\x82\xAC\xFF\xE2\x82\xAC", "\xE2\x82\xAC\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.in));
    std::string scratch;
    std::string_view got = CleanCell(c.in, scratch);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(IsCleanCell(c.in), c.in == c.want);
    if (c.in == c.want) {
      EXPECT_EQ(got.data(), c.in.data());  // clean text is not copied
    }
    std::string appended = "<";
    AppendCleanCell(appended, c.in);
    EXPECT_EQ(appended, "<" + c.want);
  }
}

// CleanHeaderCell cleans first, then trims white space including Unicode spaces, then strips
// surrounding quotes, doubled ones too. Blanks inside the quotes and a lone inner quote stay, so "
// Name " keeps its blanks.
TEST(CsvCleaning, CleanHeaderCell) {
  struct HeaderCase {
    std::string in, want;
  } cases[] = {
      {"Name", "Name"},
      {" \"Name\" ", "Name"},
      {"\"\"Name\"\"", "Name"},
      {"\" Name \"", " Name "},  // blanks inside the quotes stay
      {"\t\r\n Name \xC2\xA0\xE3\x80\x80", "Name"},  // no-break and ideographic spaces too
      {"\xE2\x80\x83Na me\xE2\x80\xA9", "Na me"},
      {"Na\xFFme\xEF\xBF\xBD", "Name"},
      {"\xFF \"x\"", "x"},  // cleaning comes before trimming
      {"   ", ""},
      {"\"\"", ""},
      {"a\"b", "a\"b"},
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // zero-width space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(CleanHeaderCell(c.in), c.want) << show(c.in);
}

// Reads the script's binary stream: see tests/pipeline/csv_differential.py.
class CaseStream {
 public:
  explicit CaseStream(std::string data) : data_(std::move(data)) {}
  // Each case is a header line "case <inputLen> <rowCount>" followed by the raw input bytes, then,
  // for each row, a cell count line and, per cell, a length line followed by the raw bytes. Throws
  // runtime_error on a bad header or truncated data, and returns false only at the end of the
  // data.
  bool Next(std::string& input, Rows& rows) {
    if (pos_ >= data_.size()) return false;
    std::size_t inputLen = 0, rowCount = 0;
    std::string head = line();
    if (std::sscanf(head.c_str(), "case %zu %zu", &inputLen, &rowCount) != 2) {
      throw std::runtime_error("bad case header: " + head);
    }
    input = take(inputLen);
    rows.assign(rowCount, {});
    for (auto& row : rows) {
      // Lengths come before raw bytes because cells may hold line feeds or any other byte.
      row.resize(std::stoul(line()));
      for (auto& cell : row) cell = take(std::stoul(line()));
    }
    return true;
  }

 private:
  std::string line() {
    std::size_t nl = data_.find('\n', pos_);
    if (nl == std::string::npos) throw std::runtime_error("truncated case stream");
    std::string s = data_.substr(pos_, nl - pos_);
    pos_ = nl + 1;
    return s;
  }
  std::string take(std::size_t n) {
    // Compares by subtraction so a huge n cannot overflow pos_ + n.
    if (data_.size() - pos_ < n) throw std::runtime_error("truncated case stream");
    std::string s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  std::string data_;
  std::size_t pos_ = 0;
};

// Runs cmd through the shell and collects all its standard output; status receives pclose's
// result, or -1 if popen failed.
std::string runCommand(const std::string& cmd, int& status) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) {
    status = -1;
    return out;
  }
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  status = pclose(f);
  return out;
}

// Skipped when python3 or its csv module is missing. The script, with a fixed seed, emits 1000
// cases, each parsed at buffer sizes 1, 5 and the default. A case fails if its rows differ or
// reading ends with anything but EOF, and the loop stops after five failures.
TEST(CsvReader, AgreesWithPythonsCsvModule) {
  if (std::system("python3 -c 'import csv' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 with its csv module is not available; differential test skipped";
  }
  int status = 0;
  std::string stream = runCommand(
      "python3 " TALLY_SOURCE_DIR "/tests/pipeline/csv_differential.py --seed 7 --count 1000",
      status);
  ASSERT_EQ(status, 0) << "csv_differential.py failed";
  CaseStream cases(std::move(stream));
  std::string input;
  Rows want;
  int count = 0, failures = 0;
  while (cases.Next(input, want) && failures < 5) {
    ++count;
    for (std::size_t size : {std::size_t{1}, std::size_t{5}, CsvReader::kDefaultBufferSize}) {
      Parsed got = parseAll(input, size);
      if (got.rows != want || got.end != "EOF") {
        ++failures;
        ADD_FAILURE() << "case " << count << " buffer " << size << " input [" << show(input)
                      << "] ended with " << got.end;
        break;
      }
    }
  }
  // Also fails if the stream held fewer than 1000 cases or the loop stopped early.
  EXPECT_EQ(count, 1000);
}

}  // namespace
}  // namespace tally::pipeline
