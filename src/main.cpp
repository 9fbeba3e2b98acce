#include "cmd/root.h"

#ifdef TALLY_WITH_JEMALLOC
// jemalloc reads its settings from this symbol (MALLOC_CONF in the environment still wins).
// Huge pages, where the kernel allows them on request, spare a large conversion most of its
// page faults: it fills and frees hundreds of megabytes of small records. One arena per core
// rather than four keeps what the huge pages cost a small run low.
extern "C" const char* malloc_conf = "thp:always,metadata_thp:always,percpu_arena:percpu";
#endif

int main(int argc, char** argv) {
  tally::cmd::Execute(argc, argv);
  return 0;
}
