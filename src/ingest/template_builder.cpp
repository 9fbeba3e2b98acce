#include "ingest/template_builder.h"

#include <string>

namespace tally::ingest {

namespace {

// A CSV field is quoted only when it must be: it holds the separator, a quote or a line break,
// or starts with a blank that a reader might trim.
void appendCsvField(std::string& out, std::string_view field) {
  bool quote = field.find_first_of(",\"\r\n") != std::string_view::npos ||
               (!field.empty() && (field.front() == ' ' || field.front() == '\t'));
  if (!quote) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// One CSV record ending in a single line feed.
template <typename Cells>
void appendCsvRecord(std::string& out, const Cells& cells) {
  bool first = true;
  for (std::string_view cell : cells) {
    if (!first) out += ',';
    first = false;
    appendCsvField(out, cell);
  }
  out += '\n';
}

Error writeOneTemplate(const Context& ctx, fs::FileSystem& destination, const TableModel& table) {
  const std::string fileName = table.Name + ".csv";
  fs::FileItemPtr item = destination.GetFile(ctx, fileName);
  auto opened = item->GetFileWriter(ctx);
  if (!opened.ok()) return Wrapf(opened.error(), "failed to open file writer {}", fileName);
  std::unique_ptr<io::WriteCloser> writer = std::move(opened).value();

  std::vector<std::string_view> names, types;
  for (const TableColumnPtr& c : table.Columns) {
    names.push_back(c->Name);
    types.push_back(c->Type);
  }
  // Both rows go out in one write: the whole file is a few hundred bytes.
  std::string content;
  appendCsvRecord(content, names);
  appendCsvRecord(content, types);
  if (Error err = writer->Write(content)) return Wrap(err, "failed to write CSV content");
  return writer->Close();
}

}  // namespace

Error writeTableTemplate(const Context& ctx, fs::FileSystem& destination,
                         const std::vector<TableModel>& tables) {
  for (const TableModel& table : tables) {
    // A linker's rows would hold nothing but keys; its records come from its child tables.
    if (!table.IsLinker) TALLY_TRY(writeOneTemplate(ctx, destination, table));
    if (!table.SubModels.empty()) TALLY_TRY(writeTableTemplate(ctx, destination, table.SubModels));
  }
  return Error();
}

Error BuildStandardTemplate(const Context& ctx, fs::FileSystem& destination) {
  Result<std::vector<TableModel>> model = GetStandardModel(ctx);
  if (!model.ok()) return model.error();
  // A destination that cannot be prepared or completed (a full disk leaves an archive without
  // its central directory) must not be reported as a success.
  if (Error err = destination.StartWriting(ctx)) {
    return Wrap(err, "failed to prepare the template destination");
  }
  TALLY_TRY(writeTableTemplate(ctx, destination, *model));
  if (Error err = destination.FinishWriting(ctx)) {
    return Wrap(err, "failed to complete the template destination");
  }
  return Error();
}

}  // namespace tally::ingest
