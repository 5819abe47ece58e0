#include "testserver/server.h"

#include <libsoup/soup.h>
#include <netinet/in.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "testserver/endpoints.h"
#include "testserver/peers.h"
#include "testserver/router.h"
#include "testserver/stream.h"

namespace corvane::testserver {
namespace {

constexpr std::string_view client_prefix = "/client/v1/";
constexpr std::string_view admin_prefix = "/admin/";
constexpr std::string_view document_path = "/.well-known/quendary/server";
// libsoup listens with a backlog of 10, which drops connections when a few dozen clients
// arrive at once; the kernel caps this at its own maximum.
constexpr int listen_backlog = 1024;
constexpr const char* body_check_key = "corvane-body-check";
constexpr const char* gone_key = "corvane-gone";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) bad_request("a bad percent escape in the address");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    segments.push_back(percent_decode(path.substr(start, slash - start)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

std::map<std::string, std::string> split_query(const char* raw) {
  std::map<std::string, std::string> query;
  if (!raw || !*raw) return query;
  std::string_view rest(raw);
  while (true) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    std::size_t eq = pair.find('=');
    std::string name = percent_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
    if (name.empty()) bad_request("a query parameter without a name");
    if (!query.emplace(name, value).second) bad_request("the parameter " + quoted(name) + " twice");
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return query;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Replaces whatever body the answer had (libsoup's own setter appends to it).
void set_body(SoupServerMessage* msg, const Response& response) {
  soup_message_body_truncate(soup_server_message_get_response_body(msg));
  soup_server_message_set_response(msg, response.content_type.c_str(), SOUP_MEMORY_COPY,
                                   reinterpret_cast<const char*>(response.body.data()),
                                   response.body.size());
}

void set_answer(SoupServerMessage* msg, const Response& response) {
  soup_server_message_set_status(msg, response.status, nullptr);
  set_body(msg, response);
}

bool is_success(const Response& response) {
  return response.status >= 200 && response.status < 300;
}

// libsoup 3.2 never notices that a client closed a kept-alive connection while it waited for
// the next request: the socket stays in CLOSE-WAIT and its descriptor is never released, one
// per request of a client that opens a connection for each. Corvane's client never reuses a
// connection, so every answer ends its connection and libsoup closes it once written.
void close_after_answer(SoupServerMessage* msg) {
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection",
                               "close");
}

// What the body checks know of one request, kept on its message.
struct BodyCheck {
  std::size_t limit = default_body_limit;
  std::size_t received = 0;
  bool refused = false;
};

BodyCheck* body_check(SoupServerMessage* msg) {
  return static_cast<BodyCheck*>(g_object_get_data(G_OBJECT(msg), body_check_key));
}

// A connection taken over from libsoup to refuse a body that is still on its way: the answer
// is written, the sending side shut, and whatever the client still sends is read and dropped
// until it closes (so the answer isn't lost to a reset), for half a minute at most.
class Refusal {
 public:
  static void start(SoupServerMessage* msg, const Response& response) {
    GSocket* socket = soup_server_message_get_socket(msg);
    if (socket) g_object_ref(socket);
    GIOStream* stream = soup_server_message_steal_connection(msg);
    if (!stream) {
      if (socket) g_object_unref(socket);
      return;
    }
    auto* self = new Refusal(stream, socket, response);
    self->timeout_ = g_timeout_add_seconds(30, &Refusal::on_timeout, self);
    g_output_stream_write_all_async(g_io_stream_get_output_stream(stream), self->answer_.data(),
                                    self->answer_.size(), G_PRIORITY_DEFAULT, self->cancel_,
                                    &Refusal::on_written, self);
  }

 private:
  Refusal(GIOStream* stream, GSocket* socket, const Response& response)
      : stream_(stream), socket_(socket), cancel_(g_cancellable_new()) {
    answer_ = "HTTP/1.1 " + std::to_string(response.status) + " " +
              soup_status_get_phrase(response.status) +
              "\r\nServer: corvane-testserver\r\nContent-Type: " + response.content_type +
              "\r\nContent-Length: " + std::to_string(response.body.size()) +
              "\r\nConnection: close\r\n\r\n";
    answer_.append(response.body.begin(), response.body.end());
  }

  ~Refusal() {
    if (timeout_) g_source_remove(timeout_);
    g_io_stream_close(stream_, nullptr, nullptr);
    if (socket_) {
      g_socket_close(socket_, nullptr);
      g_object_unref(socket_);
    }
    g_object_unref(stream_);
    g_object_unref(cancel_);
  }

  static void on_written(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Refusal*>(data);
    if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, nullptr)) {
      delete self;
      return;
    }
    if (self->socket_) g_socket_shutdown(self->socket_, FALSE, TRUE, nullptr);
    self->read_more();
  }

  void read_more() {
    g_input_stream_read_async(g_io_stream_get_input_stream(stream_), drained_, sizeof drained_,
                              G_PRIORITY_DEFAULT, cancel_, &Refusal::on_read, this);
  }

  static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Refusal*>(data);
    if (g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr) > 0) {
      self->read_more();
    } else {
      delete self;  // the client closed, the read failed or the time is up
    }
  }

