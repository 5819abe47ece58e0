/*
 * Builds the main window's title: handle "ann" gives "Corvane - @ann".
 */
#include "shell/lib/shell.h"

namespace corvane::shell::lib {

void set_window_title(Host& host, const std::string& handle) {
  host.set_title("main", "Corvane - @" + handle);
}

}  // namespace corvane::shell::lib
