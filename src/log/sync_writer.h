// An output stream shared by many threads: each Write runs alone, so an entry
// written in one call stays one whole line.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "base/io.h"

namespace tally::log {

class SyncWriter final : public io::Writer {
 public:
  explicit SyncWriter(std::shared_ptr<io::Writer> w);

  // Writes all of `data` to the wrapped stream while holding the lock, and
  // returns what the wrapped stream returned. A concurrent writer waits.
  tally::Error Write(std::string_view data) override;

 private:
  std::mutex m_;
  std::shared_ptr<io::Writer> w_;
};

}  // namespace tally::log
