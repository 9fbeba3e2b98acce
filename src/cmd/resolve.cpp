/*
 * Maps a command-line path onto a file system object. ResolveFilesystem cleans the path, stats it,
 * and chooses between a .zip archive, handled by resolveFile, and a folder, opened with
 * fs::AccessDirectory. The direction decides the checks: a destination must not already exist as a
 * file and, as a folder, must be empty. A source archive is opened for reading with its size taken
 * from stat.
 */
#include "cmd/resolve.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "base/file.h"
#include "fs/directory.h"
#include "fs/path.h"
#include "fs/zip_stream.h"

namespace tally::cmd {

// a/b.tar.zip gives .zip; a.d/file gives an empty string because its dot is not in the last
// element; a bare .zip gives .zip.
std::string PathExtension(std::string_view cleanPath) {
  std::size_t slash = cleanPath.rfind('/');
  std::string_view base = slash == std::string_view::npos ? cleanPath : cleanPath.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(base.substr(dot));
}

namespace {

Result<fs::FileSystemPtr> resolveFile(const Context& ctx, const std::string& path,
                                      const std::string& ext, bool exists, std::int64_t size,
                                      FileSystemDirection direction) {
  // The existence check comes before the type check, so an existing destination is refused
  // whatever its extension.
  if (direction == Writing && exists) return UserError("Destination " + path + " already exists");
  if (::strcasecmp(ext.c_str(), ".zip") != 0) {
    return UserError("Filetype '" + ext + "' is not supported");
  }
  if (direction == Writing) {
    Result<std::unique_ptr<File>> file = File::Create(path);
    if (!file.ok()) return file.error();
    // The archive owns the file and closes it when writing finishes.
    return fs::FileSystemPtr(fs::NewZipWriter(std::move(file).value()));
  }
  Result<std::unique_ptr<File>> file = File::OpenRead(path);
  if (!file.ok()) return file.error();
  // The reader keeps the file open for as long as the archive is in use.
  std::shared_ptr<io::ReaderAt> reader = std::shared_ptr<File>(std::move(file).value());
  auto archive = fs::NewZipReader(ctx, std::move(reader), size);
  if (!archive.ok()) return archive.error();
  return fs::FileSystemPtr(std::move(archive).value());
}

}  // namespace

Result<fs::FileSystemPtr> ResolveFilesystem(const Context& ctx, const std::string& path,
                                            FileSystemDirection direction) {
  if (direction != Reading && direction != Writing) {
    return Errorf("invalid direction type: {}", direction);
  }
  const std::string clean = fs::CleanPath(path);

  struct stat st {};
  bool exists = true;
  // A missing path, or a path running through a non-folder (ENOTDIR), is not an error here; any
  // other stat failure is.
  if (::stat(clean.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT && err != ENOTDIR) return OsError("stat", clean, err);
    exists = false;
  }
  const std::string ext = PathExtension(clean);
  // An existing folder named data.zip resolves as a folder. A missing out.zip is treated as a
  // file, and a missing out as a folder.
  const bool isFile = exists ? S_ISREG(st.st_mode) : !ext.empty();
  if (isFile) {
    return resolveFile(ctx, clean, ext, exists, exists ? static_cast<std::int64_t>(st.st_size) : 0,
                       direction);
  }

  auto dir = fs::AccessDirectory(clean);
  if (!dir.ok()) return dir.error();
  // A destination folder that does not exist yet skips the emptiness check.
  if (exists && direction == Writing) {
    auto entries = (*dir)->ListFiles(ctx);
    if (!entries.ok()) return entries.error();
    if (!entries->empty()) return UserError("Destination " + clean + " is not empty");
  }
  return fs::FileSystemPtr(std::move(dir).value());
}

}  // namespace tally::cmd
