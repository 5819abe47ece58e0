/*
 * Converts the account data document between its JSON text and AccountData. Reading goes member by
 * member and gives an absent one its empty default, while writing builds a new document from the
 * struct alone. Top-level members other than the four known ones are therefore lost when a
 * document is read and written back.
 */
#include "core/client/backup/account_data.h"

#include <algorithm>
#include <span>

namespace corvane::client::backup {
namespace {

using json::JsonValue;

// A missing or non-array "folders" gives no folders, and entries of "members" that aren't text are
// left out. The name is the strict part: get_text fails without one, and that ends the whole read.
std::vector<Folder> read_folders(const JsonValue& doc) {
  std::vector<Folder> folders;
  const JsonValue* member = json::get(doc, "folders");
  const json::Array* elements = member ? member->as_array() : nullptr;
  if (elements == nullptr) return folders;
  for (const JsonValue& e : *elements) {
    Folder folder;
    folder.name = json::get_text(e, "name");
    if (const JsonValue* members = json::get(e, "members")) {
      if (const json::Array* texts = members->as_array()) {
        for (const JsonValue& t : *texts) {
          if (const std::string* s = t.as_text()) folder.members.push_back(*s);
        }
      }
    }
    folders.push_back(std::move(folder));
  }
  return folders;
}

std::map<std::string, std::string> read_nicknames(const JsonValue& doc) {
  std::map<std::string, std::string> nicknames;
  const JsonValue* member = json::get(doc, "nicknames");
  const json::Object* entries = member ? member->as_object() : nullptr;
  if (entries == nullptr) return nicknames;
  for (const auto& [id, value] : *entries) {
    if (const std::string* nickname = value.as_text()) nicknames.emplace(id, *nickname);
  }
  return nicknames;
}

// The size check must come before the copy, because the target is a fixed array and std::copy
// doesn't check its bounds.
BackupPointer read_pointer(const JsonValue& backup) {
  // get_bytes answers a non-object like an object without "device".
  const Bytes device = json::get_bytes(backup, "device");
  BackupPointer pointer;
  if (device.size() != pointer.device.size()) throw Error::literal("bad backup device");
  std::copy(device.begin(), device.end(), pointer.device.begin());
  pointer.seq = json::get_uint(backup, "seq");
  return pointer;
}

}  // namespace

// The order of the reads decides which error is reported when several members are bad: a folder
// without a name comes before a damaged pointer. A "backup" that is present but null goes to
// read_pointer and fails there; only an absent one leaves data.backup empty.
AccountData read_account_data(std::string_view canonical_text) {
  const JsonValue doc = json::parse(canonical_text);
  AccountData data;
  if (doc.as_object() == nullptr) return data;
  if (const JsonValue* settings = json::get(doc, "settings")) data.settings = *settings;
  data.folders = read_folders(doc);
  data.nicknames = read_nicknames(doc);
  if (const JsonValue* backup = json::get(doc, "backup")) data.backup = read_pointer(*backup);
  return data;
}

// Leaves "backup" out when there is no pointer, since read_account_data would refuse an empty
// placeholder. Folders, nicknames and settings are written even when empty.
std::string account_data_json(const AccountData& data) {
  JsonValue doc = JsonValue::object();
  if (data.backup) {
    // A larger seq would come out of the int64 cast as some other number in range.
    if (data.backup->seq > static_cast<std::uint64_t>(json::max_int))
      defect("backup seq outside I-JSON range");
    JsonValue pointer = JsonValue::object();
    pointer.set("device", JsonValue::bytes(std::span<const std::uint8_t>(data.backup->device)));
    pointer.set("seq", data.backup->seq);
    doc.set("backup", std::move(pointer));
  }
  json::Array folders;
  for (const Folder& f : data.folders) {
    JsonValue folder = JsonValue::object();
    folder.set("name", f.name);
    json::Array members(f.members.begin(), f.members.end());
    folder.set("members", std::move(members));
    folders.push_back(std::move(folder));
  }
  doc.set("folders", std::move(folders));
  doc.set("nicknames", json::map_members(data.nicknames));
  // Reading takes over any settings value unchecked, so the fallback to an empty object happens
  // here.
  doc.set("settings", data.settings.as_object() ? data.settings : JsonValue::object());
  return json::to_text(doc);
}

}  // namespace corvane::client::backup
