/*
 * Moves file contents to and from media servers as sealed blobs. Upload seals each chunk under a
 * fresh random key and records that key, the blob's hash and the plain size in a JSON reference.
 * Download needs only such a reference: it checks the hash before decrypting and the size
 * afterwards.
 */
#include "core/client/history/media.h"

#include <algorithm>

#include "core/client/media/blob.h"
#include "core/client/media/media.h"
#include "core/identity/identity.h"
#include "crypto/random.h"

namespace corvane::client::history {

using json::JsonValue;

std::vector<JsonValue> upload_media(Client& client, std::span<const std::uint8_t> data,
                                    std::string_view name, std::string_view mime) {
  std::vector<JsonValue> refs;
  // Data of exactly `max_chunk` bytes stays one chunk under its plain name; one byte more makes
  // two, the second a single byte long.
  const bool chunked = data.size() > media::max_chunk;
  for (std::size_t at = 0, number = 1; at < data.size(); ++number) {
    const auto chunk = data.subspan(at, std::min<std::size_t>(media::max_chunk, data.size() - at));
    at += chunk.size();
    const Bytes key = crypto::random_bytes(media::file_key_size);
    const Bytes blob = media::seal_blob(key, chunk);
    // The hash covers the sealed blob, not the plain chunk, so the server's answer can be compared
    // with it and a download can be checked before it is opened.
    const identity::Digest digest = identity::sha256(blob);

    const JsonValue answer = client.api.post_bytes("media/upload", media::blob_type, blob);
    const Bytes stored = json::get_bytes(answer, "sha256");
    if (!std::equal(stored.begin(), stored.end(), digest.begin(), digest.end()))
      throw Error::literal("the server stored something other than what was uploaded");
    const Bytes id = json::get_bytes(answer, "id");

    JsonValue ref = JsonValue::object();
    ref.set("server", client.server);
    ref.set("id", JsonValue::bytes(id));
    ref.set("key", JsonValue::bytes(key));
    ref.set("sha256", JsonValue::bytes(std::span<const std::uint8_t>(digest)));
    // The plain length, before sealing: `download_media` compares it with the opened data.
    ref.set("size", chunk.size());
    ref.set("name", chunked ? fill("{}.{}", {name, std::to_string(number)}) : std::string(name));
    if (!mime.empty()) ref.set("mime", mime);
    refs.push_back(std::move(ref));
  }
  return refs;
}

Bytes download_media(Client& client, const JsonValue& ref) {
  const std::string server = media::checked_server(ref);
  const Bytes id = json::get_bytes(ref, "id");
  Bytes blob;
  try {
    blob = client.api.get_bytes(media::media_path(server, id));
  } catch (const Error& e) {
    // Only the request sits inside the `try`; the checks below throw plain errors, so a wrong file
    // isn't taken for a failed fetch.
    throw FetchFailed(e);
  }
  if (!media::blob_matches(json::get_bytes(ref, "sha256"), blob))
    throw Error::literal("the file doesn't match its hash");
  const Bytes key = json::get_bytes(ref, "key");
  if (key.size() != media::file_key_size) throw Error::literal("bad file key");
  Bytes plain = media::open_blob(key, std::move(blob));
  if (plain.size() != json::get_uint(ref, "size"))
    throw Error::literal("the file isn't the size its sender said");
  return plain;
}

}  // namespace corvane::client::history
