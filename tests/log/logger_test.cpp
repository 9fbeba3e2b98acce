/*
 * Tests the logger that travels inside a Context. Info, Error and Debug look up the logger stored
 * by New, and With binds key/value pairs that are written after the level. Each entry becomes one
 * key=value line handed to an io::Writer. Capture points a logger at a string so whole lines can
 * be compared, while CountingWriter and FdWriter count writes, fail on demand or write to a real
 * pipe. Table tests fix how values and keys are encoded, and later tests cover refused entries,
 * stored formatters and whole lines under concurrency.
 */
#include "log/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/sync_writer.h"

namespace tally::log {
namespace {

// A context with a logger writing into a string.
struct Capture {
  // Held as a shared pointer so the logger in ctx and out() refer to the same StringWriter.
  std::shared_ptr<io::StringWriter> sink = std::make_shared<io::StringWriter>();
  // Declared after sink, so member initialisation order has already built the writer that New
  // receives; swapping the two fields would pass New an empty pointer.
  Context ctx = New(Context::Background(), sink);
  const std::string& out() const { return sink->out; }
};

// Counts writes and can be told to fail.
class CountingWriter : public io::Writer {
 public:
  // Counts every call, failing ones included, so a test can show that one entry costs exactly one
  // Write.
  tally::Error Write(std::string_view data) override {
    ++writes;
    // A failing call appends nothing, so out keeps only the lines written before fail was set.
    if (fail) return tally::MakeError("disk full");
    out.append(data);
    return tally::Error();
  }
  std::string out;
  int writes = 0;
  bool fail = false;
};

struct Machine {
  // The ValueEncoding table expects a Value made from this type to log this text, quoted because
  // it contains a blank.
  std::string String() const { return "machine " + id; }
  std::string id;
};

// With no logger in the context the log calls must simply return, and With must still give back a
// usable context that also has no logger.
TEST(Logging, NoLoggerInContextDoesNothing) {
  Context ctx = Context::Background();
  Info(ctx, "msg", "hello");
  Error(ctx, "msg", "hello", "err", tally::MakeError("boom"));
  Debug(ctx, "msg", "hello");
  EXPECT_EQ(FromContext(ctx), nullptr);

  Context bound = With(ctx, "pipe", "Sort");
  EXPECT_EQ(FromContext(bound), nullptr);
  // Still the same cancellation scope.
  auto [child, cancel] = ctx.WithCancel();
  Context boundChild = With(child, "pipe", "Sort");
  cancel();
  EXPECT_TRUE(boundChild.Cancelled());
}

// Info and Error lines start with lvl=, a message containing a blank is quoted, and Debug writes
// nothing unless the debug switch is on.
TEST(Logging, LevelsAndLineLayout) {
  Capture c;
  Info(c.ctx, "msg", "created directory", "path", "out");
  Error(c.ctx, "msg", "hello", "err", tally::MakeError("boom"));
  Debug(c.ctx, "msg", "not written without the debug switch");
  EXPECT_EQ(c.out(),
            "lvl=info msg=\"created directory\" path=out\n"
            "lvl=error msg=hello err=boom\n");
}

TEST(Logging, DebugSwitch) {
  Capture c;
  // The switch belongs to each derived context, so both contexts share c's writer but only the
  // true one lets Debug through.
  Debug(detail::WithDebugSwitch(c.ctx, false), "msg", "off");
  Debug(detail::WithDebugSwitch(c.ctx, true), "msg", "on");
  EXPECT_EQ(c.out(), "lvl=debug msg=on\n");
}

// Each With makes a new context whose pairs are its parent's plus the new ones. Parent and root
// keep their own pairs, and bound pairs come before the call's pairs.
TEST(Logging, BoundPairsComeAfterLevelInBindingOrder) {
  Capture c;
  Context a = With(c.ctx, "pipe", "Sort");
  Context b = With(a, "file", "Computer.csv");
  Info(b, "msg", "done", "rows", 12);
  Info(a, "msg", "parent keeps its own pairs");
  Info(c.ctx, "msg", "root unchanged");
  EXPECT_EQ(c.out(),
            "lvl=info pipe=Sort file=Computer.csv msg=done rows=12\n"
            "lvl=info pipe=Sort msg=\"parent keeps its own pairs\"\n"
            "lvl=info msg=\"root unchanged\"\n");
}

// The source string is overwritten before logging, yet the expected line shows the old text for
// both the string and the string_view, so With must keep its own copies.
TEST(Logging, BoundTextsAreCopied) {
  Capture c;
  Context bound = [&] {
    // Long enough to go past a usual small-string buffer, so the view points into heap memory that
    // name owns.
    std::string name = "a-name-long-enough-to-live-on-the-heap";
    Context b = With(c.ctx, "file", name, "view", std::string_view(name));
    name.assign(name.size(), 'x');
    return b;
  }();
  Info(bound, "msg", "x");
  EXPECT_EQ(c.out(),
            "lvl=info file=a-name-long-enough-to-live-on-the-heap "
            "view=a-name-long-enough-to-live-on-the-heap msg=x\n");
}

// A key with no value, whether passed to Info or bound by With, is written with the value
// (MISSING).
TEST(Logging, OddPairsGetMissingValue) {
  Capture c;
  Info(c.ctx, "msg", "hi", "dangling");
  Info(With(c.ctx, "bound"), "msg", "hi");
  EXPECT_EQ(c.out(),
            "lvl=info msg=hi dangling=(MISSING)\n"
            "lvl=info bound=(MISSING) msg=hi\n");
}

// One row of the value table: the Value logged and the exact text expected after v=.
struct ValueCase {
  const char* name;
  Value value;
  std::string want;  // what follows "v="
};

// Values are quoted when they hold a blank, =, a quote, a control byte or invalid UTF-8, or when
// the text is exactly null. Absent pointers and empty errors print null, and an unsupported type
// prints a fixed quoted text. Floats use the short forms shown, switching to exponent form for 1e6
// and 1e-05.
TEST(Logging, ValueEncoding) {
  const std::vector<ValueCase> cases = {
      {"bare", "plain", "plain"},
      {"empty", "", ""},
      {"blank", "two words", "\"two words\""},
      {"word null", "null", "\"null\""},
      {"null inside", "nullable", "nullable"},
      {"equals", "a=b", "\"a=b\""},
      {"quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"backslash alone stays bare", "C:\\dir", "C:\\dir"},
      {"backslash when quoted", "a\\b c", "\"a\\\\b c\""},
      {"tab", "tab\there", "\"tab\\there\""},
      {"line feed and return", "line\nfeed\r", "\"line\\nfeed\\r\""},
      {"other controls", std::string_view("\x01\x1f\x00", 3), "\"\\u0001\\u001f\\u0000\""},
      {"invalid utf-8", "bad\xff\xfe", "\"bad\\ufffd\\ufffd\""},
      {"truncated sequence", "cut\xc3", "\"cut\\ufffd\""},
      {"valid utf-8", "h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},
      {"valid utf-8 bare", "h\xc3\xa9llo", "h\xc3\xa9llo"},
      {"absent", nullptr, "null"},
      {"absent text", static_cast<const char*>(nullptr), "null"},
      {"no error", tally::Error(), "null"},
      {"error", tally::Wrap(tally::MakeError("disk full"), "write out"),
       "\"write out: disk full\""},
      {"error text null", tally::MakeError("null"), "\"null\""},
      {"int", -42, "-42"},
      {"zero is a number, not null", 0, "0"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"float", 1.5, "1.5"},
      {"float integral", 100000.0, "100000"},
      {"float large", 1e6, "1e+06"},
      {"float small", 0.0001, "0.0001"},
      {"float tiny", 0.00001, "1e-05"},
      {"float nan", std::nan(""), "NaN"},
      {"float inf", -std::numeric_limits<double>::infinity(), "-Inf"},
      {"own text form", Machine{"m1"}, "\"machine m1\""},
      {"path", std::filesystem::path("out dir/x.csv"), "\"out dir/x.csv\""},
      {"unsupported", Value::Unsupported("[1 2]"), "\"unsupported value type\""},
  };
  // Each case gets a fresh Capture, and the trailing next=1 shows the encoded value did not
  // swallow the separator or the pair after it.
  for (const auto& tc : cases) {
    Capture c;
    Info(c.ctx, "v", tc.value, "next", 1);
    EXPECT_EQ(c.out(), "lvl=info v=" + tc.want + " next=1\n") << tc.name;
  }
}

// want is the whole line because a bad key replaces the entry with an error report.
struct KeyCase {
  const char* name;
  Value key;
  std::string want;  // the whole line
};

// Keys are not quoted. Blanks, =, quotes, control bytes and invalid UTF-8 are stripped from them,
// and a key with no text form drops its pair. An empty key, a fully stripped key or an absent key
// refuses the whole entry and logs a report instead.
TEST(Logging, KeyEncoding) {
  const std::vector<KeyCase> cases = {
      {"plain", "file", "lvl=info file=v n=1\n"},
      {"specials removed", "a b=c\"d", "lvl=info abcd=v n=1\n"},
      {"controls removed", "\tkey\n\x01", "lvl=info key=v n=1\n"},
      {"invalid utf-8 removed",
       "k\xff"
       "ey",
       "lvl=info key=v n=1\n"},
      {"valid utf-8 kept", "cl\xc3\xa9", "lvl=info cl\xc3\xa9=v n=1\n"},
      {"number", 5, "lvl=info 5=v n=1\n"},
      {"boolean", true, "lvl=info true=v n=1\n"},
      {"error", tally::MakeError("bad key"), "lvl=info badkey=v n=1\n"},
      {"no text form: pair skipped", Value::Unsupported(), "lvl=info n=1\n"},
      {"empty", "",
       "lvl=info lvl=error msg=\"Error logging\" err=\"invalid key\" keyVals=\"[ v n 1]\"\n"},
      {"nothing left", " =\"\t",
       "lvl=info lvl=error msg=\"Error logging\" err=\"invalid key\" "
       "keyVals=\"[ =\\\"\\t v n 1]\"\n"},
      {"absent", nullptr,
       "lvl=info lvl=error msg=\"Error logging\" err=\"nil key\" keyVals=\"[<nil> v n 1]\"\n"},
  };
  for (const auto& tc : cases) {
    Capture c;
    // A report starts with the refused entry's own lvl=info, then lvl=error and the raw pairs in
    // keyVals, where an empty key shows as nothing and an absent one as <nil>.
    Info(c.ctx, tc.key, "v", "n", 1);
    EXPECT_EQ(c.out(), tc.want) << tc.name;
  }
}

// One bad key refuses the whole entry. The report keeps the level and the bound pairs in front,
// and keyVals lists the call's raw pairs, showing an unsupported value by its given text and an
// empty error as <nil>.
TEST(Logging, RefusedEntryIsReportedWithLevelAndBoundPairs) {
  Capture c;
  Context bound = With(c.ctx, "pipe", "Sort");
  Error(bound, "msg", "sorted", "", 3.5, "stack", Value::Unsupported("[a b]"), "err",
        tally::Error());
  // Nothing of the refused entry is written, only the report.
  EXPECT_EQ(c.out(),
            "lvl=error pipe=Sort lvl=error msg=\"Error logging\" err=\"invalid key\" "
            "keyVals=\"[msg sorted  3.5 stack [a b] err <nil>]\"\n");
}

// Uses Logger directly. Log writes only the pairs it is given, With appends pairs to the bound
// ones, and WithPrefix puts its pairs in front of them.
TEST(Logging, LoggerInterface) {
  auto sink = std::make_shared<io::StringWriter>();
  Context ctx = New(Context::Background(), sink);
  std::shared_ptr<const Logger> l = FromContext(ctx);
  ASSERT_NE(l, nullptr);

  // Log returns an empty Error on success, which tests as false.
  ASSERT_FALSE(l->Log({"a", 1}));
  auto withB = l->With({"b", 2});
  // Trace: withB holds b=2 and WithPrefix puts a=1 odd in front. The dangling odd gets (MISSING)
  // inside the prefix instead of taking b as its value, giving a=1 odd=(MISSING) b=2 c=3.
  auto both = withB->WithPrefix({"a", 1, "odd"});
  ASSERT_FALSE(both->Log({"c", 3}));
  ASSERT_FALSE(withB->Log({"c", 3}));
  // A refused entry returns the encoder's error after writing the report.
  tally::Error err = l->Log({"", "x"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid key");
  EXPECT_EQ(sink->out,
            "a=1\n"
            "a=1 odd=(MISSING) b=2 c=3\n"
            "b=2 c=3\n"
            "lvl=error msg=\"Error logging\" err=\"invalid key\" keyVals=\"[ x]\"\n");
}

// A bound empty key makes every entry through that context fail. The report is refused too, so
// nothing reaches the writer, while the parent context logs as usual.
TEST(Logging, BadBoundKeyRefusesEveryEntryThroughThatContext) {
  Capture c;
  Context bad = With(c.ctx, "", "x");
  Info(bad, "msg", "lost");
  EXPECT_EQ(c.out(), "");  // even the report carries the bad bound pair
  Info(c.ctx, "msg", "parent still fine");
  EXPECT_EQ(c.out(), "lvl=info msg=\"parent still fine\"\n");
}

// An entry with its bound pairs reaches the writer in a single Write call. The free functions
// swallow a failing write, but Logger::Log returns the error.
TEST(Logging, OneWritePerEntryAndWriteFailuresAreIgnored) {
  auto w = std::make_shared<CountingWriter>();
  Context ctx = With(New(Context::Background(), w), "pipe", "Join");
  Info(ctx, "msg", "a", "b", 2, "c", true, "d", "four words in here");
  EXPECT_EQ(w->writes, 1);
  EXPECT_EQ(w->out, "lvl=info pipe=Join msg=a b=2 c=true d=\"four words in here\"\n");

  w->fail = true;
  Error(ctx, "msg", "lost");  // must not throw or crash
  EXPECT_EQ(w->writes, 2);
  // Calling Log directly brings back the writer error that Error ignored.
  tally::Error err = FromContext(ctx)->Log({"msg", "x"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "disk full");
}

// A logger that records what its formatter was given and what it logged.
class RecordingLogger : public Logger {
 public:
  using Logger::Log;
  // lines is shared by every logger derived through With or WithPrefix, so the test sees the
  // output of all of them in one vector.
  explicit RecordingLogger(std::shared_ptr<std::vector<std::string>> lines, Pairs bound = {})
      : lines_(std::move(lines)), bound_(std::move(bound)) {}
  // Records the raw bound pairs and then the call's pairs, each text after a '|', so a test can
  // see exactly which pairs the front end passes in.
  tally::Error Log(PairList pairs) const override {
    std::string line;
    // line += '|' yields line itself, so each value's text is appended right after its separator.
    for (const Value& v : bound_) v.AppendText(line += '|');
    for (const Value& v : pairs) v.AppendText(line += '|');
    lines_->push_back(line);
    return tally::Error();
  }
  std::shared_ptr<const Logger> With(PairList pairs) const override {
    Pairs b = bound_;
    for (const Value& v : pairs) b.push_back(v.Owned());
    return std::make_shared<RecordingLogger>(lines_, b);
  }
  // Unlike With, puts the new pairs ahead of the pairs already bound.
  std::shared_ptr<const Logger> WithPrefix(PairList pairs) const override {
    Pairs b;
    for (const Value& v : pairs) b.push_back(v.Owned());
    b.insert(b.end(), bound_.begin(), bound_.end());
    return std::make_shared<RecordingLogger>(lines_, b);
  }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
  Pairs bound_;
};

// Both a context without a formatter and one holding an empty FormatterFunc give a working default
// that writes plain key=value lines and quotes as needed.
TEST(Formatter, DefaultWhenNoneOrEmptyIsStored) {
  for (Context ctx :
       {Context::Background(), detail::WithFormatter(Context::Background(), FormatterFunc())}) {
    FormatterFunc f = Formatter(ctx);
    ASSERT_TRUE(f);
    auto w = std::make_shared<io::StringWriter>();
    ASSERT_FALSE(f(w)->Log({"a", "b c"}));
    EXPECT_EQ(w->out, "a=\"b c\"\n");
  }
}

// The formatter stored in the context runs once per New. A plain writer reaches it wrapped in a
// SyncWriter, and a SyncWriter is passed through as it is.
TEST(Formatter, StoredFormatterBuildsTheLoggerOverASyncWriter) {
  auto lines = std::make_shared<std::vector<std::string>>();
  std::vector<std::shared_ptr<io::Writer>> given;
  Context ctx = detail::WithFormatter(Context::Background(), [&](std::shared_ptr<io::Writer> w) {
    given.push_back(w);
    return std::make_shared<RecordingLogger>(lines);
  });

  auto plain = std::make_shared<io::StringWriter>();
  Context logged = With(New(ctx, plain), "pipe", "Group");
  Info(logged, "msg", "hi");
  ASSERT_EQ(given.size(), 1u);
  EXPECT_NE(std::dynamic_pointer_cast<SyncWriter>(given[0]), nullptr);

  // A stream that already serialises writes is used as it is.
  auto synced = std::make_shared<SyncWriter>(plain);
  (void)New(ctx, synced);
  ASSERT_EQ(given.size(), 2u);
  EXPECT_EQ(given[1], synced);

  // Only one line is recorded: the level first, then the bound pipe pair, then the call's pair.
  EXPECT_EQ(*lines, std::vector<std::string>{"|lvl|info|pipe|Group|msg|hi"});
}

// Writes straight to a file descriptor; large writes to a pipe are not atomic,
// so whole lines depend on the logger's own lock.
class FdWriter : public io::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  // Loops because write may accept only part of the data. EINTR retries, and any other error ends
  // the loop with an OsError.
  tally::Error Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return tally::OsError("write", "pipe", errno);
      }
      // n is not negative here, so the cast is exact, and remove_prefix drops the bytes the kernel
      // accepted.
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return tally::Error();
  }

 private:
  int fd_;
};

// Eight threads each log 500 entries with a 10 KiB payload into a pipe. Every line must parse,
// carry its thread's full payload and appear exactly once, so the logger must write each entry
// whole under its lock.
TEST(Logging, ConcurrentLongEntriesStayWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kEntries = 500;
  constexpr std::size_t kPayload = 10 * 1024;

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  // Reads the pipe at the same time as the writers; otherwise they would block once the pipe
  // buffer filled.
  std::thread reader([&] {
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A read of zero means every write end is closed, which happens only after the writers have
      // joined and fds[1] is closed.
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
  });

  {
    Context ctx = New(Context::Background(), std::make_shared<FdWriter>(fds[1]));
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread binds its own number, so thread and seq together identify a line.
      writers.emplace_back([&ctx, t] {
        Context mine = With(ctx, "thread", t);
        const std::string payload(kPayload, static_cast<char>('a' + t));
        for (int i = 0; i < kEntries; ++i) Info(mine, "seq", i, "payload", payload);
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::set<std::pair<int, int>> seen;
  std::size_t lines = 0;
  // Every line must end in a line feed; a missing one means the last entry was cut short.
  for (std::size_t pos = 0; pos < received.size();) {
    std::size_t end = received.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "last line cut";
    std::string_view line(received.data() + pos, end - pos);
    pos = end + 1;
    ++lines;
    int t = -1, i = -1;
    int used = 0;
    // Only the first 64 bytes are copied for sscanf, which is enough to hold the header in front
    // of the payload.
    std::string head(line.substr(0, 64));
    // %n stores how many bytes were consumed, which marks where the payload starts; sscanf does
    // not count it, so the result is 2.
    ASSERT_EQ(std::sscanf(head.c_str(), "lvl=info thread=%d seq=%d payload=%n", &t, &i, &used), 2)
        << head;
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kEntries) << head;
    ASSERT_EQ(line.substr(static_cast<std::size_t>(used)),
              std::string(kPayload, static_cast<char>('a' + t)))
        << "entry " << t << "/" << i << " is not whole";
    // A (thread, seq) pair seen twice would mean an entry was written twice.
    EXPECT_TRUE(seen.emplace(t, i).second);
  }
  // 8 threads × 500 entries = 4000 lines.
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kEntries));
}

}  // namespace
}  // namespace tally::log
