/*
 * Tests the stream and file-system wrappers with scripted fakes that record calls and fail on
 * demand. WriterWrapper and ReaderWrapper are driven through tables of close outcomes, checking
 * what Close returns, what the close action is handed, and that a closed or dropped stream runs
 * its action once. FileSystemWrapper is set over FakeFileSystem to show when its BeforeWriteFile
 * and OnFileWriteClose hooks fire and that the other calls pass straight through.
 */
#include "fs/wrappers.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "fs_test_util.h"

namespace tally::fs {
namespace {

using testing::ScriptedWriter;

// Maps a null Error to "<nil>" so the case tables can spell every expected outcome as a string.
std::string text(const Error& e) { return e ? e.Message() : "<nil>"; }

// A reader that can be told to fail its close.
class ScriptedReader : public io::ReadCloser {
 public:
  // The inner StringReader serves "payload"; closes counts Close calls whether or not they fail.
  explicit ScriptedReader(bool failClose) : failClose(failClose) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override { return inner.Read(buf, n); }
  Error Close() override {
    ++closes;
    return failClose ? MakeError("inner close failed") : Error();
  }
  io::StringReader inner{"payload"};
  bool failClose;
  int closes = 0;
};

// Which inner stream a case builds and what its close action returns.
struct CloseCase {
  const char* what;
  // hasCloser decides whether the wrapper gets a closer function; innerFails makes the inner
  // stream's own Close fail.
  bool hasCloser;
  bool innerFails;
  bool hasAction;
  const char* actionReturns;  // nullptr: no error
  const char* want;           // "<nil>" for no error
  // Left empty in cases without an action, where it is never checked.
  const char* actionSees;     // what the action is handed
};

// For writers the inner failure wins: with both failing, Close returns "close failed" and the
// action, though it runs, is handed "close failed" and its own error is dropped.
TEST(WriterWrapper, CloseReturnsInnerFailureFirstAndAlwaysRunsTheAction) {
  const CloseCase cases[] = {
      {"inner fails, action fails", true, true, true, "action failed", "close failed",
       "close failed"},
      {"inner fails, action fine", true, true, true, nullptr, "close failed", "close failed"},
      {"inner fine, action fails", true, false, true, "action failed", "action failed", "<nil>"},
      {"inner fine, action fine", true, false, true, nullptr, "<nil>", "<nil>"},
      {"no inner close, action fails", false, false, true, "action failed", "action failed",
       "<nil>"},
      {"inner fails, no action", true, true, false, nullptr, "close failed", ""},
      {"nothing to close, no action", false, false, false, nullptr, "<nil>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto inner = std::make_shared<ScriptedWriter>();
    inner->failClose = c.innerFails;
    std::optional<std::string> seen;
    CloseAction action;
    if (c.hasAction) {
      action = [&seen, &c](Error r) {
        seen = text(r);
        return c.actionReturns ? MakeError(c.actionReturns) : Error();
      };
    }
    std::function<Error()> closer;
    // The lambda holds its own shared_ptr copy, so the scripted writer lives as long as the
    // closer.
    if (c.hasCloser) closer = [inner] { return inner->Close(); };
    WriterWrapper w(inner, closer, action);
    ASSERT_FALSE(w.Write("abc"));
    EXPECT_EQ(inner->out, "abc");
    EXPECT_EQ(text(w.Close()), c.want);
    // Without a closer the wrapper never calls the inner Close itself, even though ScriptedWriter
    // has one.
    EXPECT_EQ(inner->closes, c.hasCloser ? 1 : 0);
    if (c.hasAction) {
      ASSERT_TRUE(seen.has_value());
      EXPECT_EQ(*seen, c.actionSees);
    }
    // A closed stream has released its container: it takes nothing more and
    // does not run its action again.
    seen.reset();
    // After Close, Write and Close both return errors, the action stays silent and nothing reaches
    // the inner output.
    EXPECT_TRUE(w.Write("more"));
    EXPECT_TRUE(w.Close());
    EXPECT_FALSE(seen.has_value());
    EXPECT_EQ(inner->out, "abc");
  }
}

// Unlike the writer, the reader returns whatever the action returns, so an action returning no
// error clears an inner failure; without an action the inner failure comes back as is.
TEST(ReaderWrapper, CloseReturnsWhatTheActionMakesOfTheInnerResult) {
  const CloseCase cases[] = {
      {"inner fails, action clears it", true, true, true, nullptr, "<nil>", "inner close failed"},
      {"inner fails, action fails", true, true, true, "action failed", "action failed",
       "inner close failed"},
      {"inner fine, action fails", true, false, true, "action failed", "action failed", "<nil>"},
      {"no inner close, action runs", false, false, true, nullptr, "<nil>", "<nil>"},
      {"inner fails, no action", true, true, false, nullptr, "inner close failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto inner = std::make_shared<ScriptedReader>(c.innerFails);
    std::optional<std::string> seen;
    CloseAction action;
    if (c.hasAction) {
      action = [&seen, &c](Error r) {
        seen = text(r);
        return c.actionReturns ? MakeError(c.actionReturns) : Error();
      };
    }
    std::function<Error()> closer;
    if (c.hasCloser) closer = [inner] { return inner->Close(); };
    ReaderWrapper r(inner, closer, action);
    // ReadAll keeps calling Read until the inner reader reports its end.
    auto all = io::ReadAll(r);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, "payload");
    EXPECT_EQ(text(r.Close()), c.want);
    if (c.hasAction) {
      ASSERT_TRUE(seen.has_value());
      EXPECT_EQ(*seen, c.actionSees);
    }
    char b;
    // A closed reader refuses further reads.
    EXPECT_FALSE(r.Read(&b, 1).ok());
  }
}

TEST(StreamWrappers, WrapChecksCapabilitiesAndFindsTheCloseOperation) {
  // Null inner streams are refused at once with the dedicated capability errors.
  EXPECT_EQ(text(WriterWrapper::Wrap(nullptr, nullptr).error()), text(NotAWriterError()));
  EXPECT_EQ(text(ReaderWrapper::Wrap(nullptr, nullptr).error()), text(NotAReaderError()));

  // A writer without a close operation is accepted; its action still runs.
  struct PlainWriter : io::Writer {
    Error Write(std::string_view) override { return Error(); }
  };
  int ran = 0;
  // Close yields no error here, so the action receives and returns no error and runs once.
  auto plain = WriterWrapper::Wrap(std::make_unique<PlainWriter>(), [&](Error r) {
    ++ran;
    return r;
  });
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE((*plain)->Close());
  EXPECT_EQ(ran, 1);

  // A closable inner stream is closed, and its failure reaches the caller.
  auto scripted = std::make_unique<ScriptedWriter>();
  scripted->failClose = true;
  // With no closer given, Wrap finds ScriptedWriter's own Close and uses it, so its failure
  // reaches the caller.
  auto closable = WriterWrapper::Wrap(std::move(scripted), nullptr);
  ASSERT_TRUE(closable.ok());
  EXPECT_EQ(text((*closable)->Close()), "close failed");
}

// Destroying a wrapper that was never closed still runs its action, once per wrapper, so ran ends
// at 2.
TEST(StreamWrappers, DroppingAnUnclosedStreamStillRunsItsAction) {
  int ran = 0;
  {
    WriterWrapper w(std::make_shared<ScriptedWriter>(), nullptr, [&](Error r) {
      ++ran;
      return r;
    });
  }
  {
    ReaderWrapper r(std::make_shared<io::StringReader>("x"), nullptr, [&](Error r) {
      ++ran;
      return r;
    });
  }
  EXPECT_EQ(ran, 2);
}

// A container whose items hand out scripted writers.
class FakeItem : public FileItem {
 public:
  explicit FakeItem(std::string name) : name(std::move(name)) {}
  bool Exists() override { return true; }
  Result<std::unique_ptr<io::ReadCloser>> GetFileReader(const Context&) override {
    return std::unique_ptr<io::ReadCloser>(std::make_unique<io::StringReader>("data"));
  }
  Result<std::unique_ptr<io::WriteCloser>> GetFileWriter(const Context&) override {
    // Three switches script the writer: a failed open, a null writer without an error, or a writer
    // whose Close fails.
    if (failOpen) return MakeError("open failed");
    if (giveNull) return std::unique_ptr<io::WriteCloser>();
    auto w = std::make_unique<ScriptedWriter>();
    w->failClose = failClose;
    return std::unique_ptr<io::WriteCloser>(std::move(w));
  }
  std::string Name() override { return name; }
  std::int64_t Size() override { return 42; }

  std::string name;
  bool failOpen = false, giveNull = false, failClose = false;
};

// StartWriting and FinishWriting return fixed errors so the wrapper's pass-through can be
// recognised; GetFile keeps one item per name, so the test can reach and reconfigure the same item
// it fetched through the wrapper.
class FakeFileSystem : public FileSystem {
 public:
  Error FinishWriting(const Context&) override { return MakeError("finish"); }
  FileItemPtr GetFile(const Context&, const std::string& name) override {
    if (name == "none") return nullptr;
    auto& slot = items[name];
    if (!slot) slot = std::make_shared<FakeItem>(name);
    return slot;
  }
  Result<std::vector<FileItemPtr>> ListFiles(const Context&) override {
    std::vector<FileItemPtr> out;
    for (auto& [n, item] : items) out.push_back(item);
    return out;
  }
  Error StartWriting(const Context&) override { return MakeError("start"); }
  std::map<std::string, std::shared_ptr<FakeItem>> items;
};

struct HookLog {
  std::vector<std::string> started, closed;
  // Both hooks capture this, so each records into the HookLog that attached it.
  void attach(FileSystemWrapper& fs) {
    fs.BeforeWriteFile = [this](const std::string& n) { started.push_back(n); };
    fs.OnFileWriteClose = [this](const std::string& n) { closed.push_back(n); };
  }
};

// Items are fetched before the hooks are set, showing the hooks are read when they fire, not when
// the item is made.
TEST(FileSystemWrapper, HooksFireOnOpenAndOnSuccessfulCloseOnly) {
  Context ctx = Context::Background();
  auto inner = std::make_shared<FakeFileSystem>();
  FileSystemWrapper fs(inner);
  // Items fetched before the hooks are set still use them: they are looked up
  // when they fire.
  FileItemPtr good = fs.GetFile(ctx, "Computer.jsonl");
  FileItemPtr bad = fs.GetFile(ctx, "bad.jsonl");
  FileItemPtr failing = fs.GetFile(ctx, "unopenable.jsonl");
  FileItemPtr nullWriter = fs.GetFile(ctx, "null.jsonl");
  inner->items["bad.jsonl"]->failClose = true;
  inner->items["unopenable.jsonl"]->failOpen = true;
  inner->items["null.jsonl"]->giveNull = true;
  HookLog log;
  log.attach(fs);

  auto w = good->GetFileWriter(ctx);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(log.started, std::vector<std::string>{"Computer.jsonl"});
  EXPECT_TRUE(log.closed.empty());
  ASSERT_FALSE((*w)->Write("line\n"));
  EXPECT_FALSE((*w)->Close());
  EXPECT_EQ(log.closed, std::vector<std::string>{"Computer.jsonl"});

  auto wb = bad->GetFileWriter(ctx);
  ASSERT_TRUE(wb.ok());
  // A failed close still returns its error, but OnFileWriteClose stays silent while the start hook
  // has already fired.
  EXPECT_EQ(text((*wb)->Close()), "close failed");
  EXPECT_EQ(log.started, (std::vector<std::string>{"Computer.jsonl", "bad.jsonl"}));
  EXPECT_EQ(log.closed, std::vector<std::string>{"Computer.jsonl"});

  EXPECT_EQ(text(failing->GetFileWriter(ctx).error()), "open failed");
  // A failed open fires no hook, so started stays at two.
  EXPECT_EQ(log.started.size(), 2u);

  // A writer that is missing although no error came: the start hook has fired.
  EXPECT_EQ(text(nullWriter->GetFileWriter(ctx).error()), text(NotAWriterError()));
  // The start hook fires once the inner open returns no error, even when the writer it hands back
  // is null.
  EXPECT_EQ(log.started.back(), "null.jsonl");
  EXPECT_EQ(log.closed.size(), 1u);

  // Reading fires nothing; the other calls pass through.
  auto r = good->GetFileReader(ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE((*r)->Close());
  EXPECT_EQ(good->Size(), 42);
  EXPECT_TRUE(good->Exists());
  EXPECT_EQ(text(fs.StartWriting(ctx)), "start");
  EXPECT_EQ(text(fs.FinishWriting(ctx)), "finish");
  EXPECT_EQ(fs.GetFile(ctx, "none"), nullptr);
  // Reading and the pass-through calls left started at three.
  EXPECT_EQ(log.started.size(), 3u);
}

TEST(FileSystemWrapper, ListedItemsAndUnsetHooksFireNothing) {
  Context ctx = Context::Background();
  auto inner = std::make_shared<FakeFileSystem>();
  FileSystemWrapper fs(inner);
  (void)fs.GetFile(ctx, "a.jsonl");
  HookLog log;
  log.attach(fs);
  auto listed = fs.ListFiles(ctx);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  // Listed items come straight from the inner file system, not wrapped, so their writers fire no
  // hooks.
  auto w = (*listed)[0]->GetFileWriter(ctx);
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE((*w)->Close());
  EXPECT_TRUE(log.started.empty());
  EXPECT_TRUE(log.closed.empty());

  // With both hooks cleared, opening and closing a writer through the wrapper still succeed.
  fs.BeforeWriteFile = nullptr;
  fs.OnFileWriteClose = nullptr;
  auto w2 = fs.GetFile(ctx, "a.jsonl")->GetFileWriter(ctx);
  ASSERT_TRUE(w2.ok());
  EXPECT_FALSE((*w2)->Close());
}

}  // namespace
}  // namespace tally::fs
