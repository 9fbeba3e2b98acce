#include "upload/package_uploader.h"

#include <cstdio>
#include <cstdlib>

namespace tally::upload {

void ExecuteWithSettings(const Settings&) {
  std::fputs("An error occurred: upload is not available yet\n", stdout);
  std::fflush(stdout);
  std::exit(1);
}

}  // namespace tally::upload
