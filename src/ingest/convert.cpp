#include "ingest/convert.h"

#include "fs/wrappers.h"
#include "ingest/loader.h"
#include "pipeline/json_writer.h"
#include "transform/external_sort.h"
#include "transform/pipeline_builder.h"

namespace tally::ingest {

Manifest BuildManifest(const PackageContext& pkg, const std::set<std::string>& files) {
  Manifest m;
  m.Metadata.DataSourceUID = "";
  if (!pkg.SessionUID.empty()) m.Metadata.SessionUID = pkg.SessionUID;
  m.Metadata.OrganizationID = pkg.OrganizationID;
  m.Metadata.DataSourceType = "Common";
  m.Metadata.DataSourceCaption = pkg.DataSourceCaption;
  m.Metadata.CreatedDate = FormatRfc3339(pkg.CreatedDate);
  m.Scope = "full";
  for (const std::string& f : files) {
    ManifestDataRequestBody& entry = m.Sources.emplace_back();
    entry.File = f;
    entry.Encoding = "JSONL";
  }
  return m;
}

std::string EncodeManifest(const Manifest& manifest) {
  return pipeline::MarshalJson(manifest, pipeline::JsonOptions{true, 4});
}

namespace {

// Writes manifest.json straight into the destination: it is not one of the package's data files
// and so must not be listed in itself.
Error writeManifest(const Context& ctx, fs::FileSystem& destination, const Manifest& manifest) {
  auto opened = destination.GetFile(ctx, "manifest.json")->GetFileWriter(ctx);
  if (!opened.ok()) return opened.error();
  std::unique_ptr<io::WriteCloser> w = std::move(opened).value();
  // A manifest cut short by a full disk would describe a package that is not there.
  Error writeErr = w->Write(EncodeManifest(manifest));
  Error closeErr = w->Close();
  if (writeErr) return Wrap(writeErr, "failed to write manifest.json");
  if (closeErr) return Wrap(closeErr, "failed to close manifest.json");
  return Error();
}

}  // namespace

Error Convert(const Context& ctx, const PackageContext& pkg, const fs::FileSystemPtr& source,
              const fs::FileSystemPtr& destination) {
  std::shared_ptr<pipeline::Pipeline> pipe = pipeline::Pipeline::NewPipeline(ctx, "CSVConvert");
  const Context& pctx = pipe->Context;
  // A sort configuration of all zeros sorts every table in memory.
  auto builder = std::make_shared<transform::BasicPipelineBuilder>(
      pipe, pctx, std::make_shared<transform::SortPipe>());
  Loader loader(builder, source);

  auto written = std::make_shared<writtenFiles>();
  auto wrapped = std::make_shared<fs::FileSystemWrapper>(destination);
  wrapped->OnFileWriteClose = [written](const std::string& name) { written->Insert(name); };

  Result<std::shared_ptr<pipeline::Pipeline>> built = loader.BuildConversionPipelines(pctx, *wrapped);
  if (!built.ok()) return built.error();

  // A destination that cannot be prepared fails its first writer, which the run reports.
  (void)destination->StartWriting(pctx);
  if (Error err = (*built)->WaitForPipeline(pctx)) {
    // The run's failure is the one to report; finishing still completes an archive so that what
    // was written stays readable.
    (void)destination->FinishWriting(pctx);
    return err;
  }
  Error manifestErr = writeManifest(pctx, *destination, BuildManifest(pkg, written->Names()));
  Error finishErr = destination->FinishWriting(pctx);
  if (manifestErr) return manifestErr;
  // An archive without its central directory is no package.
  if (finishErr) return Wrap(finishErr, "failed to complete the package destination");
  return Error();
}

}  // namespace tally::ingest
