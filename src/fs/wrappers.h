// Streams that run an action when they are closed, and a file system that
// reports when its files are written.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "fs/file_system.h"

namespace tally::fs {

// Receives the result of closing the inner stream (empty when it closed fine,
// or when there was nothing to close) and returns the wrapper's own result.
using CloseAction = std::function<Error(Error)>;

// The failures of a container handed a stream without the needed capability.
Error NotAWriterError();
Error NotAReaderError();

// A readable, closable stream over an inner reader.
//
// Close closes the inner stream when it has a close operation, then returns
// whatever `closeAction` makes of that result (the result itself when no
// action is set). Close runs once; a second call fails without running the
// action again, and so does reading after Close.
class ReaderWrapper final : public io::ReadCloser {
 public:
  // `closer` may be empty: the inner stream then has nothing to close.
  ReaderWrapper(std::shared_ptr<io::Reader> reader, std::function<Error()> closer,
                CloseAction closeAction);
  // Takes the inner stream; it is closed when it is an io::Closer. Fails with
  // NotAReaderError() when `reader` is null.
  static Result<std::unique_ptr<ReaderWrapper>> Wrap(std::unique_ptr<io::Reader> reader,
                                                     CloseAction closeAction);
  // Closes (and ignores the result) when the owner never did, so that the
  // container's close action still releases what it holds.
  ~ReaderWrapper() override;

  Result<std::size_t> Read(char* buf, std::size_t n) override;
  Error Close() override;

 private:
  std::shared_ptr<io::Reader> reader;
  std::function<Error()> closer;
  CloseAction closeAction;
  bool closed = false;
};

// A writable, closable stream over an inner writer.
//
// Close closes the inner stream when it has a close operation, then runs
// `closeAction` with that result, also when closing failed. It returns the
// inner close failure when there was one, else the action's result. Close
// runs once; a second call fails without running the action again, and so
// does writing after Close.
class WriterWrapper final : public io::WriteCloser {
 public:
  WriterWrapper(std::shared_ptr<io::Writer> writer, std::function<Error()> closer,
                CloseAction closeAction);
  // Takes the inner stream; it is closed when it is an io::Closer. Fails with
  // NotAWriterError() when `writer` is null.
  static Result<std::unique_ptr<WriterWrapper>> Wrap(std::unique_ptr<io::Writer> writer,
                                                     CloseAction closeAction);
  ~WriterWrapper() override;

  Error Write(std::string_view data) override;
  Error Close() override;

 private:
  std::shared_ptr<io::Writer> writer;
  std::function<Error()> closer;
  CloseAction closeAction;
  bool closed = false;
};

using FileHook = std::function<void(const std::string&)>;

// A FileItem that calls hooks, with the wrapped item's name, when a writer of
// it is opened and when that writer is closed successfully. Reading fires no
// hook. A writer keeps the close hook that was set when it was opened.
class FileItemWrapper final : public FileItem {
 public:
  explicit FileItemWrapper(FileItemPtr wrapped) : wrapped(std::move(wrapped)) {}

  bool Exists() override { return wrapped->Exists(); }
  Result<std::unique_ptr<io::ReadCloser>> GetFileReader(const Context& ctx) override {
    return wrapped->GetFileReader(ctx);
  }
  Result<std::unique_ptr<io::WriteCloser>> GetFileWriter(const Context& ctx) override;
  std::string Name() override { return wrapped->Name(); }
  std::int64_t Size() override { return wrapped->Size(); }

  FileHook OnFileWriteClose;
  FileHook OnStartFileWrite;

 private:
  FileItemPtr wrapped;
};

// Decorates a FileSystem so that the owner learns which files were written.
// The hooks run on whichever thread opens or closes a writer, so a hook that
// gathers names must be safe for concurrent calls. They are looked up when
// they fire: a hook set after GetFile still applies, an unset one is skipped.
// Items handed out by GetFile refer to this wrapper, which must outlive them.
class FileSystemWrapper final : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystemPtr wrapped) : wrapped(std::move(wrapped)) {}

  Error FinishWriting(const Context& ctx) override { return wrapped->FinishWriting(ctx); }
  // The wrapped container's item inside a FileItemWrapper bound to the hooks
  // (null when the wrapped container gives none).
  FileItemPtr GetFile(const Context& ctx, const std::string& name) override;
  // The wrapped container's own items: writers opened through them fire no hook.
  Result<std::vector<FileItemPtr>> ListFiles(const Context& ctx) override {
    return wrapped->ListFiles(ctx);
  }
  Error StartWriting(const Context& ctx) override { return wrapped->StartWriting(ctx); }

  // Called with the file name once a writer of one of its files is open.
  FileHook BeforeWriteFile;
  // Called with the file name once such a writer has closed successfully.
  FileHook OnFileWriteClose;

 private:
  FileSystemPtr wrapped;
};

}  // namespace tally::fs
