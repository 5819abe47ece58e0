/*
 * Judges a Welcome by the device lists in its accounts' chains, and turns the operations in a
 * chain entry into a sentence for the user. The device check settles where chains may be found,
 * tests the members account by account, then holds the sender to a stricter test tied to the
 * present time. Any failed lookup or test ends it with an error. The wording half needs neither
 * client nor network: it depends only on the entry's body and the alert level.
 */
#include "core/client/sync/devices.h"

#include <map>
#include <set>

#include "core/client/authz/authz.h"
#include "core/platform/clock.h"

namespace corvane::client::sync {

namespace {

// An empty result counts as a device that isn't the account's in both checks below.
std::optional<identity::DeviceKey> key_of(const mls::MemberIdentity& member) {
  return key32(member.device_key);
}

}  // namespace

void check_sender_devices(Client& client, const mls::IncomingWelcome& welcome,
                          std::string& sender) {
  const std::uint64_t now = platform::now();
  const auto& from = welcome.sender;
  // Members needn't be contacts, nor on this account's homeserver: besides the usual places,
  // each is looked for at the group's hub and at the sender's home, which the sender's own
  // chain names. Without a copy of that chain it is fetched first; a failure of that fetch
  // comes back in its place below.
  std::vector<std::string> likely{welcome.extension.hub};
  if (!client.chain_homes.contains(from.identity_id)) {
    try {
      authz::current_devices(client, from.identity_id, now, likely);
    } catch (const Error&) {
    }
  }
  if (auto home = client.chain_homes.find(from.identity_id); home != client.chain_homes.end())
    likely.push_back(home->second);
  // Grouped so that each account's chain is asked for once however many of its devices are
  // members; the pointers refer into `welcome.members`.
  std::map<std::string, std::vector<const mls::MemberIdentity*>> by_account;
  for (const auto& member : welcome.members) by_account[member.identity_id].push_back(&member);
  for (const auto& [id, members] : by_account) {
    const auto steps = authz::current_devices(client, id, now, likely);
    // Devices are gathered from every step, not just the last: with steps holding {A}, {A, B} and
    // {B}, a member using A still passes.
    std::set<identity::DeviceKey> ever;
    for (const auto& step : steps)
      for (const auto& [key, name] : step.state.devices) ever.insert(key);
    for (const auto* member : members) {
      const auto key = key_of(*member);
      if (!key || !ever.contains(*key))
        throw Error::composed(fill("a device in it isn't one of @{}'s", {handle_of(client, id)}));
    }
  }
  // The loop above covers only the listed members and ignores time, so the sender is tested
  // separately, against `now`.
  const auto steps = authz::current_devices(client, from.identity_id, now, likely);
  const auto key = key_of(from);
  if (!key || !authz::device_was_current(steps, *key, now))
    throw Error::composed(
        fill("it was sent by a device that isn't @{}'s", {handle_of(client, from.identity_id)}));
  // Set last, so a throw leaves the caller's string as it was.
  sender = from.identity_id;
}

std::string chain_notices(const json::JsonValue& body, std::string_view level) {
  const json::JsonValue* ops = json::get(body, "ops");
  const json::Array empty;
  const json::Array& list = ops && ops->as_array() ? *ops->as_array() : empty;
  auto text_member = [](const json::JsonValue& op, std::string_view key) {
    const json::JsonValue* v = json::get(op, key);
    return v && v->as_text() ? std::optional<std::string>(*v->as_text()) : std::nullopt;
  };
  // A pass of its own, so that a recovery outranks every other operation wherever it stands in the
  // list, and whatever the level.
  for (const auto& op : list)
    if (text_member(op, "op") == "set-recovery")
      return "Your recovery code was used to sign in on a new device. Your other devices were "
             "signed out. Not you? Recover your account now with your 12 words.";
  std::string joined;
  for (const auto& op : list) {
    const auto name = text_member(op, "op");
    std::string part;
    if (name == "set-home")
      part = fill("your account was moved to {}", {text_member(op, "home").value_or("")});
    else if (name == "add-device")
      part = fill("a new device was added ({})", {text_member(op, "name").value_or("unnamed")});
    else if (name == "remove-device")
      part = "a device was removed";
    else
      continue;
    // An add-device named "Phone" followed by a remove-device gives "a new device was added
    // (Phone), and a device was removed".
    if (!joined.empty()) joined += ", and ";
    joined += part;
  }
  // Reached when `ops` is missing, isn't an array, or holds no operation named above.
  if (joined.empty()) joined = "your account changed";
  if (joined[0] >= 'a' && joined[0] <= 'z') joined[0] = static_cast<char>(joined[0] - 'a' + 'A');
  if (level == "alarm")
    return fill("{}. Not you? Use your recovery code within 72 hours to undo it.", {joined});
  return fill("{}. Not you? Remove it under Your devices.", {joined});
}

}  // namespace corvane::client::sync
