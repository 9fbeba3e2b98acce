// The file system over a folder on disk.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/file_system.h"

namespace tally::fs {

// One file of a Directory. At most one stream of it, reader or writer, is open
// at a time; a second request fails until the first stream has closed
// successfully (a failed close leaves the file marked in use).
class DirectoryFile final : public FileItem, public std::enable_shared_from_this<DirectoryFile> {
 public:
  explicit DirectoryFile(std::string fullpath) : fullpath(std::move(fullpath)) {}

  // True when a lookup of the path succeeds (a file or a folder).
  bool Exists() override;
  // A plain read stream of the file.
  Result<std::unique_ptr<io::ReadCloser>> GetFileReader(const Context& ctx) override;
  // A buffered stream that creates or truncates the file (mode 0666 before the
  // process mask). Write failures surface at the latest from Close.
  Result<std::unique_ptr<io::WriteCloser>> GetFileWriter(const Context& ctx) override;
  // The part of the path after its last "/".
  std::string Name() override;
  // The size a lookup reports, or -1 when the lookup fails.
  std::int64_t Size() override;

  const std::string& FullPath() const { return fullpath; }

 private:
  const std::string fullpath;
  // The in-use marks are set on the opening thread and cleared by the close
  // action, which may run on another one.
  std::mutex mux;
  const void* currReader = nullptr;
  const void* currWriter = nullptr;
};

class Directory final : public FileSystem {
 public:
  Directory(std::string path, bool isExist) : path(std::move(path)), isExist(isExist) {}

  // Does nothing.
  Error FinishWriting(const Context& ctx) override;
  // The item for `path`/`name`, cleaned lexically; the same item for the same
  // cleaned path. The file need not exist.
  FileItemPtr GetFile(const Context& ctx, const std::string& name) override;
  // The folder's entries, files and folders alike, sorted by name in byte order.
  Result<std::vector<FileItemPtr>> ListFiles(const Context& ctx) override;
  // Creates a missing folder with its parents (mode 0700); refuses a folder
  // that already holds an entry.
  Error StartWriting(const Context& ctx) override;

  // The path exactly as passed to AccessDirectory.
  const std::string& Path() const { return path; }
  // Whether the folder existed when it was accessed (not updated afterwards).
  bool IsExist() const { return isExist; }

 private:
  const std::string path;
  const bool isExist;
  // Writing into a folder that holds entries is never allowed in this system;
  // the switch documents where that rule lives.
  const bool allowOverwrite = false;
  std::mutex managedMux;
  std::map<std::string, std::shared_ptr<DirectoryFile>> managedFiles;
};

// Looks `dirPath` up: a missing path gives a Directory that will be created
// when writing starts; an existing non-folder fails with
// "the path <dirPath> is not a directory"; other lookup failures are returned.
Result<std::shared_ptr<Directory>> AccessDirectory(const std::string& dirPath);

}  // namespace tally::fs
