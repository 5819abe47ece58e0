/*
 * Seals files into messages and gets them back out again. Sending runs through `send_files`, which
 * checks everything, uploads, builds the content, sends it and then saves the profile. Reading
 * starts in `message_in`, copies the reference out of the message and hands it to `fetch_file`,
 * which tries the profile's cache before the network. A reference stays raw JSON throughout:
 * `parse_media_ref` is the strict check, while the display helpers put up with missing or odd
 * optional members. Failures are thrown as `Error`, but a cache failure only costs another
 * download.
 */
#include "core/client/media/media.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "core/account.h"
#include "core/client/chats/chats.h"
#include "core/client/chats/send.h"
#include "core/client/content/content.h"
#include "core/client/handles/handles.h"
#include "core/client/history/media.h"
#include "core/client/media/blob.h"
#include "core/client/store/store.h"
#include "core/identity/identity.h"
#include "core/platform/clock.h"
#include "core/platform/files.h"
#include "core/unicode.h"
#include "crypto/random.h"

namespace corvane::client {

namespace {

namespace fs = std::filesystem;
using json::JsonValue;

// Counted in code points, not bytes: 200 four-byte characters make a name of 800 bytes.
constexpr std::size_t max_name_chars = 200;

// An absent member and one that isn't text both give an empty string, so a caller can't tell them
// apart and needs no error path for either.
std::string optional_text(const JsonValue& value, std::string_view key) {
  const JsonValue* member = json::get(value, key);
  const std::string* text = member ? member->as_text() : nullptr;
  return text ? *text : std::string();
}

// Controls, and the marks that reorder text on screen (which could make "exe.txt" look like
// "txt.exe"), have no place in a file name. Undecodable bytes go too.
bool hidden_in_names(std::int32_t cp) {
  // In order: C0 controls, DEL with the C1 controls, the two direction marks, the embeddings and
  // overrides, and the isolates. `cp` is signed, so a negative value falls under the first test as
  // well.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// The result points into the client's own chats, so it holds only while that message stays in
// place. Callers copy what they need from it before they start a fetch.
const Message& message_in(const Client& client, std::string_view chat, std::string_view id) {
  const ChatKey key = chats::resolve_chat(client, chat);
  const auto it = client.chats.find(key);
  const Message* message =
      it == client.chats.end() ? nullptr : find_message(id, it->second.messages);
  if (message == nullptr) throw Error::literal("no such message");
  if (message->deleted) throw Error::literal("that message was deleted");
  return *message;
}

// A refusal of the server the user can act on: the file is gone, not the connection.
Error gone_file_error(const Error& error) {
  // Null means the failure wasn't an answer from the server, such as a lost connection; that error
  // goes back unchanged.
  const api::ApiError* refused = error.api_error();
  if (refused == nullptr) return error;
  // Any 410 whose code isn't "removed" reads as expired, so a code unknown here still gives the
  // user a usable sentence.
  if (refused->status == 410) {
    return Error::literal(refused->code == "removed" ? "this file was removed"
                                                     : "this file has expired");
  }
  if (refused->status == 404) return Error::literal("this file isn't on its server anymore");
  return error;
}

// An exact comparison: "IMAGE/PNG" or a type with parameters after it doesn't count.
bool is_picture_type(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/webp" || mime == "image/gif";
}

// Each step may fail and then skips the rest; the fetch it serves goes on regardless.
void keep_in_cache(const Client& client, std::span<const std::uint8_t> sha256,
                   std::span<const std::uint8_t> plain) {
  const fs::path file = media::cache_path(client, sha256);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return;
  try {
    platform::write_profile_file(file, plain);
  } catch (const Error&) {
    return;
  }
  // Runs only after a successful write, so the folder can hold more than `cache_limit` until this
  // call has trimmed it.
  platform::trim_folder(file.parent_path(), media::cache_limit);
}

}  // namespace

// ---- References ------------------------------------------------------------------------------

void media::parse_media_ref(const JsonValue& value) {
  checked_server(value);
  // These are lengths of the decoded bytes, not of their text in the JSON. They must match
  // exactly, since a digest of any length but 32 could never match a blob.
  for (const auto& [member, size] : {std::pair{"id", blob_id_size}, std::pair{"key", file_key_size},
                                     std::pair{"sha256", sha256_size}}) {
    if (json::get_bytes(value, member).size() != size)
      throw Error::literal("a malformed media-ref");
  }
  // A message file is one blob, so no valid size exceeds one chunk: 67108864 passes, 67108865
  // doesn't.
  if (json::get_uint(value, "size") > max_chunk) throw Error::literal("a malformed media-ref");
  // Both members may be absent, but one that is present must be text. `optional_text` would later
  // read another kind as empty without a word.
  for (const std::string_view member : {"name", "mime"}) {
    const JsonValue* text = json::get(value, member);
    if (text != nullptr && text->as_text() == nullptr)
      throw Error::composed(fill("a media-ref's {} isn't text", {member}));
  }
}

std::string media::media_ref_name(const JsonValue& ref) {
  const std::string given = optional_text(ref, "name");
  std::string_view name = given;
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  std::string kept;
  // Hidden characters go before the trimming and the dot check; otherwise a control character
  // placed in front of a dot would shield it, and the dot would lead the name once the control was
  // gone.
  unicode::for_each_code_point(name, [&](std::int32_t cp, std::string_view bytes) {
    if (!hidden_in_names(cp)) kept.append(bytes);
  });
  std::string_view trimmed = unicode::trim_white_space(kept);
  // A leading dot would hide the file when saved, and ".." would name a folder.
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  if (trimmed.empty()) return "file";
  std::string out;
  std::size_t count = 0;
  // Cutting by whole code points keeps a multi-byte UTF-8 character from being split at the limit.
  unicode::for_each_code_point(trimmed, [&](std::int32_t, std::string_view bytes) {
    if (count++ < max_name_chars) out.append(bytes);
  });
  return out;
}

// `count` is passed apart from `files` because the list may be empty although the count is known;
// a count of one then reads "file" in place of a name.
std::string media::files_summary(std::span<const JsonValue> files, std::size_t count) {
  if (count == 1) {
    return "\xF0\x9F\x93\x8E " +
           (files.empty() ? std::string("file") : media_ref_name(files.front()));
  }
  return fill("\xF0\x9F\x93\x8E {} files", {std::to_string(count)});
}

json::Array media::file_items(std::span<const JsonValue> files) {
  json::Array items;
  items.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Read leniently, so one reference with a missing, non-integer or negative size shows as 0 and
    // doesn't fail the whole list.
    const JsonValue* size = json::get(files[i], "size");
    const std::int64_t* bytes = size ? size->as_int() : nullptr;
    JsonValue item = JsonValue::object();
    item.set("index", i);
    item.set("name", media_ref_name(files[i]));
    item.set("mime", optional_text(files[i], "mime"));
    item.set("size", bytes && *bytes >= 0 ? *bytes : 0);
    items.push_back(std::move(item));
  }
  return items;
}

// ---- The cache -------------------------------------------------------------------------------

fs::path media::cache_path(const Client& client, std::span<const std::uint8_t> sha256) {
  // Named by the sealed blob's digest, not by anything the sender called the file, so the name is
  // plain hex and two references to the same blob share one entry.
  return client.folder / "files" / handles::hex(sha256);
}

Bytes media::fetch_file(Client& client, const JsonValue& ref) {
  const std::uint64_t size = json::get_uint(ref, "size");
  const Bytes sha256 = json::get_bytes(ref, "sha256");
  // A hash of another length names no cache entry; the download refuses it.
  if (sha256.size() == sha256_size) {
    // The digest picks the entry and the reference's plain size must agree with it. On a mismatch
    // control falls through to the download, whose result replaces the entry if it is small enough
    // to cache.
    try {
      if (auto cached = platform::read_profile_file(cache_path(client, sha256));
          cached && cached->size() == size)
        return std::move(*cached);
    } catch (const Error&) {
      // An entry that doesn't read is fetched again and overwritten.
    }
  }
  Bytes plain = history::download_media(client, ref);
  // A file over the limit is never written, so every call for it downloads it again.
  if (plain.size() <= max_cached_file) keep_in_cache(client, sha256, plain);
  return plain;
}

// ---- Sending and reading a chat's files ------------------------------------------------------

void media::send_files(Client& client, std::string_view chat, const std::vector<FileToSend>& files,
                       std::string_view caption) {
  const ChatKey key = chats::resolve_chat(client, chat);
  const auto found = client.chats.find(key);
  if (found == client.chats.end() || !found->second.group) throw chats::err_no_chat(client, key);
  // A copy, so that sending at the end doesn't depend on the chat's entry staying put during the
  // uploads.
  const Bytes group = *found->second.group;

  if (files.empty()) throw Error::literal("no files");
  if (files.size() > max_files_at_once) {
    throw Error::composed(fill("at most {} files at a time", {std::to_string(max_files_at_once)}));
  }
  // All files are checked before the first upload, so a bad last file doesn't leave the earlier
  // ones on the server for nothing.
  for (const FileToSend& file : files) {
    // An empty file would have no blob to stand for it, so it can't become a reference.
    if (file.data.empty()) throw Error::composed(fill("{} is empty", {file.name}));
    if (file.data.size() > max_chunk)
      throw Error::composed(fill("{} is over 64 MiB, the most a file can be", {file.name}));
  }

  std::vector<JsonValue> refs;
  refs.reserve(files.size());
  for (const FileToSend& file : files) {
    std::vector<JsonValue> uploaded =
        history::upload_media(client, file.data, file.name, file.mime);
    // The checks above allow 1 to `max_chunk` bytes, which is exactly one chunk, so another count
    // is a programming error and not something the user can cause.
    if (uploaded.size() != 1) defect("a message file uploaded as other than one blob");
    refs.push_back(std::move(uploaded.front()));
  }

  // The ID and time are made once and go into both the content sent and the local message, so the
  // two agree.
  const Bytes id = content::new_content_id();
  const std::uint64_t ts = platform::now();
  const std::string body(unicode::trim_white_space(caption));
  JsonValue sent;
  // The caption is already trimmed here: one file with a caption of spaces goes out as "file",
  // while one file with "hi", or two files without a caption, goes out as "text".
  if (refs.size() == 1 && body.empty()) {
    sent = content::file_content(id, ts, refs.front());
  } else {
    content::TextContent text;
    text.id = id;
    text.ts = ts;
    text.body = body;
    // Copied, not moved, because the local message takes `refs` over below.
    text.files = refs;
    sent = content::text_content(text);
  }
  Message message;
  message.id = id_text(id);
  message.from = client.id;
  message.body = body;
  message.files = std::move(refs);
  message.ts = ts;
  message.out = true;
  chats::send_message(client, group, sent, key, std::move(message));
  store::save_profile(client);
}

media::FileData media::file_data(Client& client, std::string_view chat, std::string_view message_id,
                                 std::size_t index) {
  const Message& message = message_in(client, chat, message_id);
  if (index >= message.files.size()) throw Error::literal("no such file");
  // A copy: the fetch may not keep the chat map as it is.
  const JsonValue ref = message.files[index];
  Bytes data;
  try {
    // Only the fetch is wrapped, so the errors about the message or the index keep their own
    // wording.
    data = fetch_file(client, ref);
  } catch (const Error& e) {
    throw gone_file_error(e);
  }
  return {media_ref_name(ref), optional_text(ref, "mime"), std::move(data)};
}

media::FileData media::preview_image(Client& client, std::string_view chat,
                                     std::string_view message_id, std::size_t index) {
  const Message& message = message_in(client, chat, message_id);
  // An index past the end and a preview without a picture end in the same error.
  const JsonValue* image =
      index < message.previews.size() ? json::get(message.previews[index], "image") : nullptr;
  if (image == nullptr) throw Error::literal("no such picture");
  const JsonValue ref = *image;
  Bytes data = fetch_file(client, ref);
  const JsonValue* mime = json::get(ref, "mime");
  const std::string* type = mime ? mime->as_text() : nullptr;
  // The size is measured on the bytes that arrived, not taken from the reference, so this check
  // has to come after the fetch. Exactly `max_picture` bytes still passes.
  if (type == nullptr || !is_picture_type(*type) || data.size() > max_picture)
    throw Error::literal("not a picture");
  return {"preview", *type, std::move(data)};
}

}  // namespace corvane::client
