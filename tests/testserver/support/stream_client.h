// A WebSocket client of the live stream for tests, on libsoup.
//
// All clients work on the global default main context, which they iterate while they wait.
// Every wait has a bounded deadline (90 s, enough for a sanitizer build on a loaded machine)
// for something the test expects to happen; none waits for a timeout to pass. Used from the
// test's thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"

typedef struct _GMainContext GMainContext;
typedef struct _SoupSession SoupSession;
typedef struct _SoupWebsocketConnection SoupWebsocketConnection;

namespace corvane::test {

class StreamClient {
 public:
  // Opens `url` offering the sub-protocol "quendary.v1". Throws std::runtime_error when the
  // handshake fails.
  explicit StreamClient(const std::string& url);
  ~StreamClient();
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // The sub-protocol the server chose.
  std::string protocol() const;

  void send(const json::JsonValue& frame);
  void send_text(std::string_view text);

  // The next frame; none when the stream closed first.
  std::optional<json::JsonValue> next();
  // Waits for the server to close the stream and answers the close code.
  std::uint16_t closed_code();

 private:
  bool wait(const std::function<bool()>& done);

  GMainContext* context_ = nullptr;
  SoupSession* session_ = nullptr;
  SoupWebsocketConnection* ws_ = nullptr;
  std::deque<json::JsonValue> frames_;
  bool closed_ = false;
};

}  // namespace corvane::test
