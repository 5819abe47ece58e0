#include "testserver/stream.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <iostream>
#include <list>

#include "testserver/context.h"
#include "testserver/endpoints.h"

namespace corvane::testserver {
namespace {

// How long a connection may stay without its auth frame.
constexpr guint auth_seconds = 30;
// Items sent per inbox read while catching a stream up.
constexpr std::size_t batch = 256;

}  // namespace

struct Streams::Impl {
  struct Connection {
    Impl* owner = nullptr;
    std::uint64_t id = 0;  // names it in queued work, which may outlive it
    SoupWebsocketConnection* ws = nullptr;
    bool ready = false;
    bool closing = false;
    Session session;
    std::int64_t sent = 0;  // the newest inbox position sent on this connection
    guint auth_timer = 0;
    gulong message_handler = 0;
    gulong closed_handler = 0;
  };

  explicit Impl(Context& c) : ctx(c) {}

  ~Impl() {
    for (auto& c : connections) release(*c);
  }

  void release(Connection& c) {
    if (c.auth_timer) g_source_remove(c.auth_timer);
    g_signal_handler_disconnect(c.ws, c.message_handler);
    g_signal_handler_disconnect(c.ws, c.closed_handler);
    g_object_unref(c.ws);
  }

  void send(Connection& c, const json::JsonValue& frame) {
    if (c.closing || soup_websocket_connection_get_state(c.ws) != SOUP_WEBSOCKET_STATE_OPEN) {
      return;
    }
    soup_websocket_connection_send_text(c.ws, json::to_text(frame).c_str());
  }

  void close(Connection& c, std::uint16_t code) {
    if (c.closing) return;
    c.closing = true;
    if (c.auth_timer) {
      g_source_remove(c.auth_timer);
      c.auth_timer = 0;
    }
    if (soup_websocket_connection_get_state(c.ws) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_close(c.ws, code, nullptr);
    }
  }

  // Sends what the device's inbox holds beyond what this connection has sent.
  void catch_up(Connection& c) {
    if (!c.ready || c.closing) return;
    if (!ctx.store().is_device(c.session.account, c.session.device)) {
      close(c, close_forbidden);
      return;
    }
    while (true) {
      std::vector<InboxEntry> entries =
          ctx.store().inbox(c.session.account, c.session.device, c.sent, batch);
      if (entries.empty()) return;
      for (InboxEntry& entry : entries) {
        json::JsonValue frame = json::JsonValue::object();
        frame.set("t", "item");
        frame.set("item", std::move(entry.item));
        send(c, frame);
        c.sent = entry.seq;
      }
    }
  }

  void on_auth(Connection& c, const json::JsonValue& frame) {
    const json::JsonValue* t = json::get(frame, "t");
    const json::JsonValue* token = json::get(frame, "token");
    if (!t || !t->as_text() || *t->as_text() != "auth" || !token || !token->as_text()) {
      close(c, close_unauthorized);
      return;
    }
    std::optional<Session> session = ctx.store().session(*token->as_text());
    if (!session) {
      close(c, close_unauthorized);
      return;
    }
    if (!ctx.store().is_device(session->account, session->device)) {
      close(c, close_forbidden);
      return;
    }
    if (c.auth_timer) {
      g_source_remove(c.auth_timer);
      c.auth_timer = 0;
    }
    c.session = *session;
    c.ready = true;
    json::JsonValue ready = json::JsonValue::object();
    ready.set("t", "ready");
    send(c, ready);
    catch_up(c);
  }

  void on_frame(Connection& c, const json::JsonValue& frame) {
    const json::JsonValue* t = json::get(frame, "t");
    if (!t || !t->as_text()) return;
    if (*t->as_text() == "ping") {
      json::JsonValue pong = json::JsonValue::object();
      pong.set("t", "pong");
      if (const json::JsonValue* n = json::get(frame, "n")) pong.set("n", *n);
      send(c, pong);
    } else if (*t->as_text() == "ack") {
      const json::JsonValue* upto = json::get(frame, "upto");
      if (!upto || !upto->as_text()) return;
      // A bad cursor on the stream is dropped like any other frame the server can't use.
      try {
        Transaction tx(ctx.db());
        ack_inbox(ctx, c.session, *upto->as_text());
        tx.commit();
      } catch (const HttpError&) {
      }
    }
  }

