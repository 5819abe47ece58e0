/*
 * Turns a person's actions into WebDriver requests that share one session ID. The constructor
 * obtains that ID, path puts it in front of the endpoints, and close gives it up. find polls the
 * page with a script and answers an element ID, which click, type, clear, hover and text_of take.
 * save_screen waits for drawn frames before it takes the picture.
 */
#include "tests/e2e/support/ui_window.h"

#include <glib.h>

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace corvane::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

Json element_ref(const std::string& element) { return Json{{element_key, element}}; }

}  // namespace

Window::Window(WebDriver& driver, const std::string& binary, const std::vector<std::string>& args)
    : driver_(driver) {
  const Json body = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  const Json value = request("POST", "/session", &body);
  session_ = value.value("sessionId", "");
  if (session_.empty()) throw std::runtime_error("no session: " + value.dump());
  // The script limit is 150 seconds, in milliseconds; with no implicit wait, waiting is left to
  // find's polling.
  const Json limits = {{"script", 150'000}, {"implicit", 0}};
  request("POST", path("/timeouts"), &limits);
}

Window::~Window() {
  try {
    close();
  } catch (const std::exception&) {
    // The desktop's teardown ends the driver and the program.
  }
}

void Window::close() {
  if (session_.empty()) return;
  // The member is emptied before the request, so a DELETE that throws isn't sent again by the
  // destructor; the copy is needed because path would read the emptied member.
  const std::string s = session_;
  session_.clear();
  request("DELETE", "/session/" + s, nullptr);
}

Json Window::execute(const std::string& script, const Json& args) {
  const Json body = {{"script", script}, {"args", args}};
  return request("POST", path("/execute/sync"), &body);
}

void Window::drawn() {
  // A frame's callback runs before that frame is painted, so only the second one tells that the
  // first has been through painting.
  const Json body = {{"script",
                      "const done = arguments[0]; requestAnimationFrame(() => "
                      "requestAnimationFrame(() => done(true)));"},
                     {"args", Json::array()}};
  request("POST", path("/execute/async"), &body);
}

std::string Window::find(const std::string& css, const std::string& text,
                         std::chrono::milliseconds limit) {
  std::string id;
  const bool found = wait_until(
      [&] {
        // css and text go in as script arguments, so quotes in them need no escaping. Elements
        // without width or height count as not shown. With text "Back to chats", an innerText that
        // breaks the line after "Back" still matches, but the three attributes are compared
        // exactly as they stand.
        const Json e = execute(R"(
          const [css, text] = arguments;
          const norm = (s) => (s || '').replace(/\s+/g, ' ').trim();
          for (const el of document.querySelectorAll(css)) {
            const r = el.getBoundingClientRect();
            if (r.width === 0 || r.height === 0) continue;
            if (text === '' || norm(el.innerText) === text || el.getAttribute('aria-label') === text ||
                el.getAttribute('title') === text || el.getAttribute('placeholder') === text)
              return el;
          }
          return null;)",
                               {css, text});
        // A null from the script leaves id empty, and the polling goes on.
        if (e.is_object() && e.contains(element_key)) id = e[element_key].get<std::string>();
        return !id.empty();
      },
      limit);
  if (!found) {
    const Json body = execute("return document.body ? document.body.innerHTML.slice(0, 2000) : ''");
    throw std::runtime_error("nothing shown matches " + css + " \"" + text + "\"; the page holds " +
                             body.dump());
  }
  return id;
}

bool Window::shown(const std::string& css, const std::string& text) {
  try {
    // A 1 ms limit makes this a check of the moment; find's exception is the answer no.
    find(css, text, 1ms);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

void Window::click(const std::string& element) {
  // WebDriver wants a JSON object as the body of a POST even when it has no parameters.
  const Json none = Json::object();
  request("POST", path("/element/" + element + "/click"), &none);
}

void Window::type(const std::string& element, const std::string& keys) {
  const Json body = {{"text", keys}};
  request("POST", path("/element/" + element + "/value"), &body);
}

void Window::clear(const std::string& element) {
  const Json none = Json::object();
  request("POST", path("/element/" + element + "/clear"), &none);
}

void Window::hover(const std::string& element) {
  // With an element as origin, x and y count from its centre, so 0, 0 points at the middle.
  const Json actions = {{"actions",
                         {{{"type", "pointer"},
                           {"id", "mouse"},
                           {"parameters", {{"pointerType", "mouse"}}},
                           {"actions",
                            {{{"type", "pointerMove"},
                              {"duration", 0},
                              {"origin", element_ref(element)},
                              {"x", 0},
                              {"y", 0}}}}}}}};
  request("POST", path("/actions"), &actions);
}

std::string Window::text_of(const std::string& element) {
  return execute("return arguments[0].innerText.trim()", Json::array({element_ref(element)}))
      .get<std::string>();
}

std::string Window::text() { return execute("return document.body.innerText").get<std::string>(); }

bool Window::has_text(const std::string& part) { return text().find(part) != std::string::npos; }

std::vector<std::uint8_t> Window::screenshot() { return driver_.window_picture_of(session_); }

std::string Window::path(const std::string& tail) const { return "/session/" + session_ + tail; }

Json Window::request(const std::string& method, const std::string& p, const Json* body) {
  return driver_.request(method, p, body);
}

void save_screen(Window& w, const std::filesystem::path& folder, const std::string& name) {
  const auto [picture, png] = picture_when(
      [&] {
        w.drawn();
        return w.screenshot();
      },
      [](const Picture& p) { return p.colours > 2; });
  // A picture of one or two colours counts as blank; three are enough to pass.
  EXPECT_GT(picture.colours, 2u) << name << " is blank";
  std::ofstream out(folder / (name + ".png"), std::ios::binary);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
}

}  // namespace corvane::test
