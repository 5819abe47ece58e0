#include "shell/tray/tray.h"

namespace corvane::shell::tray {

// Kept word for word equal to shell/tray/corvane-chat.svg (a test compares them), so the
// program needs no file beside it to show its icon.
std::string_view icon_svg() {
  return R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">
  <rect x="4" y="6" width="56" height="40" rx="12" fill="#2f6fdf"/>
  <path d="M16 44 L14 58 L30 45 Z" fill="#2f6fdf"/>
  <circle cx="20" cy="26" r="4.5" fill="#ffffff"/>
  <circle cx="32" cy="26" r="4.5" fill="#ffffff"/>
  <circle cx="44" cy="26" r="4.5" fill="#ffffff"/>
</svg>
)svg";
}

}  // namespace corvane::shell::tray
