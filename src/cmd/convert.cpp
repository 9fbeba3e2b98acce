/*
 * Implements the convert command. Its flags fill the process-wide importSett record. Its run
 * action resolves the in source for reading and the out destination for writing, and builds a
 * package description from the flags and the current time. It then hands both file systems to
 * ingest::Convert. Errors from RunConvert go to ExecuteFriendly, and the command's own Run always
 * returns an empty Error.
 */
#include <chrono>
#include <cstdint>

#include "base/result.h"
#include "cmd/commands.h"
#include "cmd/options.h"
#include "cmd/resolve.h"
#include "cmd/run_actions.h"
#include "cmd/util.h"
#include "ingest/convert.h"

namespace tally::cmd {

Error RunConvert(const Context& ctx) {
  // The source is resolved first, so a bad source leaves the destination untouched.
  Result<fs::FileSystemPtr> source = ResolveFilesystem(ctx, importSett.In, Reading);
  if (!source.ok()) return source.error();
  // Resolving for writing already refuses an existing file or a non-empty folder. For a .zip
  // destination it also creates the file before any conversion starts.
  Result<fs::FileSystemPtr> dest = ResolveFilesystem(ctx, importSett.Out, Writing);
  if (!dest.ok()) return dest.error();
  ingest::PackageContext pkg;
  pkg.SessionUID = importSett.SessionId;
  // The platform's organisation ids are 32 bits wide: only the low 32 bits of the flag count.
  pkg.OrganizationID = static_cast<std::uint32_t>(static_cast<std::uint64_t>(importSett.OrgId));
  pkg.DataSourceCaption = importSett.ConnectionName;
  // The package is stamped with the local time at the moment of conversion.
  pkg.CreatedDate = ingest::LocalTimestamp(std::chrono::system_clock::now());
  TALLY_TRY(ingest::Convert(ctx, pkg, *source, *dest));
  PrintMessage(ctx, "Successfully converted source files into {}", importSett.Out);
  return Error();
}

std::unique_ptr<Command> NewConvertCommand() {
  auto convert = std::make_unique<Command>(
      "convert", "Converts from supported file formats into a Ziduva Zeravi file for uploading",
      "Allows for the creation of Ziduva Zeravi package files ready for upload. \n"
      "\n"
      "Files to be converted can either be in a Directory or a ZIP file. The current supported "
      "file\n"
      "formats for conversion is CSV. Use the 'Template' option to build a CSV template that you "
      "can\n"
      "use with this function.");
  convert->TextFlag(FlagKind::Local, "in", 0, &importSett.In,
                    "The source that contains the data built from the template");
  convert->TextFlag(FlagKind::Local, "out", 0, &importSett.Out,
                    "The destination that the converted files will be placed in");
  convert->IntFlag(FlagKind::Local, "orgId", 0, &importSett.OrgId, "Organization id (required)");
  convert->TextFlag(FlagKind::Local, "connectionName", 0, &importSett.ConnectionName,
                    "User friendly name of connection (required)");
  convert->TextFlag(FlagKind::Local, "sessionId", 0, &importSett.SessionId,
                    "SessionId for the upload (optional)");
  // sessionId stays optional and is left empty when not given.
  for (const char* name : {"in", "out", "orgId", "connectionName"}) convert->MarkRequired(name);
  convert->Run = [](Command&) {
    Context ctx = NewRunContext(dbgEnabled);
    ExecuteFriendly(ctx, [&] { return RunConvert(ctx); });
    return Error();
  };
  return convert;
}

}  // namespace tally::cmd
