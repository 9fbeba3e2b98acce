/*
 * Assembles the conversion pipeline through the Loader's Builder. BuildConversionPipelines walks
 * the standard model's root tables and calls AddSerializingPipeline once per table. Each branch
 * starts from addToPipeline, which sorts the table's own CSV stream on the key column and joins it
 * with every child table that getGroupedPipeline has sorted and grouped. The joined stream is then
 * mapped, validated and serialized to <table>.jsonl. GetSource opens every CSV through the Source
 * file system, and a missing file comes back as a MissingSource error, which
 * BuildConversionPipelines turns into a report.
 */
#include "ingest/loader.h"

#include <fmt/format.h>

#include "ingest/generic_mapper.h"
#include "ingest/validation.h"
#include "pipeline/jsonl_sink.h"

namespace tally::ingest {

using pipeline::OrderedSource;
using pipeline::TypedSource;

namespace {

// Keeps the missing table's name in the error's detail, so MissingSourceOf can recover it without
// parsing the message text.
struct missingSourceDetail final : ErrorDetail {
  explicit missingSourceDetail(std::string s) : Source(std::move(s)) {}
  std::string Source;
};

}  // namespace

// Example: table "Computer" gives the message "Source file was not found: Computer", of kind
// MissingSource, with a detail holding "Computer".
Error MissingSourceError(const std::string& table) {
  return Error::Make(fmt::format("Source file was not found: {}", table), ErrorKind::MissingSource,
                     std::make_shared<missingSourceDetail>(table));
}

std::string MissingSourceOf(const Error& err) {
  // Detail<> gives null for an error without this detail type, and that case becomes the empty
  // string.
  const auto* d = err.Detail<missingSourceDetail>();
  return d ? d->Source : std::string();
}

Result<std::shared_ptr<pipeline::Pipeline>> Loader::BuildConversionPipelines(
    const Context& ctx, fs::FileSystem& destination) {
  Result<std::vector<TableModel>> model = GetStandardModel(ctx);
  if (!model.ok()) return model.error();
  // Branches are added in model order, and the first failure returns at once; nothing here removes
  // branches that were already added to Builder.
  for (const TableModel& table : *model) {
    // The output name is the table name plus .jsonl, so table Computer writes Computer.jsonl. The
    // item is only handed on here; it is opened later by the serializer.
    fs::FileItemPtr out = destination.GetFile(ctx, table.Name + ".jsonl");
    Error err = AddSerializingPipeline(ctx, out, table.EnvelopeFactory, table.Name, table);
    if (!err) continue;
    // The walk stops at the first missing file, so only that one is named.
    if (err.Is(ErrorKind::MissingSource)) {
      // Example: for a missing Computer.csv the report ends "- The file 'Computer' could not be
      // found. ...". The name is the table name without the .csv extension.
      return Errorf(
          "the following errors were encountered in the source that must be resolved:\n{}",
          fmt::format("- The file '{}' could not be found. Even if there is no data for that "
                      "file, the file still needs to exist",
                      MissingSourceOf(err)));
    }
    return err;
  }
  // PipeProc is the builder's pipeline, holding every branch added in the loop.
  return Builder->PipeProc;
}

Error Loader::AddSerializingPipeline(const Context& ctx, const fs::FileItemPtr& destination,
                                     const EnvelopeFactoryFn& envelopeFactory,
                                     const std::string& recordFieldName, const TableModel& table) {
  // The joined stream arrives sorted on the key column; its schema is what the mapper is built
  // against.
  Result<OrderedSource> joined = addToPipeline(ctx, table);
  if (!joined.ok()) return joined.error();
  // A mapper configuration failure returns here, before any stage for this branch is added after
  // the sources.
  Result<std::shared_ptr<EnvelopedGenericMapper>> mapper = BuildEnvelopedGenericMapper(
      envelopeFactory, recordFieldName, table.KeyColumn->Name, *joined->Schema);
  if (!mapper.ok()) return mapper.error();

  // The same stream without its order: consuming it consumes the joined stream.
  TypedSource unordered = joined->IgnoreOrder();
  // Actualize hooks the mapper onto the stream; from here on the records are mapped records.
  pipeline::MappedSource mapped = Builder->Actualize(unordered, std::move(mapper).value());

  ValidationStage validated = ValidateMapped(Builder->Context, mapped);
  // Marking mapped as consumed and validated.Output as produced lets the builder link this stage
  // between the mapper and the serializer.
  Builder->AddStage("Validate", std::move(validated.Task),
                    {{pipeline::BasicPipelineBuilder::Registration::Consumed, &mapped},
                     {pipeline::BasicPipelineBuilder::Registration::Produced, &validated.Output}});

  // The sink opens the file at its first record or at the end of an empty stream, so every
  // output file exists after a successful run.
  auto serializer = std::make_shared<pipeline::JSONLSerializer>(
      [destination, wctx = Builder->Context]() { return destination->GetFileWriter(wctx); });
  // The writer factory captures the destination item and the builder's context, so the file is
  // opened only when the sink asks for a writer.
  Builder->Serialize(validated.Output, std::move(serializer));
  return Error();
}

Result<OrderedSource> Loader::addToPipeline(const Context& ctx, const TableModel& table) {
  std::vector<OrderedSource> streams;
  const std::string& key = table.KeyColumn->Name;
  // A linker table has no CSV file of its own, so its joined stream is built from its children
  // alone.
  if (!table.IsLinker) {
    Result<TypedSource> own = GetSource(ctx, table.Name);
    if (!own.ok()) return own.error();
    // Join takes ordered streams, so each input is first sorted on the same key column.
    streams.push_back(Builder->Sort(*own, {key}));
  }
  for (const TableModel& child : table.SubModels) {
    // The child is sorted and grouped on the parent's key column name, so child files must carry
    // that column. Its groups land in the field named by ParentPropertyName.
    Result<OrderedSource> grouped = getGroupedPipeline(ctx, child, key, child.ParentPropertyName);
    if (!grouped.ok()) return grouped.error();
    streams.push_back(std::move(grouped).value());
  }
  // When the table has its own stream, that stream is first in the list, ahead of the children in
  // SubModels order.
  return Builder->Join({key}, streams);
}

Result<OrderedSource> Loader::getGroupedPipeline(const Context& ctx, const TableModel& child,
                                                 const std::string& key,
                                                 const std::string& property) {
  // Only one level of nesting is handled: linker tables and tables with children of their own are
  // rejected as children.
  if (child.IsLinker) {
    return Errorf("cannot apply a group operation on a linking table source: {}", child.Name);
  }
  if (!child.SubModels.empty()) {
    return Errorf("cannot apply a group operation on a table with child sources: {}", child.Name);
  }
  Result<TypedSource> source = GetSource(ctx, child.Name);
  if (!source.ok()) return source.error();
  OrderedSource sorted = Builder->Sort(*source, {key});
  // GroupRecords is given the key-sorted stream, so rows that share a key arrive next to each
  // other.
  return Builder->GroupRecords(sorted, key, property);
}

Result<TypedSource> Loader::GetSource(const Context& ctx, const std::string& name) {
  // The file name is the table name plus .csv. A null item and an item that does not exist both
  // produce the same MissingSourceError.
  fs::FileItemPtr item = Source->GetFile(ctx, name + ".csv");
  if (!item || !item->Exists()) return MissingSourceError(name);
  pipeline::CSVSource csv;
  // Wrapping the item in readWrap makes each record's descriptor the plain file name.
  return Builder->AddSource(std::make_shared<readWrap>(std::move(item)), csv);
}

}  // namespace tally::ingest
