/*
 * Defines the template subcommand. Its required --out flag fills templateSettings.Out, and its run
 * action resolves that destination for writing, builds the standard template into it and reports
 * where the files went.
 */
#include "base/result.h"
#include "cmd/commands.h"
#include "cmd/options.h"
#include "cmd/resolve.h"
#include "cmd/run_actions.h"
#include "cmd/util.h"
#include "ingest/template_builder.h"

namespace tally::cmd {

Error RunTemplate(const Context& ctx) {
  // The help text promises a folder or, for a supported extension, an archive; ResolveFilesystem
  // makes that choice from the --out value.
  Result<fs::FileSystemPtr> dest = ResolveFilesystem(ctx, templateSettings.Out, Writing);
  if (!dest.ok()) return dest.error();
  // A build failure returns early, so the success message appears only after the template was
  // written.
  TALLY_TRY(ingest::BuildStandardTemplate(ctx, **dest));
  PrintMessage(ctx, "Template files are now available at {}", templateSettings.Out);
  return Error();
}

std::unique_ptr<Command> NewTemplateCommand() {
  auto tmpl = std::make_unique<Command>(
      "template", "Generates templates",
      "This will generate a blank CSV template that data can then be placed in and used to "
      "import data into KorvaneOne.\n"
      "\t\n"
      "\tYou can specify to output to either a folder or if you specify a supported extension, "
      "an archive will instead be created");
  tmpl->TextFlag(FlagKind::Persistent, "out", 0, &templateSettings.Out,
                 "Destination where you want the template created. If a file extension is not "
                 "specified, a folder will be created instead");
  tmpl->MarkRequired("out");
  // Run always returns no error: ExecuteFriendly ends the process itself on any failure, so
  // reaching the return means the template was built.
  tmpl->Run = [](Command&) {
    Context ctx = NewRunContext(dbgEnabled);
    ExecuteFriendly(ctx, [&] { return RunTemplate(ctx); });
    return Error();
  };
  return tmpl;
}

}  // namespace tally::cmd
