// Files on the account's media server: uploading them sealed, downloading and opening them.
//
// Threads: called under the account's core mutex; blocks on the server.
#pragma once

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::history {

// Encrypts and uploads the data in chunks of at most `media::max_chunk` bytes and answers
// one reference per chunk, in order; chunks are named "{name}.1", "{name}.2", … when there
// is more than one. Empty data gives no reference and makes no request. The first failure
// ends the upload, keeping nothing of earlier chunks; an answer that doesn't confirm the
// blob's hash gives "the server stored something other than what was uploaded".
std::vector<json::JsonValue> upload_media(Client& client, std::span<const std::uint8_t> data,
                                          std::string_view name, std::string_view mime);

// A download that the network or the server failed, as opposed to a reference or a file that
// is wrong in itself: the request's own error, unchanged, in a type of its own so that a caller
// can tell a failure worth trying again.
class FetchFailed : public Error {
 public:
  explicit FetchFailed(Error cause) : Error(std::move(cause)) {}
};

// Downloads, checks and decrypts one reference's blob: "a media-ref with a bad server" before
// any request, the request's error as `FetchFailed` (carrying an `ApiError` for a refusal),
// "the file doesn't match its hash", "bad file key", the decryption error, "the file isn't the
// size its sender said".
Bytes download_media(Client& client, const json::JsonValue& ref);

}  // namespace corvane::client::history
