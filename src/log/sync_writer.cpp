/*
 * Serializes writes to a shared stream, and rejects a null stream at construction.
 */
#include "log/sync_writer.h"

#include <stdexcept>
#include <utility>

namespace tally::log {

SyncWriter::SyncWriter(std::shared_ptr<io::Writer> w) : w_(std::move(w)) {
  if (!w_) throw std::invalid_argument("SyncWriter needs a stream");
}

tally::Error SyncWriter::Write(std::string_view data) {
  // The lock is held for the whole underlying write, so concurrent entries never interleave.
  std::lock_guard<std::mutex> lock(m_);
  return w_->Write(data);
}

}  // namespace tally::log
