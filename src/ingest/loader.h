// The assembly of a conversion: per root table of the standard model, a branch that reads the
// table's CSV files, sorts and groups the child tables, joins them to the root, maps the joined
// records into standard ingest records, validates them and writes them as JSON Lines.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "fs/file_system.h"
#include "ingest/table_model.h"
#include "pipeline/csv_source.h"
#include "pipeline/pipeline.h"
#include "transform/pipeline_builder.h"

namespace tally::ingest {

// The error of a missing CSV file, of kind ErrorKind::MissingSource: "Source file was not
// found: <table>". `table` is the table name without the .csv extension.
Error MissingSourceError(const std::string& table);

// The table named by a MissingSourceError anywhere in `err`'s chain, or empty.
std::string MissingSourceOf(const Error& err);

// One file of the source, readable by a CSV source: the descriptor (and so the Source of every
// record read from it) is the plain file name.
class readWrap final : public fs::FileItem, public pipeline::ReaderFactory {
 public:
  explicit readWrap(fs::FileItemPtr item) : item_(std::move(item)) {}

  bool Exists() override { return item_->Exists(); }
  Result<std::unique_ptr<io::ReadCloser>> GetFileReader(const Context& ctx) override {
    return item_->GetFileReader(ctx);
  }
  Result<std::unique_ptr<io::WriteCloser>> GetFileWriter(const Context& ctx) override {
    return item_->GetFileWriter(ctx);
  }
  std::string Name() override { return item_->Name(); }
  std::int64_t Size() override { return item_->Size(); }

  std::string GetDescriptor() const override { return item_->Name(); }
  Result<std::unique_ptr<io::ReadCloser>> OpenReader(const Context& ctx) override {
    return item_->GetFileReader(ctx);
  }

 private:
  fs::FileItemPtr item_;
};

// Assembles the conversion's pipeline. Builder steps raise pipeline::PipelineAssemblyError for
// configuration problems (an unreadable header, a key column missing from a header); data
// problems are returned.
class Loader {
 public:
  Loader(std::shared_ptr<transform::BasicPipelineBuilder> builder, fs::FileSystemPtr source)
      : Builder(std::move(builder)), Source(std::move(source)) {}

  std::shared_ptr<transform::BasicPipelineBuilder> Builder;
  fs::FileSystemPtr Source;

  // One branch per root table of the standard model, writing <table>.jsonl into `destination`.
  // A missing CSV file fails with the report naming it; nothing is opened or written then.
  Result<std::shared_ptr<pipeline::Pipeline>> BuildConversionPipelines(
      const Context& ctx, fs::FileSystem& destination);
  // The branch of root table `table`: join, map, validate, write into `destination`.
  Error AddSerializingPipeline(const Context& ctx, const fs::FileItemPtr& destination,
                               const EnvelopeFactoryFn& envelopeFactory,
                               const std::string& recordFieldName, const TableModel& table);
  // The joined stream of `table`: its own file sorted on its key (unless it is a linker), then
  // each child table grouped into its property.
  Result<pipeline::OrderedSource> addToPipeline(const Context& ctx, const TableModel& table);
  // `child`'s file sorted on `key` and grouped on it into the list field `property`.
  Result<pipeline::OrderedSource> getGroupedPipeline(const Context& ctx, const TableModel& child,
                                                     const std::string& key,
                                                     const std::string& property);
  // The stream of <name>.csv from the source, or a MissingSourceError.
  Result<pipeline::TypedSource> GetSource(const Context& ctx, const std::string& name);
};

}  // namespace tally::ingest
