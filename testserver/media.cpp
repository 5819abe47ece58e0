// Media: encrypted blobs that accounts upload for their messages, public pictures for their
// profile cards, and downloads by server name and ID (another server's media come from that
// peer). Any signed-in account may fetch any blob by its ID.

#include "core/api/api.h"
#include "core/identity/identity.h"
#include "crypto/random.h"
#include "testserver/body.h"
#include "testserver/endpoints.h"
#include "testserver/peers.h"

namespace corvane::testserver {
namespace {

// One encrypted chunk: 64 MiB of plain data and its 16-byte tag.
constexpr std::size_t max_blob = (64u << 20) + 16;
constexpr std::size_t max_picture = 1'000'000;
constexpr std::string_view blob_type = "application/octet-stream";

bool is_picture_type(std::string_view type) {
  return type == "image/png" || type == "image/jpeg" || type == "image/webp" || type == "image/gif";
}

void check_size(const Request& request, std::size_t max) {
  if (request.body.empty()) bad_request("the body is empty");
  if (request.body.size() > max) {
    throw HttpError(413, "too-large", "the body is over " + std::to_string(max) + " bytes");
  }
}

// Stores the body; answers its ID and SHA-256.
std::pair<Bytes, Bytes> store_blob(Context& ctx, const Session& session, const Request& request,
                                   const std::optional<std::string>& mime) {
  const Bytes id = crypto::random_bytes(16);
  const identity::Digest h = identity::sha256(request.body);
  const Bytes hash(h.begin(), h.end());
  Statement s = ctx.db().prepare(
      "INSERT INTO media (id, owner, sha256, mime, data, created) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  s.bind(1, id).bind(2, session.account).bind(3, hash).bind(5, request.body);
  s.bind(6, static_cast<std::int64_t>(ctx.clock().now()));
  if (mime) s.bind(4, *mime);  // unbound: NULL, a private blob
  s.run();
  return {id, hash};
}

Response post_upload(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  allow_query(request, {});
  if (request.content_type != blob_type) {
    throw HttpError(415, "bad-content-type",
                    "an upload must be " + std::string(blob_type) + ", not " +
                        (request.content_type.empty() ? "untyped" : request.content_type));
  }
  check_size(request, max_blob);
  const auto [id, hash] = store_blob(ctx, session, request, std::nullopt);
  json::JsonValue answer = json::JsonValue::object();
  answer.set("id", json::JsonValue::bytes(id));
  answer.set("sha256", json::JsonValue::bytes(hash));
  return json_response(answer);
}

Response post_upload_public(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  allow_query(request, {});
  if (!is_picture_type(request.content_type)) {
    throw HttpError(415, "bad-content-type",
                    "a public picture is image/png, image/jpeg, image/webp or image/gif");
  }
  check_size(request, max_picture);
  const auto [id, hash] = store_blob(ctx, session, request, request.content_type);
  json::JsonValue media = json::JsonValue::object();
  media.set("server", ctx.config().name);
  media.set("id", json::JsonValue::bytes(id));
  media.set("sha256", json::JsonValue::bytes(hash));
  media.set("mime", request.content_type);
  json::JsonValue answer = json::JsonValue::object();
  answer.set("media", std::move(media));
  return json_response(answer);
}

Response get_media(Context& ctx, Request& request) {
  if (!request.forwarded) ctx.session(request);
  allow_query(request, {});
  const std::string& server = request.params.at(0);
  const std::optional<Bytes> id = json::try_base64url(request.params.at(1));
  if (!id || id->size() != 16) bad_request("a media ID is 16 bytes in base64url");

  if (server != ctx.config().name) {
    if (request.forwarded || !ctx.peers().knows(server)) {
      not_found("unknown-server", "no server " + server);
    }
    Response answer = ctx.peers().forward(
        server, "GET", "media/" + api::percent_encode(server) + "/" + request.params.at(1));
    if (answer.status >= 200 && answer.status < 300) answer.content_type = blob_type;
    return answer;
  }
  Statement s = ctx.db().prepare("SELECT data, mime FROM media WHERE id = ?1");
  s.bind(1, *id);
  if (!s.step()) not_found("no-media", "no such media on this server");
  Response response;
  response.body = s.blob(0);
  const std::string mime = s.text(1);
  response.content_type = mime.empty() ? std::string(blob_type) : mime;
  return response;
}

}  // namespace

void add_media_routes(Router& router, Context& ctx) {
  router.add(
      "POST", "media/upload", [&ctx](Request& r) { return post_upload(ctx, r); }, max_blob);
  router.add(
      "POST", "media/upload-public", [&ctx](Request& r) { return post_upload_public(ctx, r); },
      max_picture);
  router.add("GET", "media/{}/{}", [&ctx](Request& r) { return get_media(ctx, r); });
}

}  // namespace corvane::testserver
