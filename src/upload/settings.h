// The upload command's options, bound to its flags by the command frame.
#pragma once

#include <cstdint>
#include <string>

namespace tally::upload {

struct Settings {
  std::string RefreshToken;
  std::int64_t OrgId = 0;
  std::string File;
  std::string UploadUrl;
  std::string ConnectionName;
  std::string SessionId;
  std::int64_t UploadChunkSize = 5000000;
  std::string ApiVersion = "1";
  std::string Region;
};

}  // namespace tally::upload
