#include "pipeline/csv_source.h"

#include <string_view>
#include <vector>

#include "pipeline/csv_reader.h"

namespace tally::pipeline {

Error MemberMissingError(std::string message) {
  return Error::Make(std::move(message), ErrorKind::MemberMissing);
}

namespace {

// Closes the input stream when the scope ends. Nothing more is read from it by then, so a
// failure to close cannot lose data and is not reported.
struct StreamCloser {
  io::ReadCloser& stream;
  ~StreamCloser() { (void)stream.Close(); }
};

}  // namespace

Result<SourceCreation> CreateCSVReader(const tally::Context& ctx, const ReaderFactoryPtr& factory) {
  const std::string descriptor = factory->GetDescriptor();
  auto opened = factory->OpenReader(ctx);
  if (!opened.ok()) return Wrapf(opened.error(), "failed to open CSV Reader {}", descriptor);
  std::unique_ptr<io::ReadCloser> stream = std::move(*opened);

  auto schema = std::make_shared<DataDefinition>();
  {
    StreamCloser closer{*stream};
    CsvReader reader(*stream);
    std::vector<std::string_view> cells;
    if (Error err = reader.Read(cells)) {
      return Wrapf(err, "Failed to read header row in CSV {}", descriptor);
    }
    schema->Source = descriptor;
    schema->Fields.reserve(cells.size() + 1);
    schema->Fields.push_back(FieldDefinition{kCsvRowField, FieldTypeInteger, nullptr});
    for (std::string_view cell : cells) {
      schema->Fields.push_back(FieldDefinition{CleanHeaderCell(cell), FieldTypeString, nullptr});
    }
  }

  auto queue = std::make_shared<RecordChannel>(kCsvSourceCapacity);
  DefinitionPtr shared = schema;
  SourceCreation out;
  out.Source = NewTypedSource(queue, shared, "CSVSource");
  out.Action = [queue, factory, shared, ctx, descriptor](PipeContext& pc) -> Error {
    ChannelCloser<DataRecord> closeQueue(*queue);  // last out: after the stream is closed
    auto reopened = factory->OpenReader(ctx);
    if (!reopened.ok()) return Wrapf(reopened.error(), "failed to open CSV Reader {}", descriptor);
    std::unique_ptr<io::ReadCloser> input = std::move(*reopened);
    StreamCloser closeInput{*input};

    CsvReader reader(*input);
    std::vector<std::string_view> cells;
    // The header again: it fixes the cell count for the rest of the file. Its content is
    // already in the schema, and a failure here shows up again on the next read.
    (void)reader.Read(cells);

    const std::size_t cellCount = shared->Fields.size() - 1;
    BatchSender<DataRecord> out(*queue);
    // The rows before a fault still go out, as they would have one by one.
    auto fail = [&](const Error& err) {
      (void)out.Flush(pc.Ctx);
      return Wrapf(err, "failure reading CSV {}", descriptor);
    };
    PackedRowBuilder row;
    std::int64_t rowNumber = 1;
    for (;;) {
      Error err = reader.Read(cells);
      if (err) {
        if (err.Kind() == ErrorKind::EndOfFile) return out.Flush(pc.Ctx);
        return fail(err);
      }
      if (cells.size() != cellCount) {
        // Only possible when the file changed between the two openings.
        return fail(Errorf("record on line {}: wrong number of fields", reader.Line()));
      }
      ++rowNumber;
      row.AddDecimal(rowNumber);
      for (std::string_view cell : cells) row.AddCleaned(cell);
      if (Error sent = out.Send(pc.Ctx, DataRecord(shared, row.Build()))) return sent;
    }
  };
  return out;
}

}  // namespace tally::pipeline
