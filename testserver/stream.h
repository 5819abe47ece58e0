// The live stream: one WebSocket per signed-in device, sub-protocol "quendary.v1".
//
// A connection must open with {"t": "auth", "token"}; a good token gets {"t": "ready"} and
// then every item of the device's inbox as {"t": "item", "item"}, in inbox order, each once
// per connection, followed by new items as they are delivered. {"t": "ack", "upto"} removes
// items as `inbox/ack` does, {"t": "ping", "n"} is answered with {"t": "pong", "n"}, and any
// other frame is ignored. A connection without a good auth frame is closed with 4401; one
// whose device has left its account with 4403.
//
// Everything runs on the server's main-loop thread; the libsoup objects stay inside
// stream.cpp. A frame that arrives while a request is open (waiting for a peer) or queued
// waits its turn (turns.h), so frames and requests are taken in the order they came.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"

struct _SoupWebsocketConnection;

namespace corvane::testserver {

class Context;

inline constexpr std::uint16_t close_unauthorized = 4401;
inline constexpr std::uint16_t close_forbidden = 4403;

class Streams {
 public:
  explicit Streams(Context& context);
  ~Streams();
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // Takes over a connection the server has just upgraded (adding its own reference).
  void adopt(_SoupWebsocketConnection* connection);

  // Sends each ready stream of the account the inbox items it hasn't sent yet; streams of
  // devices that have left the account are closed with 4403.
  void notify(std::string_view account);

  // Sends a presence frame to every ready stream of the account.
  void send_presence(std::string_view account, const json::JsonValue& frame);

  // Closes every stream, or every stream of one account, with `code`; answers how many.
  std::size_t close(std::uint16_t code, const std::optional<std::string>& account);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::testserver
