/*
 * Speaks the WebDriver protocol to a WebKitWebDriver process over loopback HTTP, and judges the
 * pictures that come back. The session methods build a JSON body and pass through request(), which
 * sends it with curl, unwraps the "value" member and turns failures into exceptions. open() stores
 * the session id that the later paths are built from, so it must come before them; close() clears
 * it. The second half checks a PNG chunk by chunk, decodes it with gdk-pixbuf and reduces it to a
 * few figures, which the waiting helpers test until the page looks painted.
 */
#include "tests/support/desktop/webdriver.h"

#include <curl/curl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <tuple>

#include "tests/support/free_port.h"

namespace corvane::test {
namespace {

using Json = nlohmann::json;

// A request to the driver may start a whole program (POST /session) or wait for a script; on a
// loaded machine that takes long, but never this long.
constexpr long request_limit_ms = 180'000;
// The page's own scripts get as long: the test, not the driver, decides what is too slow.
constexpr long script_limit_ms = 150'000;

// Curl may call this several times for one answer, so it appends. Returning another number than it
// was given would make curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

// Answers the status and body, or throws when no answer came.
std::pair<long, std::string> http(const std::string& method, const std::string& url,
                                  const std::string* body, long limit_ms) {
  // A function-local static, so curl's global setup runs once, at the first request, and its
  // outcome is kept for later ones.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ready) throw std::runtime_error("curl_global_init failed");
  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  if (!h) throw std::runtime_error("curl_easy_init failed");
  std::string answer;
  // Curl keeps only a pointer to this list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, SlistFree> headers(
      curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8"));
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  // Keeps curl from using signals for its timeouts, which would be process-wide.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  // Bypasses any proxy named in the environment, which could otherwise be handed these loopback
  // requests.
  curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, limit_ms);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &answer);
  // Curl doesn't copy the body, so the caller's string must outlive the transfer. Setting it
  // implies POST, but the custom method above still names the verb.
  if (body != nullptr) {
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  const CURLcode rc = curl_easy_perform(h.get());
  // Only a failed transfer throws here. An HTTP error status is a normal return, as its body holds
  // the driver's own error for request() to read.
  if (rc != CURLE_OK) {
    throw std::runtime_error(method + " " + url + ": " + curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  return {status, answer};
}

}  // namespace

WebDriver::WebDriver(DesktopSession& desktop, const Environment& extra,
                     const std::vector<std::string>& remove)
    : desktop_(desktop) {
  // The port is free when chosen and may be taken before the driver binds it: then the driver
  // ends at once and another port is tried.
  for (int attempt = 0; attempt < 5 && driver_ == nullptr; ++attempt) {
    const std::uint16_t port = free_loopback_port();
    Child& driver = desktop.start(
        "webdriver", {"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port), "--host=local"},
        extra, remove);
    const std::string status_url = "http://127.0.0.1:" + std::to_string(port) + "/status";
    // True means "stop waiting", not "ready": a driver that ended also stops the wait, so that a
    // lost port costs no time. That is why running() is asked again afterwards.
    const bool up = wait_until([&] {
      if (!driver.running()) return true;
      try {
        const auto [code, text] = http("GET", status_url, nullptr, 10'000);
        // With exceptions off, text that isn't JSON parses to a discarded value, which fails
        // is_object() and counts as not ready.
        const Json answer = Json::parse(text, nullptr, false);
        return code == 200 && answer.is_object() && answer["value"].is_object() &&
               answer["value"].value("ready", false);
      } catch (const std::exception&) {
        // Connections are refused until the driver listens, so a failed request only means another
        // try.
        return false;
      }
    });
    if (up && driver.running()) {
      driver_ = &driver;
      port_ = port;
    } else if (driver.running()) {
      // Still running but never ready is final and throws; a driver that has ended falls through
      // to the next attempt, five in all.
      throw std::runtime_error("WebKitWebDriver didn't get ready: " + driver.log_text());
    }
  }
  if (driver_ == nullptr) throw std::runtime_error("WebKitWebDriver didn't start");
}

WebDriver::~WebDriver() {
  // An exception that left a destructor would end the whole test process.
  try {
    close();
  } catch (const std::exception&) {
    // The desktop's teardown ends the driver and what it started.
  }
}

Json WebDriver::request(const std::string& method, const std::string& path, const Json* body) {
  const std::string text = body != nullptr ? body->dump() : std::string();
  long code = 0;
  std::string answer_text;
  try {
    std::tie(code, answer_text) = http(method, "http://127.0.0.1:" + std::to_string(port_) + path,
                                       body != nullptr ? &text : nullptr, request_limit_ms);
  } catch (const std::runtime_error& e) {
    // A driver that doesn't answer is waiting on the program it drives; what the two wrote
    // last (the program's output goes to the driver's log) is the only account of why.
    std::string log = driver_->log_text();
    // Keeps the last 4000 bytes: of a 10,000-byte log the first 6,000 are dropped.
    if (log.size() > 4000) log.erase(0, log.size() - 4000);
    throw std::runtime_error(std::string(e.what()) + "; the driver's log ends:\n" + log);
  }
  const Json answer = Json::parse(answer_text, nullptr, false);
  // An answer without "value" is an error whatever its status; text that isn't JSON ends up here
  // too.
  if (!answer.is_object() || !answer.contains("value")) {
    throw std::runtime_error(method + " " + path + ": status " + std::to_string(code) +
                             ", answer " + answer_text);
  }
  const Json& value = answer["value"];
  // Only the status tells an error: a script may well answer an object with "error" in it.
  if (code != 200) {
    std::string error = value.is_object() ? value.value("error", "?") : "?";
    std::string message = value.is_object() ? value.value("message", "") : answer_text;
    throw std::runtime_error(method + " " + path + ": " + error + ": " + message);
  }
  return value;
}

void WebDriver::open(const std::string& binary, const std::vector<std::string>& args) {
  if (is_open()) throw std::runtime_error("a browser session is open already");
  // In nlohmann's lists a list of pairs led by strings becomes an object, hence the doubled
  // braces. The result is {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary":
  // …, "args": […]}}}}.
  const Json body = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  const Json value = request("POST", "/session", &body);
  // Stored before the timeouts request, so that if that one fails the session still counts as open
  // and close() or the destructor can delete it.
  session_ = value.value("sessionId", "");
  if (session_.empty()) throw std::runtime_error("POST /session gave no session: " + value.dump());
  // The script limit of 150 s is below the request limit of 180 s, so a script that hangs ends in
  // the driver's own error rather than in a curl timeout.
  const Json limits = {{"script", script_limit_ms}};
  request("POST", "/session/" + session_ + "/timeouts", &limits);
}

void WebDriver::close() {
  if (!is_open()) return;
  const std::string session = session_;
  // Cleared before the request: if the DELETE fails, the session counts as closed and the
  // destructor doesn't try it again.
  session_.clear();
  request("DELETE", "/session/" + session, nullptr);
}

// Needs an open session, as do the methods below that put session_ in their path. A failing script
// arrives as an error status, which request() throws.
Json WebDriver::execute(const std::string& script, const Json& args) {
  const Json body = {{"script", script}, {"args", args}};
  return request("POST", "/session/" + session_ + "/execute/sync", &body);
}

Json WebDriver::execute_async(const std::string& script, const Json& args) {
  const Json body = {{"script", script}, {"args", args}};
  return request("POST", "/session/" + session_ + "/execute/async", &body);
}

void WebDriver::navigate(const std::string& url) {
  const Json body = {{"url", url}};
  request("POST", "/session/" + session_ + "/url", &body);
}

std::vector<std::string> WebDriver::window_handles() {
  return request("GET", "/session/" + session_ + "/window/handles", nullptr)
      .get<std::vector<std::string>>();
}

std::string WebDriver::window_handle() {
  return request("GET", "/session/" + session_ + "/window", nullptr).get<std::string>();
}

void WebDriver::switch_to_window(const std::string& handle) {
  const Json body = {{"handle", handle}};
  request("POST", "/session/" + session_ + "/window", &body);
}

std::string WebDriver::title() {
  return request("GET", "/session/" + session_ + "/title", nullptr).get<std::string>();
}

std::vector<std::uint8_t> WebDriver::screenshot() {
  const std::string text =
      request("GET", "/session/" + session_ + "/screenshot", nullptr).get<std::string>();
  gsize size = 0;
  guchar* data = g_base64_decode(text.c_str(), &size);
  std::vector<std::uint8_t> bytes(data, data + size);
  g_free(data);
  return bytes;
}

std::vector<std::uint8_t> WebDriver::window_picture() { return window_picture_of(session_); }

// Takes the session as a parameter so that another session's window can be pictured while session_
// stays as it is. A member missing from the rectangle reads as 0.
std::vector<std::uint8_t> WebDriver::window_picture_of(const std::string& session) {
  const Json rect = request("GET", "/session/" + session + "/window/rect", nullptr);
  return desktop_.screen_png(rect.value("x", 0), rect.value("y", 0), rect.value("width", 0),
                             rect.value("height", 0));
}

namespace {

// The CRC-32 that PNG uses, worked bit by bit. The subtraction gives a mask of all ones when the
// low bit is set and zero otherwise, so the polynomial is applied without a branch. The text
// "123456789" gives 0xcbf43926.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Reads a big-endian number: 00 00 01 02 gives 258. The casts come first because a byte would
// otherwise be promoted to a signed int, which a shift by 24 can overflow.
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// The decoder below forgives a picture cut short; the chunk walk doesn't: every chunk whole,
// its checksum right, IHDR first and IEND last with nothing behind it.
void check_png_chunks(const std::vector<std::uint8_t>& bytes) {
  static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() < 8 || !std::equal(signature, signature + 8, bytes.begin())) {
    throw std::runtime_error("no PNG signature");
  }
  std::size_t at = 8;
  bool first = true;
  for (;;) {
    // The smallest chunk has 12 bytes: length, type and checksum of 4 each. `at` never passes the
    // end, so the subtraction can't wrap; a picture that stops without IEND fails here.
    if (bytes.size() - at < 12) throw std::runtime_error("a PNG chunk is cut short");
    const std::uint32_t length = be32(&bytes[at]);
    // Compared with what is left rather than added to `at`, so a huge length can't wrap around and
    // pass.
    if (length > bytes.size() - at - 12) throw std::runtime_error("a PNG chunk is cut short");
    const std::string type(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
    // The checksum covers type and data, not the length. For an IHDR at 8 with 13 bytes of data it
    // covers the 17 bytes from 12, is stored at 29, and the next chunk starts at 33.
    if (crc32(&bytes[at + 4], length + 4) != be32(&bytes[at + 8 + length])) {
      throw std::runtime_error("the PNG chunk " + type + " has a wrong checksum");
    }
    if (first && type != "IHDR") throw std::runtime_error("the PNG doesn't begin with IHDR");
    first = false;
    at += 12 + length;
    if (type == "IEND") break;
  }
  if (at != bytes.size()) throw std::runtime_error("bytes follow the PNG's end");
}

}  // namespace

Picture decode_png(const std::vector<std::uint8_t>& bytes) {
  check_png_chunks(bytes);
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (loader == nullptr) {
    std::string text = error != nullptr ? error->message : "no PNG loader";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error(text);
  }
  // Closing tells the loader that no more bytes come, so errors of an unfinished picture can
  // surface there. It is skipped when the write has failed already.
  const bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
                       gdk_pixbuf_loader_close(loader, &error);
  if (!written) {
    std::string text = error != nullptr ? error->message : "not a PNG";
    if (error != nullptr) g_error_free(error);
    g_object_unref(loader);
    throw std::runtime_error("not a whole PNG: " + text);
  }
  // The pixbuf is borrowed from the loader, so the loader is released only after the last pixel is
  // read.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf == nullptr) {
    g_object_unref(loader);
    throw std::runtime_error("the PNG gave no picture");
  }
  Picture picture;
  picture.width = gdk_pixbuf_get_width(pixbuf);
  picture.height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  // Rows may be padded, so they are stepped by the stride, not by width times channels: 5 pixels
  // of 3 channels take 15 bytes, yet the rows may lie 16 apart.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  if (picture.width > 0 && picture.height > 0) {
    // Red 255, green 128 and blue 0 give 0xff8000. A fourth channel, if there is one, is ignored.
    picture.corner = static_cast<std::uint32_t>(pixels[0]) << 16 |
                     static_cast<std::uint32_t>(pixels[1]) << 8 | pixels[2];
  }
  std::set<std::uint32_t> seen;
  // Both loops test the cap: the inner one leaves the row, the outer one the picture, so a
  // colourful screenshot isn't scanned to its end.
  for (int y = 0; y < picture.height && seen.size() < 4096; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < picture.width && seen.size() < 4096; ++x) {
      const guchar* p = row + static_cast<std::ptrdiff_t>(x) * channels;
      seen.insert(static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 |
                  p[2]);
    }
  }
  picture.colours = seen.size();
  g_object_unref(loader);
  return picture;
}

std::pair<Picture, std::vector<std::uint8_t>> picture_when(
    const std::function<std::vector<std::uint8_t>()>& take,
    const std::function<bool(const Picture&)>& shows) {
  std::vector<std::uint8_t> png;
  Picture picture;
  // The lambda writes to the outer variables, so the last try survives the wait even when `shows`
  // never held. The wait's result isn't passed on: a caller has to check the picture itself.
  wait_until([&] {
    png = take();
    picture = decode_png(png);
    return shows(picture);
  });
  return {picture, std::move(png)};
}

std::pair<Picture, std::vector<std::uint8_t>> painted_picture(
    WebDriver& driver, const std::function<bool(const Picture&)>& shows, bool page_only) {
  return picture_when(
      [&] {
        // The driver appends its callback as the last argument. The first frame callback runs
        // before that frame is painted, so `done` is called from the second, by when the first
        // frame has had its turn.
        driver.execute_async(
            "const done = arguments[arguments.length - 1];"
            "requestAnimationFrame(() => requestAnimationFrame(() => done(true)))");
        return page_only ? driver.screenshot() : driver.window_picture();
      },
      shows);
}

}  // namespace corvane::test
