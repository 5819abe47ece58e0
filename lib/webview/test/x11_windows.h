// Finding a program's top-level window on the test display by its title, and asking it to
// close the way a window manager does (WM_DELETE_WINDOW).
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace desktop {

inline std::optional<::Window> find_window(::Display* display, ::Window under,
                                           const std::string& title) {
  char* name = nullptr;
  if (XFetchName(display, under, &name) && name) {
    bool match = title == name;
    XFree(name);
    if (match) return under;
  }
  ::Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, under, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<::Window> found;
  for (unsigned i = 0; i < count && !found; ++i) found = find_window(display, children[i], title);
  if (children) XFree(children);
  return found;
}

// Waits (polling, generous limit) for the window titled `title`, then sends it the close
// request. False when no such window appeared.
inline bool close_window_titled(const std::string& title) {
  ::Display* display = XOpenDisplay(std::getenv("DISPLAY"));
  if (!display) return false;
  std::optional<::Window> window;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!(window = find_window(display, DefaultRootWindow(display), title)) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = *window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, *window, False, NoEventMask, &event);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return window.has_value();
}

}  // namespace desktop
