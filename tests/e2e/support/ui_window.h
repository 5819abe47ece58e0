// A person's hands on the real window: a WebDriver session of its own on the program under
// test, with the element endpoints that clicks, typing and pointer moves need (the harness's
// client only runs scripts), waits for what the page shows, and the window's picture written
// to a file for a person to look at.
//
// Every wait is for something the page shows, polled with a generous overall limit; nothing
// here depends on how fast the machine is. Failures throw std::runtime_error saying what the
// page held instead.
//
// Used from the test's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/desktop/webdriver.h"

namespace corvane::test {

// What the window takes on a loaded machine is slow, never this slow.
inline constexpr std::chrono::milliseconds long_wait = std::chrono::minutes(4);

// The member of a WebDriver element reference that holds the element's ID.
inline constexpr const char* element_key = "element-6066-11e4-a52e-4f735466cecf";

// Keys as WebDriver names them, for `Window::type`.
namespace keys {
inline constexpr const char* enter = "\xEE\x80\x87";   // U+E007
inline constexpr const char* escape = "\xEE\x80\x8C";  // U+E00C
}  // namespace keys

class Window {
 public:
  // Starts `binary` with `args` through the driver and waits for its first page; throws when
  // no session opens.
  Window(WebDriver& driver, const std::string& binary, const std::vector<std::string>& args);
  // `close`; a failure is left to the desktop's teardown, which ends the driver and the program.
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Ends the session and with it the program. Safe to call again.
  void close();

  // Runs `script` as a function body in the page with `args`; answers what it returns.
  nlohmann::json execute(const std::string& script,
                         const nlohmann::json& args = nlohmann::json::array());
  // Answers once the page has drawn what it holds now (two animation frames later).
  void drawn();

  // The first element matching `css` that is shown and whose text (or aria-label, title or
  // placeholder) is `text`, or that merely matches when `text` is empty; waits for it up to
  // `limit`. Texts are compared with their runs of white space as single spaces.
  std::string find(const std::string& css, const std::string& text = "",
                   std::chrono::milliseconds limit = long_wait);
  // Whether such an element is shown right now.
  bool shown(const std::string& css, const std::string& text = "");

  void click(const std::string& element);
  void click(const std::string& css, const std::string& text) { click(find(css, text)); }
  // Keys as a person types them into the element (which gets the focus first).
  void type(const std::string& element, const std::string& keys);
  // Empties a text field, as selecting all of it and deleting does.
  void clear(const std::string& element);
  // Moves the pointer over the element, for controls that appear on hover.
  void hover(const std::string& element);

  // What an element shows (its innerText, trimmed).
  std::string text_of(const std::string& element);
  // What the whole page shows.
  std::string text();
  bool has_text(const std::string& part);

  // The window's picture as PNG bytes, as the screen shows it.
  std::vector<std::uint8_t> screenshot();

 private:
  std::string path(const std::string& tail) const;
  nlohmann::json request(const std::string& method, const std::string& p,
                         const nlohmann::json* body);

  WebDriver& driver_;
  std::string session_;
};

// Writes the window's picture, once it is drawn, as `folder`/`name`.png. A blank picture is a
// failure of the test (the file is written all the same, for a person to look at).
void save_screen(Window& w, const std::filesystem::path& folder, const std::string& name);

}  // namespace corvane::test
