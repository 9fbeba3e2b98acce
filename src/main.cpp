#include "cmd/root.h"

int main(int argc, char** argv) {
  tally::cmd::Execute(argc, argv);
  return 0;
}
