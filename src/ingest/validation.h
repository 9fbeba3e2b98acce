// The validation stage: passes every mapped record on unchanged and collects, on the side, the
// problems that the records' own checks report. When its input ends it fails with one report
// listing every problem with its file and row, so a conversion with bad data fails although
// every record has been written.
#pragma once

#include "base/context.h"
#include "pipeline/pipeline.h"

namespace tally::ingest {

inline constexpr std::size_t kValidateCapacity = 1000;

struct ValidationStage {
  pipeline::MappedSource Output;  // named "Validate", with the input's Source
  pipeline::PipeAction Task;
};

// Makes the output queue and the task; never fails. The caller registers the task ("Validate")
// and marks the input consumed and the output produced.
ValidationStage ValidateMapped(const Context& ctx, const pipeline::MappedSource& input);

}  // namespace tally::ingest
