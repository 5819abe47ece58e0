#include "testserver/server.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <iostream>

#include "testserver/endpoints.h"
#include "testserver/peers.h"
#include "testserver/router.h"
#include "testserver/stream.h"

namespace corvane::testserver {
namespace {

constexpr std::string_view client_prefix = "/client/v1/";
constexpr std::string_view admin_prefix = "/admin/";
constexpr std::string_view document_path = "/.well-known/quendary/server";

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
    Response response = self->handle(msg);
    soup_server_message_set_status(msg, response.status, nullptr);
    soup_server_message_set_response(msg, response.content_type.c_str(), SOUP_MEMORY_COPY,
                                     reinterpret_cast<const char*>(response.body.data()),
                                     response.body.size());
  }

  static void on_websocket(SoupServer*, SoupServerMessage*, const char*,
                           SoupWebsocketConnection* connection, gpointer data) {
    static_cast<Impl*>(data)->streams->adopt(connection);
  }
};

Server::Server(const std::string& host, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  GInetAddress* address = g_inet_address_new_from_string(host.c_str());
  if (!address) throw Error::composed("listen: " + host + " isn't a numeric address");
  GSocketAddress* socket_address = g_inet_socket_address_new(address, port);
  g_object_unref(address);
  impl_->soup = soup_server_new("server-header", "corvane-testserver", nullptr);
  GError* error = nullptr;
  const bool ok =
      soup_server_listen(impl_->soup, socket_address, SoupServerListenOptions(0), &error);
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
  add_peer_routes(impl.client, context);
  add_admin_routes(impl.admin, context);

  char protocol[] = "quendary.v1";
  char* protocols[] = {protocol, nullptr};
  soup_server_add_websocket_handler(impl.soup, "/client/v1/stream", nullptr, protocols,
                                    &Impl::on_websocket, &impl, nullptr);
  soup_server_add_handler(impl.soup, nullptr, &Impl::on_request, &impl, nullptr);
}

}  // namespace corvane::testserver
