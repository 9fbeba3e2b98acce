// CsvReader: the comma-separated dialect every table file of a conversion is read with.
//
// The dialect is a lenient form of RFC 4180:
// - A leading byte-order mark is dropped: UTF-32 BE (00 00 FE FF), UTF-32 LE (FF FE 00 00),
//   UTF-8 (EF BB BF), UTF-16 BE (FE FF), UTF-16 LE (FF FE), tested in that order. Nothing is
//   converted; the remaining bytes are read as they are.
// - Cells are separated by a comma. There is no comment character and leading blanks stay.
// - A line ends at a line feed. A carriage return directly before a line feed belongs to the
//   line end (inside a quoted cell the pair becomes a single line feed). A carriage return as
//   the very last byte of the input is dropped. Every other carriage return is an ordinary
//   character: it neither ends a line nor a record.
// - A line that holds nothing is skipped; a line of blanks is a record of one cell.
// - A cell that starts with a double quote is quoted. Inside it two double quotes stand for
//   one, and a quote followed by a comma or a line end closes the cell. Any other quote is kept
//   as a character and the cell stays open, so `"a"b"` is `a"b`, `"a"""` is `a"` and
//   `"a" ,b` followed by the end of the input is the single cell `a" ,b` (the comma after the
//   stray quote does not separate). A quoted cell may span lines, and one left open at the end
//   of the input simply ends there.
// - A quote inside a cell that does not start with one is an ordinary character.
// - The first record fixes the number of cells; a later record with another number fails with
//   "record on line N: wrong number of fields", N being the physical line (from 1) on which
//   that record starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace tally::pipeline {

class CsvReader {
 public:
  static constexpr std::size_t kDefaultBufferSize = 256 * 1024;

  // Reads from `in`, which must outlive the reader. `bufferSize` is the size of each read
  // handed to `in` (small sizes exist for tests of refills at awkward places).
  explicit CsvReader(io::Reader& in, std::size_t bufferSize = kDefaultBufferSize);

  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;

  // Reads the next record into `cells`: views into the reader's own storage that stay valid
  // until the next call. Returns
  // - no error when a record was read;
  // - EndOfFileError() at the end of the input (and on every later call);
  // - "record on line N: wrong number of fields" when the record's cell count differs from the
  //   first record's; `cells` then holds that record and reading may go on;
  // - a failure of the input stream unchanged (and again on every later call).
  Error Read(std::vector<std::string_view>& cells);

  // Physical line (from 1) on which the last record read started; 0 before the first.
  std::int64_t Line() const { return recordLine_; }
  // Records read so far, including one that failed the cell-count check.
  std::int64_t Records() const { return records_; }
  // Cell count fixed by the first record; -1 before it.
  std::int64_t FieldCount() const { return fieldCount_; }

 private:
  enum class CrKind { LineEnd, InputEnd, Plain };

  // Makes at least `want` unread bytes available when the input has them, keeping the unread
  // ones. Returns false at the end of the input with fewer bytes left.
  Result<bool> ensure(std::size_t want);
  // Classifies the carriage return at `pos_` by the byte that follows it.
  Result<CrKind> classifyCr();
  Error skipByteOrderMark();
  Error fail(Error e);

  io::Reader& in_;
  std::unique_ptr<char[]> buf_;  // not zeroed: small inputs never touch most of it
  std::size_t bufSize_;
  const char* pos_ = nullptr;  // next unread byte in buf_
  const char* end_ = nullptr;  // end of the bytes read into buf_
  bool inputEnded_ = false;
  bool started_ = false;
  Error sticky_;  // end of input or a stream failure, returned again on every later call

  std::string record_;              // unescaped bytes of the current record's cells
  std::vector<std::size_t> ends_;   // end offset of each cell in record_

  std::int64_t line_ = 1;  // physical line of the next unread byte
  std::int64_t recordLine_ = 0;
  std::int64_t records_ = 0;
  std::int64_t fieldCount_ = -1;
};

// `cell` without U+FFFD characters and without bytes that are not part of a valid UTF-8
// sequence. Each byte is judged in the original text, so dropping bytes never joins
// neighbours into a new character. Clean text (the usual case) is returned as the same view
// without copying; otherwise the cleaned text is stored in `scratch` and a view of it returned.
std::string_view CleanCell(std::string_view cell, std::string& scratch);

// Appends the cleaned form of `cell` (as CleanCell) to `out`.
void AppendCleanCell(std::string& out, std::string_view cell);

// True when CleanCell would return `cell` unchanged.
bool IsCleanCell(std::string_view cell);

// A field name from a header cell: the cleaned cell without leading and trailing white space
// (Unicode's), then without every leading and trailing double quote. Blanks inside the quotes
// stay: ` " Name " ` gives ` Name `.
std::string CleanHeaderCell(std::string_view cell);

}  // namespace tally::pipeline
