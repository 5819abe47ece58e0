// A minimal WebDriver client for desktop tests: WebKitWebDriver started inside a
// `DesktopSession` on a free loopback port, one browser session on a given program, scripts run
// in its page, screenshots.
//
// The driver hands its own environment to the program it starts, so what the program needs
// (CORVANE_AUTOMATION, CORVANE_PROFILE, …) is given here, laid over the desktop's environment.
//
// Every request waits far longer than it needs (a hung driver fails the test instead of
// stalling it). Failures throw std::runtime_error with the driver's error and message.
//
// Used from the test's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/desktop/desktop.h"

namespace corvane::test {

class WebDriver {
 public:
  // Starts /usr/bin/WebKitWebDriver in `desktop` with `extra` over the desktop's environment
  // (`remove` names variables to leave out) and waits until it reports ready.
  explicit WebDriver(DesktopSession& desktop, const Environment& extra = {},
                     const std::vector<std::string>& remove = {});
  // Deletes an open browser session; the driver itself is stopped with the desktop.
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // POST /session for `binary` started with `args`: the driver starts it in automation mode
  // and waits until its first page loaded. The script timeout is set to a generous value.
  void open(const std::string& binary, const std::vector<std::string>& args = {});
  // DELETE /session: the driver ends the program.
  void close();
  bool is_open() const noexcept { return !session_.empty(); }

  // Runs `script` as a function body with `args` and answers its returned value.
  nlohmann::json execute(const std::string& script,
                         const nlohmann::json& args = nlohmann::json::array());
  // Runs `script` with `args` plus a last argument: the callback whose value is the answer.
  nlohmann::json execute_async(const std::string& script,
                               const nlohmann::json& args = nlohmann::json::array());
  void navigate(const std::string& url);
  // The browsing contexts of the program's windows, and switching the one scripts run in.
  std::vector<std::string> window_handles();
  std::string window_handle();
  void switch_to_window(const std::string& handle);
  std::string title();
  // The page's picture, decoded from the driver's base64 PNG. The driver never answers for a
  // page drawn without WebKit's compositor: use `window_picture` for those.
  std::vector<std::uint8_t> screenshot();
  // The whole window's picture as PNG bytes, read from the X server at the place the driver
  // gives for the window: what a person sees there, however the page was drawn. For the
  // window of this session, or of another session on this driver.
  std::vector<std::uint8_t> window_picture();
  std::vector<std::uint8_t> window_picture_of(const std::string& session);

  Child& process() noexcept { return *driver_; }
  std::uint16_t port() const noexcept { return port_; }

  // One request to the driver (a path such as "/session" or "/session/{id}/element"); answers
  // the "value" member of a success, throws on an error answer. For endpoints the methods
  // above don't cover, such as a second session's element clicks and keys.
  nlohmann::json request(const std::string& method, const std::string& path,
                         const nlohmann::json* body);

 private:
  DesktopSession& desktop_;
  Child* driver_ = nullptr;
  std::uint16_t port_ = 0;
  std::string session_;
};

// A PNG decoded in full by an independent decoder.
struct Picture {
  int width = 0, height = 0;
  // Number of distinct colours, counted up to a cap of 4096: 1 means a blank picture.
  std::size_t colours = 0;
  std::uint32_t corner = 0;  // the top-left pixel as 0xRRGGBB
};
// Throws std::runtime_error when the bytes aren't a whole, valid PNG.
Picture decode_png(const std::vector<std::uint8_t>& bytes);

// A loaded page isn't painted yet: on a busy machine the picture can still be the blank window
// a while after the page's frames are done. Calls `take` (which waits for the page's next
// frames, then answers a PNG) until `shows` holds for its picture or the harness's patience
// has passed, and answers the last picture with its PNG bytes.
std::pair<Picture, std::vector<std::uint8_t>> picture_when(
    const std::function<std::vector<std::uint8_t>()>& take,
    const std::function<bool(const Picture&)>& shows);

// `picture_when` two animation frames apart, of the window as the screen shows it, or with
// `page_only` of the page as the driver draws it.
std::pair<Picture, std::vector<std::uint8_t>> painted_picture(
    WebDriver& driver, const std::function<bool(const Picture&)>& shows, bool page_only = false);

}  // namespace corvane::test
