#include "testserver/server.h"

#include <libsoup/soup.h>
#include <netinet/in.h>

#include <algorithm>
#include <iostream>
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

}  // namespace

struct Server::Impl {
  SoupServer* soup = nullptr;
  std::string url;
  Context* ctx = nullptr;
  std::unique_ptr<Streams> streams;
  std::unique_ptr<Peers> peers;
  Router client;
  Router admin;

  ~Impl() {
    if (soup) {
      soup_server_disconnect(soup);
      g_object_unref(soup);
    }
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
    if (const char* peer = soup_message_headers_get_one(headers, forwarded_header)) {
      request.forwarded = ctx->config().peers.contains(peer);
      if (request.forwarded) request.peer = peer;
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

  Response handle(SoupServerMessage* msg) {
    const std::string path = g_uri_get_path(soup_server_message_get_uri(msg));
    Transaction tx(ctx->db());
    Response response;
    try {
      Request request = read_request(msg);
      response = route(msg, request, path);
    } catch (const HttpError& e) {
      response = error_response(e);
    } catch (const std::exception& e) {
      std::cerr << "corvane-testserver: " << path << ": " << e.what() << "\n";
      response = error_response(HttpError(500, "internal", e.what()));
    }
    std::vector<std::function<void()>> after = ctx->take_after_commit();
    if (response.status >= 200 && response.status < 300) {
      tx.commit();
      for (auto& work : after) work();
    }
    std::cerr << soup_server_message_get_method(msg) << " " << path << " -> " << response.status
              << "\n";
    return response;
  }

  static void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*,
                         gpointer data) {
    auto* self = static_cast<Impl*>(data);
    set_answer(msg, self->handle(msg));
    // Set again: after a "100 Continue" libsoup starts the answer's headers afresh.
    close_after_answer(msg);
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
