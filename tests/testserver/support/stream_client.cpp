/*
 * Drives libsoup's asynchronous WebSocket from plain blocking calls. The constructor starts the
 * handshake and `wait` iterates the main context until the callback has reported its outcome;
 * after that, signal handlers queue incoming frames and note the close. Those handlers run only
 * while some client iterates the context, so `next` and `closed_code` go through `wait` before
 * they look at the state.
 */
#include "tests/testserver/support/stream_client.h"

#include <libsoup/soup.h>

#include <chrono>
#include <stdexcept>

namespace corvane::test {
namespace {

// The outcome of a handshake, filled in by `on_connected`: either `ws` is set or `error` says why
// not, and `done` tells the waiting constructor that one of them is there.
struct Connect {
  SoupWebsocketConnection* ws = nullptr;
  std::string error;
  bool done = false;
};

void on_connected(GObject* session, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Connect*>(data);
  GError* error = nullptr;
  c->ws = soup_session_websocket_connect_finish(SOUP_SESSION(session), result, &error);
  if (!c->ws) {
    c->error = error ? error->message : "unknown failure";
    g_clear_error(&error);
  }
  c->done = true;
}

}  // namespace

bool StreamClient::wait(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // FALSE keeps the iteration from blocking, so the deadline is checked even when no event
    // comes. The 1 ms sleep keeps the loop from spinning.
    g_main_context_iteration(context_, FALSE);
    if (!done()) g_usleep(1000);
  }
  return true;
}

StreamClient::StreamClient(const std::string& url) {
  // libsoup attaches sources to the thread's default context whenever it needs one, so every
  // client of the test thread iterates that same context.
  context_ = g_main_context_ref(g_main_context_default());
  session_ = soup_session_new();
  SoupMessage* msg = soup_message_new("GET", url.c_str());
  if (!msg) {
    g_object_unref(session_);
    g_main_context_unref(context_);
    throw std::runtime_error("bad stream URL " + url);
  }
  char protocol[] = "quendary.v1";
  char* protocols[] = {protocol, nullptr};
  Connect connect;
  soup_session_websocket_connect_async(session_, msg, nullptr, protocols, G_PRIORITY_DEFAULT,
                                       nullptr, on_connected, &connect);
  g_object_unref(msg);
  const bool finished = wait([&] { return connect.done; });
  if (!finished || !connect.ws) {
    g_object_unref(session_);
    g_main_context_unref(context_);
    throw std::runtime_error("stream handshake failed: " +
                             (finished ? connect.error : std::string("no answer")));
  }
  ws_ = connect.ws;
  g_signal_connect(
      ws_, "message",
      G_CALLBACK(+[](SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
        // Binary messages are ignored and never reach `next`.
        if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
        gsize size = 0;
        const auto* p = static_cast<const char*>(g_bytes_get_data(message, &size));
        // A frame that isn't JSON is kept as its text, for the test to fail on.
        json::JsonValue frame;
        try {
          frame = json::parse(std::string_view(p, size));
        } catch (const Error&) {
          frame = json::JsonValue(std::string(p, size));
        }
        static_cast<StreamClient*>(data)->frames_.push_back(std::move(frame));
      }),
      this);
  g_signal_connect(ws_, "closed", G_CALLBACK(+[](SoupWebsocketConnection*, gpointer data) {
                     static_cast<StreamClient*>(data)->closed_ = true;
                   }),
                   this);
}

StreamClient::~StreamClient() {
  if (ws_) {
    // The handlers hold `this` and the loop below still dispatches events, so they must be
    // disconnected first.
    g_signal_handlers_disconnect_by_data(ws_, this);
    if (soup_websocket_connection_get_state(ws_) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_close(ws_, 1000, nullptr);
    }
    g_object_unref(ws_);
  }
  if (session_) g_object_unref(session_);
  // Let the session finish what it started before the context goes.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_unref(context_);
}

std::string StreamClient::protocol() const {
  const char* p = soup_websocket_connection_get_protocol(ws_);
  // libsoup gives null when no sub-protocol was agreed on, which a std::string can't be made from.
  return p ? p : "";
}

void StreamClient::send(const json::JsonValue& frame) { send_text(json::to_text(frame)); }

void StreamClient::send_text(std::string_view text) {
  // The copy adds the terminating zero that a string_view may lack. Text with a zero byte inside
  // is sent only up to it.
  soup_websocket_connection_send_text(ws_, std::string(text).c_str());
}

std::optional<json::JsonValue> StreamClient::next() {
  wait([&] { return !frames_.empty() || closed_; });
  // The queue decides, not `closed_`: after two frames and a close, two calls still answer frames
  // and the third answers none. A wait that runs into its deadline also answers none.
  if (frames_.empty()) return std::nullopt;
  json::JsonValue frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

std::uint16_t StreamClient::closed_code() {
  // 0 means that the stream was still open at the deadline.
  if (!wait([&] { return closed_; })) return 0;
  return soup_websocket_connection_get_close_code(ws_);
}

}  // namespace corvane::test
