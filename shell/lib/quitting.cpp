/*
 * Holds two process-wide atomic flags, each starting false and handed out by reference.
 */
#include "shell/lib/host.h"

namespace corvane::shell::lib {

std::atomic<bool>& quitting() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& restart_requested() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace corvane::shell::lib