  static gboolean on_timeout(gpointer data) {
    auto* self = static_cast<Refusal*>(data);
    self->timeout_ = 0;
    g_cancellable_cancel(self->cancel_);  // the pending read or write ends, and with it this
    return G_SOURCE_REMOVE;
  }

  GIOStream* stream_;
  GSocket* socket_;
  GCancellable* cancel_;
  guint timeout_ = 0;
  std::string answer_;
  char drained_[64 * 1024];
};

// The transaction of the request being handled, and what it keeps of the forwarded requests
// answered while it waits for a peer.
//
// Each of those runs in a savepoint of this transaction, with its own after-commit work. If the
// waiting request has written nothing yet (since the last one it kept), the forwarded request
// saw only committed data, and its changes are kept whatever becomes of the waiting request:
// they lie below the savepoint `undoable`, which the waiting request's own later writes go
// into and which is all that a refusal of it rolls back. If the waiting request has written
// something, the forwarded one may have read it and stands or falls with it: a refusal of the
// waiting request undoes them both, although the peer was told that its request was carried
// out. (That takes a request that writes, then calls a peer and is refused after all, such as
// a contact change the other side's server refuses, crossing a peer's request.)
struct Waiting {
  explicit Waiting(Db& db) : tx(db), mark(db.total_changes()) {}

  Transaction tx;
  std::int64_t mark;  // the count of changes when `undoable` (or, before it, `tx`) began
  std::optional<Savepoint> undoable;        // once a forwarded request was kept
  std::vector<std::function<void()>> kept;  // the kept requests' after-commit work
};

}  // namespace

struct Server::Impl {
  SoupServer* soup = nullptr;
  std::string url;
  Context* ctx = nullptr;
  std::unique_ptr<Streams> streams;
  std::unique_ptr<Peers> peers;
  Router client;
  Router admin;
  Waiting* waiting = nullptr;  // while a request is being handled

  ~Impl() {
    if (soup) {
      soup_server_disconnect(soup);
      g_object_unref(soup);
    }
  }

  // The listed peer that forwarded a request, if one did.
  const char* peer_of(SoupServerMessage* msg) const {
    const char* peer = soup_message_headers_get_one(soup_server_message_get_request_headers(msg),
                                                    forwarded_header);
    return peer && ctx->config().peers.contains(peer) ? peer : nullptr;
  }

