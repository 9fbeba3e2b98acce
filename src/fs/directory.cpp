/*
 * Implements the FileSystem contract over a folder on disk. AccessDirectory looks the path up once
 * and records whether the folder existed. StartWriting then either creates the folder with its
 * parents or insists that the existing folder is empty. GetFile caches one DirectoryFile per
 * cleaned path in managedFiles under managedMux, so every caller shares the same in-use marks.
 * Each DirectoryFile allows one open stream at a time, and the close action of a ReaderWrapper or
 * WriterWrapper clears the mark. That action reaches the file through a weak pointer, so a stream
 * may outlive its item.
 */
#include "fs/directory.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "fs/path.h"
#include "fs/wrappers.h"
#include "log/logger.h"

namespace tally::fs {

namespace {

// mkdir -p: creates `path` and any missing parents with `mode`. An existing
// folder is fine; an existing non-folder fails with ENOTDIR.
Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return OsError("mkdir", path, ENOTDIR);
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // Recurses on the parent first: "/a/b/c/" trims to "/a/b/c" and cuts at index 4, calling
  // mkdirAll("/a/b"), then "/a"; at "/a" the cut is at 0, so the root itself is never created.
  std::size_t cut = trimmed.find_last_of('/');
  if (cut != std::string::npos && cut > 0) {
    TALLY_TRY(mkdirAll(trimmed.substr(0, cut), mode));
  }
  // The untrimmed path is passed on; mkdir accepts a trailing slash on a folder name.
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile; only a folder is acceptable.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return OsError("mkdir", path, err);
  }
  return Error();
}

// The names in folder `path` ("." and ".." left out), sorted in byte order.
Result<std::vector<std::string>> readDirNames(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return OsError("open", path, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; clearing errno beforehand is the only
    // way to tell the two apart.
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (!ent) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return OsError("readdirent", path, err);
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  // Sorting makes the listing order independent of the order the file system returns entries in.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::shared_ptr<Directory>> AccessDirectory(const std::string& dirPath) {
  struct stat st {};
  if (::stat(dirPath.c_str(), &st) != 0) {
    // A missing folder is not an error here; it is recorded as not existing so that StartWriting
    // creates it.
    if (errno == ENOENT) return std::make_shared<Directory>(dirPath, false);
    return OsError("stat", dirPath, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("the path {} is not a directory", dirPath);
  return std::make_shared<Directory>(dirPath, true);
}

Error Directory::StartWriting(const Context& ctx) {
  if (!isExist) {
    // 0700 restricts the new folders to the owning user.
    TALLY_TRY(mkdirAll(path, 0700));
    log::Info(ctx, "msg", "created directory", "path", path);
    return Error();
  }
  // allowOverwrite is fixed at false, so an existing folder always goes through the emptiness
  // check below.
  if (allowOverwrite) return Error();
  auto names = readDirNames(path);
  if (!names.ok()) return names.error();
  // An existing but empty folder is accepted; any one entry, file or folder, refuses it.
  if (!names->empty()) return Errorf("directory {} was not empty", path);
  return Error();
}

FileItemPtr Directory::GetFile(const Context&, const std::string& name) {
  // Cleaning lets different spellings share one item: with path "out", the names "sub/./a.csv" and
  // "sub//a.csv" both give "out/sub/a.csv".
  std::string full = CleanPath(path + "/" + name);
  std::lock_guard lock(managedMux);
  // operator[] inserts an empty slot on first use, and that slot is filled once, so later lookups
  // of the same path return the same object and its in-use marks.
  auto& slot = managedFiles[full];
  if (!slot) slot = std::make_shared<DirectoryFile>(full);
  return slot;
}

Result<std::vector<FileItemPtr>> Directory::ListFiles(const Context& ctx) {
  auto names = readDirNames(path);
  if (!names.ok()) return names.error();
  std::vector<FileItemPtr> items;
  items.reserve(names->size());
  // Items come from GetFile, so a listed item and a later GetFile of the same name are the same
  // object.
  for (const auto& name : *names) items.push_back(GetFile(ctx, name));
  return items;
}

Error Directory::FinishWriting(const Context&) { return Error(); }

bool DirectoryFile::Exists() {
  struct stat st {};
  return ::stat(fullpath.c_str(), &st) == 0;
}

std::int64_t DirectoryFile::Size() {
  struct stat st {};
  if (::stat(fullpath.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

std::string DirectoryFile::Name() {
  std::size_t cut = fullpath.find_last_of('/');
  return cut == std::string::npos ? fullpath : fullpath.substr(cut + 1);
}

Result<std::unique_ptr<io::ReadCloser>> DirectoryFile::GetFileReader(const Context& ctx) {
  Context fctx = log::With(ctx, "file", fullpath);
  std::lock_guard lock(mux);
  // Any open stream, reader or writer, blocks a new one; the check and the mark below happen under
  // the same lock.
  if (currReader || currWriter) return MakeError("cannot start a reader while the file is in use");
  auto file = File::OpenRead(fullpath);
  if (!file.ok()) return Wrapf(file.error(), "failed to open {}", fullpath);
  log::Debug(fctx, "msg", "started reading file");
  // The close action holds only a weak pointer, so a stream that outlives its item skips clearing
  // the mark instead of touching a destroyed object.
  std::weak_ptr<DirectoryFile> self = weak_from_this();
  // Shared between the wrapper's reader and its closer lambda, so the file stays open until both
  // are gone.
  std::shared_ptr<File> f(std::move(*file));
  auto stream = std::make_unique<ReaderWrapper>(
      f, [f] { return f->Close(); },
      [self, fctx](Error closeErr) -> Error {
        // A failed close returns before the mark is cleared.
        if (closeErr) {
          log::Error(fctx, "err", closeErr);
          return closeErr;
        }
        if (auto me = self.lock()) {
          std::lock_guard lock(me->mux);
          me->currReader = nullptr;
        }
        log::Debug(fctx, "msg", "finished reading file");
        return Error();
      });
  // The stream's address serves only as an in-use mark and is never dereferenced.
  currReader = stream.get();
  return std::unique_ptr<io::ReadCloser>(std::move(stream));
}

Result<std::unique_ptr<io::WriteCloser>> DirectoryFile::GetFileWriter(const Context& ctx) {
  Context fctx = log::With(ctx, "file", fullpath);
  std::lock_guard lock(mux);
  if (currReader || currWriter) return MakeError("cannot start a writer while the file is in use");
  // Create opens the file for writing and truncates any existing content.
  auto file = File::Create(fullpath);
  if (!file.ok()) return Wrapf(file.error(), "failed to open {}", fullpath);
  log::Debug(fctx, "msg", "started writting file");
  std::weak_ptr<DirectoryFile> self = weak_from_this();
  // Buffered so that many small writes cost few system calls; Close flushes
  // and reports a failed write, flush or close, so no failure is lost.
  auto buffered = std::make_shared<io::BufferedWriteCloser>(std::move(*file));
  auto stream = std::make_unique<WriterWrapper>(
      buffered, [buffered] { return buffered->Close(); },
      [self, fctx](Error closeErr) -> Error {
        if (closeErr) {
          log::Error(fctx, "err", closeErr);
          return closeErr;
        }
        // As with the reader, the mark is cleared only when the item still exists and the inner
        // close succeeded.
        if (auto me = self.lock()) {
          std::lock_guard lock(me->mux);
          me->currWriter = nullptr;
        }
        log::Debug(fctx, "msg", "finished writting file");
        return Error();
      });
  currWriter = stream.get();
  return std::unique_ptr<io::WriteCloser>(std::move(stream));
}

}  // namespace tally::fs
