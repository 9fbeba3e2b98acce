// Blank CSV templates of the standard table model: one file per table that is not a linker, in
// depth-first table order, each holding a row of column names and a row of column types.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fs/file_system.h"
#include "ingest/table_model.h"

namespace tally::ingest {

// Builds the standard model and writes its templates into `destination`, preparing it first and
// finishing it (completing an archive) afterwards.
Error BuildStandardTemplate(const Context& ctx, fs::FileSystem& destination);

// Writes the template file of every table in `tables` that is not a linker, each followed by
// those of its child tables. Stops at the first failure.
Error writeTableTemplate(const Context& ctx, fs::FileSystem& destination,
                         const std::vector<TableModel>& tables);

}  // namespace tally::ingest
