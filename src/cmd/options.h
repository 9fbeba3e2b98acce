// The option records the command line fills while it parses; run actions read
// them afterwards. One process-wide instance of each.
#pragma once

#include <cstdint>
#include <string>

#include "upload/settings.h"

namespace tally::cmd {

// The convert command's flags.
struct ConvertOptions {
  std::int64_t OrgId = 0;       // orgId
  std::string ConnectionName;   // connectionName
  std::string SessionId;        // sessionId, empty when not given
  std::string In;               // in: source folder or .zip
  std::string Out;              // out: destination folder or .zip
};

// The template command's flags.
struct TemplateOptions {
  std::string Out;  // out: destination folder or .zip
};

extern ConvertOptions importSett;
extern TemplateOptions templateSettings;
extern upload::Settings settings;
extern std::string cfgFile;  // config
extern bool dbgEnabled;      // dbg

}  // namespace tally::cmd
