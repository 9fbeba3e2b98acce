#include "fs/wrappers.h"

#include <utility>

namespace tally::fs {

Error NotAWriterError() {
  return MakeError("the value provided does not implement the writable stream interface");
}
Error NotAReaderError() {
  return MakeError("the value provided does not implement the readable stream interface");
}

namespace {

Error closedStreamError() { return MakeError("stream already closed"); }

// The inner stream's own close operation, or none when it cannot close.
template <typename Stream>
std::function<Error()> closerOf(const std::shared_ptr<Stream>& s) {
  if (auto c = std::dynamic_pointer_cast<io::Closer>(s)) return [c] { return c->Close(); };
  return nullptr;
}

}  // namespace

ReaderWrapper::ReaderWrapper(std::shared_ptr<io::Reader> reader, std::function<Error()> closer,
                             CloseAction closeAction)
    : reader(std::move(reader)), closer(std::move(closer)), closeAction(std::move(closeAction)) {}

Result<std::unique_ptr<ReaderWrapper>> ReaderWrapper::Wrap(std::unique_ptr<io::Reader> reader,
                                                           CloseAction closeAction) {
  if (!reader) return NotAReaderError();
  std::shared_ptr<io::Reader> shared(std::move(reader));
  auto closer = closerOf(shared);
  return std::make_unique<ReaderWrapper>(std::move(shared), std::move(closer),
                                         std::move(closeAction));
}

ReaderWrapper::~ReaderWrapper() {
  // Nobody is left to receive the result of a close the owner forgot.
  if (!closed) (void)Close();
}

Result<std::size_t> ReaderWrapper::Read(char* buf, std::size_t n) {
  if (closed) return closedStreamError();
  return reader->Read(buf, n);
}

Error ReaderWrapper::Close() {
  if (closed) return closedStreamError();
  closed = true;
  Error result = closer ? closer() : Error();
  if (closeAction) return closeAction(result);
  return result;
}

WriterWrapper::WriterWrapper(std::shared_ptr<io::Writer> writer, std::function<Error()> closer,
                             CloseAction closeAction)
    : writer(std::move(writer)), closer(std::move(closer)), closeAction(std::move(closeAction)) {}

Result<std::unique_ptr<WriterWrapper>> WriterWrapper::Wrap(std::unique_ptr<io::Writer> writer,
                                                           CloseAction closeAction) {
  if (!writer) return NotAWriterError();
  std::shared_ptr<io::Writer> shared(std::move(writer));
  auto closer = closerOf(shared);
  return std::make_unique<WriterWrapper>(std::move(shared), std::move(closer),
                                         std::move(closeAction));
}

WriterWrapper::~WriterWrapper() {
  // An unclosed writer would keep its container's resources (an archive's
  // entry lock, a file's in-use mark) forever; release them. Nobody is left to
  // receive the result.
  if (!closed) (void)Close();
}

Error WriterWrapper::Write(std::string_view data) {
  // A closed stream may already have handed its container to the next writer.
  if (closed) return closedStreamError();
  return writer->Write(data);
}

Error WriterWrapper::Close() {
  if (closed) return closedStreamError();
  closed = true;
  Error result = closer ? closer() : Error();
  Error actionResult = closeAction ? closeAction(result) : Error();
  if (result) return result;
  return actionResult;
}

Result<std::unique_ptr<io::WriteCloser>> FileItemWrapper::GetFileWriter(const Context& ctx) {
  auto inner = wrapped->GetFileWriter(ctx);
  if (!inner.ok()) return inner.error();
  std::string name = wrapped->Name();
  if (OnStartFileWrite) OnStartFileWrite(name);
  std::unique_ptr<io::WriteCloser> w = std::move(*inner);
  if (!w) return NotAWriterError();
  std::shared_ptr<io::WriteCloser> shared(std::move(w));
  // The close hook in force when the writer was opened; the file system's own
  // hooks behind it are looked up when they fire.
  FileHook onClose = OnFileWriteClose;
  return std::unique_ptr<io::WriteCloser>(std::make_unique<WriterWrapper>(
      shared, [shared] { return shared->Close(); },
      [onClose = std::move(onClose), name](Error closeErr) -> Error {
        if (closeErr) return closeErr;
        if (onClose) onClose(name);
        return Error();
      }));
}

FileItemPtr FileSystemWrapper::GetFile(const Context& ctx, const std::string& name) {
  FileItemPtr inner = wrapped->GetFile(ctx, name);
  if (!inner) return nullptr;
  auto item = std::make_shared<FileItemWrapper>(std::move(inner));
  item->OnStartFileWrite = [this](const std::string& fileName) {
    if (BeforeWriteFile) BeforeWriteFile(fileName);
  };
  item->OnFileWriteClose = [this](const std::string& fileName) {
    if (OnFileWriteClose) OnFileWriteClose(fileName);
  };
  return item;
}

}  // namespace tally::fs
