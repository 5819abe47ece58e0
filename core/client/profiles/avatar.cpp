#include "core/client/profiles/avatar.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/client/handles/handles.h"
#include "core/client/profiles/profiles.h"
#include "core/client/store/store.h"
#include "core/identity/identity.h"
#include "core/platform/files.h"

namespace corvane::client::profiles {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;

constexpr std::size_t sha256_size = 32;

bool is_picture_type(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/webp" || mime == "image/gif";
}

bool hash_matches(const Bytes& sha256, std::span<const std::uint8_t> picture) {
  const identity::Digest digest = identity::sha256(picture);
  return std::equal(sha256.begin(), sha256.end(), digest.begin(), digest.end());
}

std::optional<Bytes> from_disk(const Client& client, const Bytes& sha256) {
  // A hash of another length can't match any picture, so it names no file either.
  if (sha256.size() != sha256_size) return std::nullopt;
  try {
    std::optional<Bytes> stored = platform::read_profile_file(avatar_path(client, sha256));
    if (stored && stored->size() <= max_picture && hash_matches(sha256, *stored)) return stored;
  } catch (const Error&) {
    // An unreadable file is as good as none: the picture is fetched again and rewritten.
  }
  return std::nullopt;
}

// Makes room for `file` by removing the oldest written entries beside it.
void make_room(const fs::path& file) {
  struct Entry {
    fs::path path;
    fs::file_time_type written;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == file.filename()) continue;
    std::error_code time_ec;
    const fs::file_time_type written = fs::last_write_time(it->path(), time_ec);
    if (!time_ec) entries.push_back({it->path(), written});
  }
  if (entries.size() < max_disk_pictures) return;
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.written < b.written; });
  std::size_t left = entries.size();
  for (const Entry& e : entries) {
    if (left < max_disk_pictures) break;
    std::error_code remove_ec;
    if (fs::remove(e.path, remove_ec)) --left;
  }
}

// Each step may fail, and then the picture just isn't on disk; the fetch goes on regardless.
void to_disk(const Client& client, const Bytes& sha256, std::span<const std::uint8_t> picture) {
  const fs::path file = avatar_path(client, sha256);
  try {
    store::create_private_folder(file.parent_path());
    make_room(file);
    platform::write_profile_file(file, picture);
  } catch (const Error&) {
  }
}

}  // namespace

fs::path avatar_path(const Client& client, std::span<const std::uint8_t> sha256) {
  return client.folder / "avatars" / handles::hex(sha256);
}

std::optional<std::pair<std::string, Bytes>> avatar(Client& client, std::string_view id) {
  const std::optional<ProfileCard> card = fetch_profile(client, id, false);
  if (!card || !card->avatar) return std::nullopt;
  const JsonValue& ref = *card->avatar;
  const Bytes sha256 = json::get_bytes(ref, "sha256");
  std::string mime = json::get_text(ref, "mime");
  if (!is_picture_type(mime)) return std::nullopt;

  if (const Bytes* cached = client.avatars.find(sha256)) return std::pair{mime, *cached};
  if (std::optional<Bytes> stored = from_disk(client, sha256)) {
    client.avatars.put(sha256, *stored);
    return std::pair{std::move(mime), std::move(*stored)};
  }

  // The owner of the card chose this name, and the request goes out with this account's
  // token: only a server name may reach the path, and as one segment of it.
  const std::string server = json::get_text(ref, "server");
  check_server_name(server, false);
  const Bytes media_id = json::get_bytes(ref, "id");
  Bytes picture = client.api.get_bytes("media/" + api::percent_encode(server) + "/" +
                                       json::base64url(media_id));
  if (picture.size() > max_picture || !hash_matches(sha256, picture))
    throw Error::literal("that profile picture doesn't match its profile");
  to_disk(client, sha256, picture);
  client.avatars.put(sha256, picture);
  return std::pair{std::move(mime), std::move(picture)};
}

}  // namespace corvane::client::profiles