  // One text frame of a connection.
  void take(Connection& c, std::span<const std::uint8_t> text) {
    json::JsonValue frame;
    try {
      frame = json::parse(text);
    } catch (const Error&) {
      if (!c.ready) close(c, close_unauthorized);
      return;
    }
    try {
      if (c.ready) {
        on_frame(c, frame);
      } else {
        on_auth(c, frame);
      }
    } catch (const std::exception& e) {
      std::cerr << "stream: " << e.what() << "\n";
    }
  }

  Connection* find(std::uint64_t id) {
    for (auto& c : connections) {
      if (c->id == id) return c.get();
    }
    return nullptr;
  }

  static void on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
    auto* c = static_cast<Connection*>(data);
    if (type != SOUP_WEBSOCKET_DATA_TEXT || c->closing) return;
    gsize size = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(g_bytes_get_data(message, &size));
    const std::span<const std::uint8_t> text(bytes, size);
    Impl* self = c->owner;
    Turns& turns = self->ctx.turns();
    if (!turns.must_wait()) {
      self->take(*c, text);
      return;
    }
    // Frames read and change the store (a sign-in, an inbox catch-up, an ack), so while a
    // request is open they wait their turn, behind whatever came before them.
    turns.defer([self, id = c->id, frame = Bytes(text.begin(), text.end())] {
      if (Connection* waiting = self->find(id); waiting && !waiting->closing) {
        self->take(*waiting, frame);
      }
    });
  }

  static void on_closed(SoupWebsocketConnection*, gpointer data) {
    auto* c = static_cast<Connection*>(data);
    Impl* self = c->owner;
    auto found = std::find_if(self->connections.begin(), self->connections.end(),
                              [c](const std::unique_ptr<Connection>& p) { return p.get() == c; });
    if (found == self->connections.end()) return;
    std::unique_ptr<Connection> gone = std::move(*found);
    self->connections.erase(found);
    self->release(*gone);
  }

  static gboolean on_auth_timeout(gpointer data) {
    auto* c = static_cast<Connection*>(data);
    c->auth_timer = 0;
    c->owner->close(*c, close_unauthorized);
    return G_SOURCE_REMOVE;
  }

  Context& ctx;
  std::list<std::unique_ptr<Connection>> connections;
  std::uint64_t next_id = 1;
};

Streams::Streams(Context& context) : impl_(std::make_unique<Impl>(context)) {}

Streams::~Streams() = default;

void Streams::adopt(_SoupWebsocketConnection* ws) {
  auto c = std::make_unique<Impl::Connection>();
  c->owner = impl_.get();
  c->id = impl_->next_id++;
  c->ws = SOUP_WEBSOCKET_CONNECTION(g_object_ref(ws));
  c->message_handler = g_signal_connect(ws, "message", G_CALLBACK(&Impl::on_message), c.get());
  c->closed_handler = g_signal_connect(ws, "closed", G_CALLBACK(&Impl::on_closed), c.get());
  c->auth_timer = g_timeout_add_seconds(auth_seconds, &Impl::on_auth_timeout, c.get());
  impl_->connections.push_back(std::move(c));
}

void Streams::notify(std::string_view account) {
  for (auto& c : impl_->connections) {
    if (c->ready && c->session.account == account) impl_->catch_up(*c);
  }
}

void Streams::send_presence(std::string_view account, const json::JsonValue& frame) {
  for (auto& c : impl_->connections) {
    if (c->ready && c->session.account == account) impl_->send(*c, frame);
  }
}

std::size_t Streams::close(std::uint16_t code, const std::optional<std::string>& account) {
  std::size_t closed = 0;
  for (auto& c : impl_->connections) {
    if (c->closing || (account && (!c->ready || c->session.account != *account))) continue;
    impl_->close(*c, code);
    ++closed;
  }
  return closed;
}

}  // namespace corvane::testserver
