// The desktop program. The page table is the build's choice: the interface, or the page the
// desktop tests drive.
#include CORVANE_PAGE_HEADER

#include "shell/lib/setup.h"

int main(int argc, char** argv) {
  return corvane::shell::lib::run(argc, argv, CORVANE_PAGE_TABLE(), CORVANE_PAGE_HASHES());
}
