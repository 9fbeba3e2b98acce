// The run actions of the import commands. The frame calls them under
// ExecuteFriendly with a context that carries a logger when --dbg is given;
// they read importSett / templateSettings and return an error or none.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace tally::cmd {

Error RunConvert(const Context& ctx);
Error RunTemplate(const Context& ctx);

}  // namespace tally::cmd