  Request read_request(SoupServerMessage* msg) {
    Request request;
    request.method = soup_server_message_get_method(msg);
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    if (const char* type = soup_message_headers_get_content_type(headers, nullptr)) {
      request.content_type = lower(type);
    }
    if (const char* auth = soup_message_headers_get_one(headers, "Authorization")) {
      std::string_view value(auth);
      if (value.starts_with("Bearer ")) request.bearer = std::string(value.substr(7));
    }
    if (const char* peer = peer_of(msg)) {
      request.forwarded = true;
      request.peer = peer;
    }
    GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(msg));
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(body, &size));
    if (data) request.body.assign(data, data + size);
    g_bytes_unref(body);
    request.query = split_query(g_uri_get_query(soup_server_message_get_uri(msg)));
    return request;
  }

  Response route(SoupServerMessage* msg, Request& request, std::string_view path) {
    if (path == document_path) {
      if (request.method != "GET") throw HttpError(405, "bad-method", "the document is GET only");
      return json_response(server_document(*ctx));
    }
    if (path.starts_with(client_prefix)) {
      request.segments = split_path(path.substr(client_prefix.size()));
      return client.dispatch(request);
    }
    if (path.starts_with(admin_prefix)) {
      if (request.bearer != ctx->config().admin_token) {
        throw HttpError(403, "forbidden", "the test switches need the admin token");
      }
      request.segments = split_path(path.substr(admin_prefix.size()));
      return admin.dispatch(request);
    }
    (void)msg;
    throw HttpError(404, "not-found", "no such endpoint");
  }

  // The body limit of the endpoint a request is for.
  std::size_t body_limit(SoupServerMessage* msg) const {
    const std::string_view method = soup_server_message_get_method(msg);
    const std::string_view path = g_uri_get_path(soup_server_message_get_uri(msg));
    try {
      if (path.starts_with(client_prefix)) {
        return client.body_limit(method, split_path(path.substr(client_prefix.size())));
      }
      if (path.starts_with(admin_prefix)) {
        return admin.body_limit(method, split_path(path.substr(admin_prefix.size())));
      }
    } catch (const HttpError&) {
      // A path that doesn't decode is refused once it is read; it takes no more than any.
    }
    return default_body_limit;
  }

  // Refuses a body over the endpoint's limit without reading (the rest of) it.
  static void refuse_body(SoupServerMessage* msg, BodyCheck& check, bool client_waits) {
    check.refused = true;
    const Response response = error_response(
        HttpError(413, "too-large", "the body is over " + std::to_string(check.limit) + " bytes"));
    std::cerr << soup_server_message_get_method(msg) << " "
              << g_uri_get_path(soup_server_message_get_uri(msg)) << " -> 413\n";
    if (client_waits) {
      // The client waits for a go-ahead before it sends the body; libsoup answers the refusal
      // in its place and never reads the body.
      set_answer(msg, response);
      close_after_answer(msg);
      return;
    }
    // Otherwise libsoup would read the whole body before anyone could answer.
    Refusal::start(msg, response);
  }

  static void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer data) {
    // libsoup answers some requests itself before any handler sees them (an address with a
    // bad percent escape, a request line it can't parse), with an empty body. This answer,
    // replaced for every request that gets further, gives those the protocol's refusal.
    set_body(msg,
             error_response(HttpError(400, "bad-request", "the server can't read this request")));
    close_after_answer(msg);
    g_object_set_data_full(G_OBJECT(msg), body_check_key, new BodyCheck,
                           [](gpointer p) { delete static_cast<BodyCheck*>(p); });
    g_signal_connect(msg, "got-headers", G_CALLBACK(&Impl::on_got_headers), data);
    g_signal_connect(msg, "got-chunk", G_CALLBACK(&Impl::on_got_chunk), data);
  }

  // Runs after libsoup's own checks of the headers.
  static void on_got_headers(SoupServerMessage* msg, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    BodyCheck* found = body_check(msg);
    if (!found) return;
    BodyCheck& check = *found;
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    check.limit = self->body_limit(msg);
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
        static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers)) >
            check.limit) {
      const bool waits =
          (soup_message_headers_get_expectations(headers) & SOUP_EXPECTATION_CONTINUE) != 0;
      refuse_body(msg, check, waits);
      return;
    }
    // A refusal libsoup made here keeps the refusal body set when the request started.
    if (soup_server_message_get_status(msg) != 0) return;
    soup_server_message_set_response(msg, nullptr, SOUP_MEMORY_STATIC, nullptr, 0);
    // The handler's answer closes the connection again; a "100 Continue" before it doesn't,
    // and the stream keeps its connection.
    soup_message_headers_remove(soup_server_message_get_response_headers(msg), "Connection");
  }

  // A body without a length is cut at the limit.
  static void on_got_chunk(SoupServerMessage* msg, GBytes* chunk, gpointer) {
    BodyCheck* check = body_check(msg);
    if (!check || check->refused) return;
    check->received += g_bytes_get_size(chunk);
    if (check->received > check->limit) refuse_body(msg, *check, false);
  }

  // A request's answer: its endpoint's, or the refusal it threw. A peer call made while
  // another is under way is left to the caller (see `handle_during_wait`).
  Response respond(SoupServerMessage* msg, const std::string& path) {
    try {
      Request request = read_request(msg);
      return route(msg, request, path);
    } catch (const HttpError& e) {
      return error_response(e);
    } catch (const NestedPeerCall&) {
      throw;
    } catch (const std::exception& e) {
      std::cerr << "corvane-testserver: " << path << ": " << e.what() << "\n";
      return error_response(HttpError(500, "internal", e.what()));
    }
  }

  static void log(SoupServerMessage* msg, const std::string& path, std::string_view outcome) {
    std::cerr << soup_server_message_get_method(msg) << " " << path << " -> " << outcome << "\n";
  }

  // A request in a transaction of its own.
  Response handle(SoupServerMessage* msg) {
    const std::string path = g_uri_get_path(soup_server_message_get_uri(msg));
    Turns::Open open(ctx->turns());
    Waiting w(ctx->db());
    waiting = &w;
    Response response;
    try {
      response = respond(msg, path);
    } catch (const NestedPeerCall& e) {
      // Nothing is under way here: only a request answered during another's call meets one.
      response = error_response(HttpError(500, "internal", e.what()));
    }
    waiting = nullptr;
    std::vector<std::function<void()>> after = ctx->take_after_commit();
    const bool ok = is_success(response);
    if (w.undoable) {
      // A refusal takes back only what this request wrote after the forwarded requests it
      // kept: what they did stays.
      if (ok) {
        w.undoable->release();
      } else {
        w.undoable->rollback();
      }
    }
    if (ok || w.undoable) {
      w.tx.commit();
      for (auto& work : w.kept) work();
      if (ok) {
        for (auto& work : after) work();
      }
    }
    log(msg, path, std::to_string(response.status));
    return response;
  }

  // A forwarded request that came while the request being handled waits for a peer (perhaps
  // for this very one), answered at once inside that request's transaction (see `Waiting`).
  // None when it wants a peer call of its own: it is undone, and waits its turn instead.
  std::optional<Response> handle_during_wait(SoupServerMessage* msg) {
    const std::string path = g_uri_get_path(soup_server_message_get_uri(msg));
    Turns::Open open(ctx->turns());
    Waiting& w = *waiting;
    Db& db = ctx->db();
    // The waiting request's own after-commit work is kept apart from this one's, and given
    // back to it however this one ends.
    struct GiveBack {
      Context& ctx;
      std::vector<std::function<void()>> work;
      ~GiveBack() {
        ctx.take_after_commit();
        for (auto& item : work) ctx.after_commit(std::move(item));
      }
    } outer{*ctx, ctx->take_after_commit()};
    const bool alone = db.total_changes() == w.mark;
    std::optional<Response> response;
    Savepoint point(db);
    try {
      response = respond(msg, path);
    } catch (const NestedPeerCall&) {
    }
    std::vector<std::function<void()>> after = ctx->take_after_commit();
    if (response && is_success(*response)) {
      point.release();
      if (alone) {
        // Nothing but kept requests changed the store since `mark`: this one joins them, and
        // the waiting request's undoable writes begin again after it.
        if (w.undoable) w.undoable->release();
        w.undoable.emplace(db);
        w.mark = db.total_changes();
        for (auto& work : after) w.kept.push_back(std::move(work));
      } else {
        for (auto& work : after) outer.work.push_back(std::move(work));
      }
    } else {
      point.rollback();
      // The store is as it was at `mark` again.
      if (alone) w.mark = db.total_changes();
    }
    log(msg, path,
        response ? std::to_string(response->status) + " (during a peer call)"
                 : "waits for the peer call under way");
    return response;
  }

  static void answer(SoupServerMessage* msg, const Response& response) {
    set_answer(msg, response);
    // Set again: after a "100 Continue" libsoup starts the answer's headers afresh.
    close_after_answer(msg);
  }

  // Holds a request back until its turn comes (at once, when nothing else is open or
  // queued); its client keeps waiting for the answer meanwhile.
  void wait_turn(SoupServerMessage* msg) {
    soup_server_message_pause(msg);
    g_signal_connect(msg, "disconnected", G_CALLBACK(&Impl::on_disconnected), nullptr);
    std::shared_ptr<SoupServerMessage> held(SOUP_SERVER_MESSAGE(g_object_ref(msg)),
                                            [](SoupServerMessage* m) { g_object_unref(m); });
    ctx->turns().defer([this, held] {
      SoupServerMessage* waiting_msg = held.get();
      // A client that went away still had its request carried out, as it would have been had
      // it come at another moment; only the answer has nowhere to go.
      take_now(waiting_msg);
      if (!g_object_get_data(G_OBJECT(waiting_msg), gone_key)) {
        soup_server_message_unpause(waiting_msg);
      }
    });
  }

  static void on_disconnected(SoupServerMessage* msg, gpointer) {
    g_object_set_data(G_OBJECT(msg), gone_key, GINT_TO_POINTER(1));
  }

  void take_now(SoupServerMessage* msg) {
    try {
      answer(msg, handle(msg));
    } catch (const std::exception& e) {
      // The store failed to begin, commit or roll back.
      std::cerr << "corvane-testserver: " << e.what() << "\n";
      answer(msg, error_response(HttpError(500, "internal", e.what())));
    }
  }

  // A request open here lets the loop run only while it waits for a peer, and that peer may be
  // waiting for this server's answer to a request it forwarded: those are answered during the
  // wait. Every other request takes its turn (turns.h), so that it doesn't see or change the
  // store in the middle of the waiting request's transaction. A request is never handled
  // inside the dispatch of libsoup's source that read it, where it could call a peer: GLib
  // doesn't dispatch a source again while it is dispatching, and that source may be the
  // listening socket's, which must go on accepting the peer's connections during the call.
  static void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*,
                         gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->ctx->turns().open() == 1 && self->waiting && self->peer_of(msg)) {
      try {
        if (std::optional<Response> response = self->handle_during_wait(msg)) {
          answer(msg, *response);
          return;
        }
      } catch (const std::exception& e) {
        std::cerr << "corvane-testserver: " << e.what() << "\n";
        answer(msg, error_response(HttpError(500, "internal", e.what())));
        return;
      }
    }
    self->wait_turn(msg);
  }

  static void on_websocket(SoupServer*, SoupServerMessage*, const char*,
                           SoupWebsocketConnection* connection, gpointer data) {
    static_cast<Impl*>(data)->streams->adopt(connection);
  }
};

