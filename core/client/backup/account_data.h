// The account data document: the settings an account's devices share through the homeserver.
//
// It holds the interface's account-wide settings, the folders of chats, nicknames for
// contacts and the pointer to the newest history backup segment. The server keeps it only as
// ciphertext; every device keeps its last copy in the profile as the "account" member of
// "state.json". This file is the document and its text form; reading is lenient where a
// member is optional and strict where a value is needed, so a damaged pointer is never
// mistaken for no pointer.
//
// Threads: plain values and pure functions; the client's copy is guarded by the account's
// lock like the rest of the client.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity/identity.h"
#include "core/json/json.h"

namespace corvane::client::backup {

// Where the newest history backup segment is: the device that makes the backups and the
// segment's sequence number.
struct BackupPointer {
  identity::DeviceKey device{};
  std::uint64_t seq = 0;

  bool operator==(const BackupPointer&) const = default;
};

// A folder of chats. No operation here changes folders; every write carries them on as read.
struct Folder {
  std::string name;
  std::vector<std::string> members;  // in stored order

  bool operator==(const Folder&) const = default;
};

struct AccountData {
  std::optional<BackupPointer> backup;
  std::vector<Folder> folders;
  json::JsonValue settings = json::JsonValue::object();  // the interface's; normally an object
  std::map<std::string, std::string> nicknames;          // identity ID -> nickname

  bool operator==(const AccountData&) const = default;
};

// Reads the document's canonical JSON text. A top level that is not an object gives the empty
// document. Fails, with the first met in this order: the parse error; "missing text field"
// for a folder without a text "name"; "missing byte field" for a "backup" that is not an
// object or has no bytes "device"; "bad backup device" for a device not of 32 bytes; the JSON
// reader's uint texts for its "seq".
AccountData read_account_data(std::string_view canonical_text);

// The document as canonical JSON text; a settings value that is not an object is written as {}.
std::string account_data_json(const AccountData& data);

}  // namespace corvane::client::backup
