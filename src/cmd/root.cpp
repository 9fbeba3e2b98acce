#include "cmd/root.h"

#include <cstdio>

namespace tally::cmd {
void Execute(int, char**) { std::puts("tallyctl"); }
}  // namespace tally::cmd