Server::Server(const std::string& host, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  GInetAddress* address = g_inet_address_new_from_string(host.c_str());
  if (!address) throw Error::composed("listen: " + host + " isn't a numeric address");
  const GSocketFamily family = g_inet_address_get_family(address);
  GSocketAddress* socket_address = g_inet_socket_address_new(address, port);
  g_object_unref(address);
  impl_->soup = soup_server_new("server-header", "corvane-testserver", nullptr);
  GError* error = nullptr;
  // The listening socket is made here rather than by libsoup, for its backlog.
  GSocket* socket = g_socket_new(family, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, &error);
  bool ok = socket != nullptr;
  if (ok && family == G_SOCKET_FAMILY_IPV6) {
    ok = g_socket_set_option(socket, IPPROTO_IPV6, IPV6_V6ONLY, TRUE, &error);
  }
  if (ok) ok = g_socket_bind(socket, socket_address, TRUE, &error);
  if (ok) {
    g_socket_set_listen_backlog(socket, listen_backlog);
    ok = g_socket_listen(socket, &error);
  }
  if (ok) ok = soup_server_listen_socket(impl_->soup, socket, SoupServerListenOptions(0), &error);
  if (socket) g_object_unref(socket);
  g_object_unref(socket_address);
  if (!ok) {
    std::string msg = error ? error->message : "unknown failure";
    g_clear_error(&error);
    throw Error::composed("listen on " + host + ": " + msg);
  }
  GSList* uris = soup_server_get_uris(impl_->soup);
  if (!uris) throw Error::literal("listen: the server reports no address");
  const int bound = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  const bool v6 = host.find(':') != std::string::npos;
  impl_->url = "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(bound);
}

