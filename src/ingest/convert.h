// A whole conversion: the filled CSV files of the standard table model in, a package out (one
// JSON-Lines file per root table and manifest.json).
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "fs/file_system.h"
#include "ingest/mapped_records.h"

namespace tally::ingest {

// The names of the files the sinks have written, filled from the sink threads.
class writtenFiles {
 public:
  void Insert(const std::string& name) {
    std::lock_guard lock(mu_);
    names_.insert(name);
  }
  std::set<std::string> Names() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> names_;
};

// The manifest of a package made of `files`.
Manifest BuildManifest(const PackageContext& pkg, const std::set<std::string>& files);

// The manifest's bytes: indented by four spaces, HTML escaping on, no final line feed.
std::string EncodeManifest(const Manifest& manifest);

// Runs the conversion from `source` into `destination`. The manifest is written only when every
// branch succeeded; a failure leaves what was written so far. A destination that could not be
// completed, or a manifest that could not be written whole, is a failure.
Error Convert(const Context& ctx, const PackageContext& pkg, const fs::FileSystemPtr& source,
              const fs::FileSystemPtr& destination);

}  // namespace tally::ingest
