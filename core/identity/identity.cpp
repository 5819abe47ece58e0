/*
 * Checks an account's chain of signed entries by replaying it, and decides between two chains that
 * differ. Replay validates the genesis, then hands each resulting state to the check of the next
 * entry; both checks verify the signature before they parse the body, and apply its ops through
 * parse_ops(). Each step that comes out carries a full state, the signer and whether the recovery
 * key signed. merge_chain() and fork_point() take the times, homes and recovery marks they need
 * from those steps, so they rely on a finished replay.
 */
#include "core/identity/identity.h"

#include <algorithm>

#include "core/base32.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"

namespace corvane::identity {
namespace {

using json::JsonValue;

constexpr std::string_view entry_members[] = {"prev", "seq", "ops", "id", "ts"};

struct OpKind {
  std::string_view name;
  std::vector<std::string_view> members;
};

// A kind added here also needs its own branch in parse_ops(), whose last `else` takes whatever
// remains to be set-recovery.
const std::vector<OpKind>& op_kinds() {
  static const std::vector<OpKind> kinds = {
      {"add-device", {"op", "key", "name"}}, {"remove-device", {"op", "key"}},
      {"set-home", {"op", "home"}},          {"set-handle", {"op", "handle"}},
      {"set-recovery", {"op", "next"}},
  };
  return kinds;
}

[[noreturn]] void unexpected_member(std::string_view name) {
  throw Error::composed(fill("unexpected member {}", {quoted(name)}));
}

[[noreturn]] void entry_error(const char* templ, std::uint64_t entry) {
  throw Error::composed(fill(templ, {std::to_string(entry)}));
}

// A 32-byte member of an op; a value of any other size gives `size_error`.
Digest read32(const JsonValue& op, std::string_view member, const char* size_error) {
  const Bytes bytes = json::get_bytes(op, member);
  if (bytes.size() != 32) throw Error::literal(size_error);
  Digest d;
  std::copy(bytes.begin(), bytes.end(), d.begin());
  return d;
}

// An optional text member; missing (or not a text) counts as empty.
std::string optional_text(const JsonValue& op, std::string_view member) {
  const JsonValue* v = json::get(op, member);
  const std::string* s = v ? v->as_text() : nullptr;
  return s ? *s : std::string();
}

bool is_zero(const Digest& d) {
  return std::all_of(d.begin(), d.end(), [](std::uint8_t b) { return b == 0; });
}

DeviceKey signer_of(const signed_::SignedRecord& record) {
  if (!record.k) throw Error::literal("signed: k isn't a public key");
  return *record.k;
}

ChainStep validate_genesis(const signed_::SignedRecord& record) {
  const DeviceKey signer = signer_of(record);
  // This proves only that the key named in the record signed it. Whether that key belongs to the
  // account is settled below, once the ops have run.
  signed_::verify(record, "chain-entry", signer);
  const JsonValue body = json::parse(record.b);
  const std::uint64_t seq = json::get_uint(body, "seq");
  if (seq != 0 || json::get(body, "id") != nullptr || json::get(body, "prev") != nullptr)
    throw Error::literal("genesis must have seq 0 and no id or prev");
  ChainState state;
  // The ID is derived from the genesis record itself, so the body can't already contain it; later
  // entries must repeat it.
  state.id = id_of(signed_::to_text(record));
  state = parse_ops(std::move(state), body);
  // Tested after all the ops, so a genesis that adds its signer and then removes it is refused.
  if (!state.devices.contains(signer))
    throw Error::literal("genesis must be signed by the device it adds");
  if (state.home.empty() || state.handle.empty() || is_zero(state.recovery))
    throw Error::literal("genesis needs set-home, set-handle, and set-recovery");
  state.digest = signed_::digest(record);
  state.ts = json::get_uint(body, "ts");
  return ChainStep{std::move(state), signer, false};
}

ChainStep validate_next(const ChainState& prev, const signed_::SignedRecord& record) {
  const std::uint64_t entry = prev.seq + 1;
  const DeviceKey signer = signer_of(record);
  signed_::verify(record, "chain-entry", signer);
  const JsonValue body = json::parse(record.b);
  if (json::get_text(body, "id") != prev.id)
    entry_error("entry {} doesn't continue the chain", entry);
  if (json::get_uint(body, "seq") != entry)
    entry_error("entry {} doesn't continue the chain", entry);
  const Bytes link = json::get_bytes(body, "prev");
  // The size is tested first because std::equal() would read past the 32-byte digest if the link
  // were longer.
  if (link.size() != 32 || !std::equal(link.begin(), link.end(), prev.digest.begin()))
    entry_error("entry {} doesn't continue the chain", entry);
  const std::uint64_t ts = json::get_uint(body, "ts");
  // Equal times are accepted; only a step back is refused.
  if (ts < prev.ts) throw Error::literal("ts goes backwards");

  // The state holds the SHA-256 of the recovery public key, not the key, so the key first shows
  // itself when it signs an entry.
  const bool recovery_signed = sha256(std::span<const std::uint8_t>(signer)) == prev.recovery;
  // Authority comes from the state before this entry. A device can't admit itself with its own
  // add-device op, but it may sign the entry that removes it.
  if (!recovery_signed && !prev.devices.contains(signer))
    entry_error("entry {} signed by an unauthorized key", entry);

  ChainState next = parse_ops(prev, body);
  // Values are compared, not the presence of an op: a set-recovery that repeats the current
  // commitment counts as no change. A device may therefore sign one, while a recovery-signed entry
  // that does the same is refused, which keeps a used recovery key from staying in force.
  const bool commitment_changed = next.recovery != prev.recovery;
  if (!recovery_signed && commitment_changed)
    throw Error::literal("set-recovery must be signed by the recovery key");
  if (recovery_signed && !commitment_changed)
    throw Error::literal("a recovery-signed entry must commit to the next recovery key");
  // Only the end result counts, so one entry may remove the last device and then add another.
  if (next.devices.empty()) throw Error::literal("no devices left");
  // recovery_generation() uses this count as the limit of its search.
  if (recovery_signed) next.recoveries += 1;
  // parse_ops() leaves the number, digest and time alone; without these lines the next entry would
  // be checked against the old ones.
  next.seq = entry;
  next.digest = signed_::digest(record);
  next.ts = ts;
  return ChainStep{std::move(next), signer, recovery_signed};
}

}  // namespace

JsonValue ChainEntry::to_body() const {
  JsonValue body = JsonValue::object();
  body.set("seq", seq);
  body.set("ts", ts);
  body.set("ops", ops);
  // The genesis must lack these two members entirely, so they are left out when unset, not written
  // as null.
  if (id) body.set("id", *id);
  if (prev) body.set("prev", JsonValue::bytes(std::span<const std::uint8_t>(*prev)));
  return body;
}

namespace op {

JsonValue add_device(const DeviceKey& key, std::string_view name) {
  JsonValue v = JsonValue::object();
  v.set("op", "add-device");
  v.set("key", JsonValue::bytes(std::span<const std::uint8_t>(key)));
  v.set("name", name);
  return v;
}

JsonValue remove_device(const DeviceKey& key) {
  JsonValue v = JsonValue::object();
  v.set("op", "remove-device");
  v.set("key", JsonValue::bytes(std::span<const std::uint8_t>(key)));
  return v;
}

JsonValue set_home(std::string_view home) {
  JsonValue v = JsonValue::object();
  v.set("op", "set-home");
  v.set("home", home);
  return v;
}

JsonValue set_handle(std::string_view handle) {
  JsonValue v = JsonValue::object();
  v.set("op", "set-handle");
  v.set("handle", handle);
  return v;
}

JsonValue set_recovery(const Digest& next) {
  JsonValue v = JsonValue::object();
  v.set("op", "set-recovery");
  v.set("next", JsonValue::bytes(std::span<const std::uint8_t>(next)));
  return v;
}

}  // namespace op

// The entry keeps the defaults of seq 0 and no id or prev, as validate_genesis() demands. An empty
// home or handle, or an all-zero commitment, isn't caught here but makes the chain fail
// validation.
signed_::SignedRecord genesis_entry(const crypto::Secret& device_key, std::string_view device_name,
                                    std::string_view home, std::string_view handle,
                                    const Digest& recovery_commitment, std::uint64_t ts) {
  if (ts > static_cast<std::uint64_t>(json::max_int)) defect("genesis time outside I-JSON range");
  ChainEntry entry;
  entry.ts = ts;
  entry.ops = {op::add_device(crypto::ed25519::public_key(device_key), device_name),
               op::set_home(home), op::set_handle(handle), op::set_recovery(recovery_commitment)};
  return sign_entry(entry, device_key);
}

signed_::SignedRecord sign_entry(const ChainEntry& entry, const crypto::Secret& key) {
  return signed_::sign("chain-entry", entry.to_body(), key);
}

// 15 bytes are 120 bits, which base32 writes as exactly 24 characters with no padding. With the
// three of the prefix that gives the 27 that is_identity_id() expects.
std::string id_of(std::span<const std::uint8_t> bytes) {
  const auto digest = crypto::sha256(bytes);
  return "qd:" +
         base32::encode(std::span<const std::uint8_t>(digest.data(), 15), base32::Case::lower);
}

std::set<DeviceKey> device_keys(const ChainState& state) {
  std::set<DeviceKey> keys;
  for (const auto& [key, name] : state.devices) keys.insert(key);
  return keys;
}

bool is_identity_id(std::string_view text) {
  if (text.size() != 27 || !text.starts_with("qd:")) return false;
  for (char c : text.substr(3))
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  return true;
}

std::string id_of(std::string_view bytes) {
  return id_of({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Works on its own copy of the state, so a throw halfway through the ops leaves the caller's state
// as it was. Ops run in order and a later one sees the effect of an earlier one; of two set-home
// ops the last wins. Members outside the tables are refused, not ignored.
ChainState parse_ops(ChainState state, const JsonValue& body) {
  const json::Object* members = body.as_object();
  if (members == nullptr) throw Error::literal("not an object");
  for (const auto& m : *members) {
    if (std::find(std::begin(entry_members), std::end(entry_members), m.first) ==
        std::end(entry_members))
      unexpected_member(m.first);
  }
  for (const JsonValue& op : json::get_array(body, "ops")) {
    const std::string kind = json::get_text(op, "op");
    const auto& kinds = op_kinds();
    const auto it =
        std::find_if(kinds.begin(), kinds.end(), [&](const OpKind& k) { return k.name == kind; });
    if (it == kinds.end()) throw Error::composed(fill("unknown op {}", {quoted(kind)}));
    for (const auto& m : *op.as_object()) {
      if (std::find(it->members.begin(), it->members.end(), m.first) == it->members.end())
        unexpected_member(m.first);
    }
    if (kind == "add-device") {
      // Adding a key that is already present doesn't fail; it replaces the device's name.
      state.devices[read32(op, "key", "key size")] = optional_text(op, "name");
    } else if (kind == "remove-device") {
      const DeviceKey key = read32(op, "key", "key size");
      if (state.devices.erase(key) == 0)
        throw Error::literal("remove-device of a device that isn't current");
    } else if (kind == "set-home") {
      state.home = json::get_text(op, "home");
    } else if (kind == "set-handle") {
      // A missing handle clears the current one, whereas a missing home goes through the stricter
      // get_text(). The genesis check still insists on a handle.
      state.handle = optional_text(op, "handle");
    } else {
      state.recovery = read32(op, "next", "commitment size");
    }
  }
  return state;
}

namespace {

void check_bounds(const ChainState& state, const ChainBounds& bounds) {
  const std::string entry = std::to_string(state.seq);
  if (state.devices.size() > bounds.devices)
    throw Error::composed(
        fill("entry {} of the chain leaves {} devices, more than the {} an "
             "account can have here; refusing the chain",
             {entry, std::to_string(state.devices.size()), std::to_string(bounds.devices)}));
  bool long_text = state.home.size() > bounds.text || state.handle.size() > bounds.text;
  for (const auto& [key, name] : state.devices) long_text = long_text || name.size() > bounds.text;
  if (long_text)
    throw Error::composed(
        fill("entry {} of the chain holds a device name, home or handle "
             "longer than {} bytes; refusing the chain",
             {entry, std::to_string(bounds.text)}));
}

// Null `bounds` means no limits beyond the chain's own rules.
std::vector<ChainStep> replay(const Chain& records, const ChainBounds* bounds) {
  if (records.empty()) throw Error::literal("empty chain");
  // The count is tested before the vector is reserved and before the first signature is verified,
  // so an overlong chain costs almost nothing.
  if (bounds && records.size() > bounds->entries)
    throw Error::composed(
        fill("the chain has {} entries, more than the {} an account can have "
             "here; refusing it",
             {std::to_string(records.size()), std::to_string(bounds->entries)}));
  std::vector<ChainStep> steps;
  steps.reserve(records.size());
  steps.push_back(validate_genesis(records.front()));
  // Checked after each entry and not just at the end, because an oversized state would be copied
  // into every later step.
  if (bounds) check_bounds(steps.back().state, *bounds);
  for (std::size_t i = 1; i < records.size(); ++i) {
    steps.push_back(validate_next(steps.back().state, records[i]));
    if (bounds) check_bounds(steps.back().state, *bounds);
  }
  return steps;
}

}  // namespace

std::vector<ChainStep> validate_chain(const Chain& records) { return replay(records, nullptr); }

std::vector<ChainStep> validate_chain(const Chain& records, const ChainBounds& bounds) {
  return replay(records, &bounds);
}

// back() has an element here, since replay() throws on an empty chain.
ChainState validate_steps(const Chain& records) { return validate_chain(records).back().state; }

// Replays both chains without bounds. A caller that wants limits on a fetched chain validates it
// with them first and passes the steps to the other overload.
ChainMerge merge_chain(const Chain& stored, const Chain& fetched) {
  const auto a = validate_chain(stored);
  const auto b = validate_chain(fetched);
  return merge_chain(stored, a, fetched, b);
}

ChainMerge merge_chain(const Chain& stored, const std::vector<ChainStep>& a, const Chain& fetched,
                       const std::vector<ChainStep>& b) {
  if (a.size() != stored.size() || b.size() != fetched.size())
    defect("merge_chain given steps of other chains");
  // Counts the entries both chains share, so `n` ends as the index of the first difference.
  std::size_t n = 0;
  while (n < stored.size() && n < fetched.size() &&
         signed_::to_text(stored[n]) == signed_::to_text(fetched[n]))
    ++n;
  // A fetched chain that is merely shorter also lands here: with 5 stored entries and the first 3
  // of them fetched, the stored chain stays.
  if (n == fetched.size()) return {ChainMerge::Kind::current, 0};
  if (n == stored.size()) return {ChainMerge::Kind::extends, 0};
  if (n == 0) throw Error::literal("a different identity's chain");

  auto any_recovery_from = [n](const std::vector<ChainStep>& steps) {
    return std::any_of(steps.begin() + static_cast<std::ptrdiff_t>(n), steps.end(),
                       [](const ChainStep& s) { return s.recovery_signed; });
  };
  // Whether some entry from n on came more than the recovery window before `ts`.
  auto any_older_than = [n](const std::vector<ChainStep>& steps, std::uint64_t ts) {
    // The comparison is strict. Against a `ts` of 1,000,000, an entry at 740,800 is exactly 72
    // hours back and still within the window; one at 740,799 is too old.
    return std::any_of(steps.begin() + static_cast<std::ptrdiff_t>(n), steps.end(),
                       [ts](const ChainStep& s) { return s.state.ts + recovery_window < ts; });
  };
  auto refuse_fork = [n]() -> ChainMerge {
    throw Error::composed(fill("the chain forks at entry {} without the recovery key: refusing it",
                               {std::to_string(n)}));
  };

  // A fetched branch that opens with a recovery-signed entry replaces the stored one, unless the
  // stored branch has a recovery-signed entry too or holds an entry from before the window.
  if (b[n].recovery_signed) {
    if (any_recovery_from(a))
      throw Error::literal(
          "the chain forks over a recovery-signed entry: the recovery code may have leaked");
    if (any_older_than(a, b[n].state.ts))
      throw Error::literal("the chain forks over an entry more than 72 hours older than the fork");
    return {ChainMerge::Kind::replaces_from, n};
  }
  if (a[n].recovery_signed) {
    // The mirror of the case above: the stored recovery entry gives way only to an ordinary branch
    // with an entry too old for it to undo. Both cases must change together, or two devices
    // holding opposite branches would settle on different ones.
    if (any_recovery_from(b) || !any_older_than(b, a[n].state.ts)) return refuse_fork();
    return {ChainMerge::Kind::replaces_from, n};
  }
  // Neither branch opens with a recovery-signed entry; one further along doesn't decide the fork.
  return refuse_fork();
}

// Needs at least one step, since `last` would wrap around on an empty vector.
std::size_t fork_point(const std::vector<ChainStep>& steps, std::uint64_t now) {
  const std::size_t last = steps.size() - 1;
  std::size_t a = steps.size();
  // Walks back over the recent entries and leaves `a` at the earliest of them, never the genesis.
  // It stops at a recovery-signed entry, which merge_chain() wouldn't let a new fork replace. The
  // 3,600 seconds shorten the window to 71 hours, leaving an hour before merge_chain() would call
  // an entry too old.
  while (a >= 2 && !steps[a - 1].recovery_signed &&
         steps[a - 1].state.ts + recovery_window > now + 3'600)
    --a;
  if (a == steps.size()) return last;
  for (std::size_t i = a; i <= last; ++i) {
    // With recent entries 1 to 4 and homes A, A, B, B, C from the genesis on, the first change is
    // at 2 and the result is 1.
    if (steps[i].state.home != steps[i - 1].state.home) return i - 1;
  }
  return last;
}

json::Array remove_device_ops(const std::set<DeviceKey>& keys) {
  json::Array ops;
  for (const auto& key : keys) ops.push_back(op::remove_device(key));
  return ops;
}

Digest sha256(std::span<const std::uint8_t> bytes) { return crypto::sha256(bytes); }

Digest sha256(std::string_view bytes) { return crypto::sha256(bytes); }

}  // namespace corvane::identity