Server::~Server() = default;

const std::string& Server::url() const { return impl_->url; }

void Server::start(Context& context) {
  Impl& impl = *impl_;
  impl.ctx = &context;
  impl.streams = std::make_unique<Streams>(context);
  impl.peers = std::make_unique<Peers>(context.config().name, context.config().peers);
  context.set_streams(impl.streams.get());
  context.set_peers(impl.peers.get());
  add_account_routes(impl.client, context);
  add_chain_change_routes(impl.client, context);
  add_link_proof_routes(impl.client, context);
  add_key_package_routes(impl.client, context);
  add_inbox_routes(impl.client, context);
  add_hub_routes(impl.client, context);
  add_contact_routes(impl.client, context);
  add_invite_routes(impl.client, context);
  add_presence_routes(impl.client, context);
  add_profile_routes(impl.client, context);
  add_media_routes(impl.client, context);
  add_report_routes(impl.client, context);
  add_account_data_routes(impl.client, context);
  add_backup_routes(impl.client, context);
  add_move_routes(impl.client, context);
  add_peer_routes(impl.client, context);
  add_admin_routes(impl.admin, context);
  add_backup_admin_routes(impl.admin, context);

  char protocol[] = "quendary.v1";
  char* protocols[] = {protocol, nullptr};
  soup_server_add_websocket_handler(impl.soup, "/client/v1/stream", nullptr, protocols,
                                    &Impl::on_websocket, &impl, nullptr);
  soup_server_add_handler(impl.soup, nullptr, &Impl::on_request, &impl, nullptr);
  g_signal_connect(impl.soup, "request-started", G_CALLBACK(&Impl::on_request_started), &impl);
}

}  // namespace corvane::testserver
