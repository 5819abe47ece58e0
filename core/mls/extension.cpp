// The group extension: its JSON payload, its place in the group context, and the whitelist of
// group-context extensions a group may carry.
#include <set>

#include "core/mls/detail.h"

namespace corvane::mls {

namespace {

// Turns a GroupExtension into JSON text and back, and ties that text to the extension list of a
// group context. Going out, wrap_group_extension serialises the value and pairs it with a
// required-capabilities entry; coming in, extension_of finds the entry by type and hands its bytes
// to parse_group_extension. Both directions have to agree on member names and on which members may
// be missing, because same_group_extension compares serialised text. The whitelist check is
// separate from parsing, so a caller judging a foreign group needs both.
json::JsonValue counter_map(const std::map<std::string, std::uint64_t>& map) {
  json::JsonValue out = json::JsonValue::object();
  for (const auto& [key, value] : map) {
    // The bound is checked while the value is still unsigned, so the cast below can't turn a huge
    // counter negative: 9007199254740991 passes, one more is a defect.
    if (value > static_cast<std::uint64_t>(json::max_int))
      defect("a group extension counter above 2^53 - 1");
    out.set(key, json::JsonValue(static_cast<std::int64_t>(value)));
  }
  return out;
}

// A missing member reads as an empty map, which is what lets the serialiser leave out an empty
// `used`. A member that is present must be an object holding only non-negative integers; one bad
// entry refuses the whole payload.
std::map<std::string, std::uint64_t> read_counter_map(const json::JsonValue& root,
                                                      std::string_view name) {
  std::map<std::string, std::uint64_t> out;
  const json::JsonValue* value = json::get(root, name);
  if (value == nullptr) return out;
  const json::Object* members = value->as_object();
  if (members == nullptr)
    throw Error::composed(fill("quendary_group {} isn't a map", {quoted(name)}));
  for (const auto& [key, v] : *members) {
    const std::int64_t* n = v.as_int();
    if (n == nullptr) throw Error::composed(fill("quendary_group {} is malformed", {quoted(name)}));
    if (*n < 0) throw Error::literal("number too small to fit in target type");
    out[key] = static_cast<std::uint64_t>(*n);
  }
  return out;
}

// Gives null for a type without a name here, and the caller then prints the number instead.
const char* extension_name(std::uint16_t type) {
  switch (type) {
    case ::mls::ext_application_id:
      return "ApplicationId";
    case ::mls::ext_ratchet_tree:
      return "RatchetTree";
    case ::mls::ext_required_capabilities:
      return "RequiredCapabilities";
    case ::mls::ext_external_pub:
      return "ExternalPub";
    case ::mls::ext_external_senders:
      return "ExternalSenders";
    case ::mls::ext_last_resort:
      return "LastResort";
    default:
      return nullptr;
  }
}

}  // namespace

std::string serialize_group_extension(const GroupExtension& ext) {
  json::JsonValue root = json::JsonValue::object();
  root.set("kind", json::JsonValue(ext.kind));
  root.set("hub", json::JsonValue(ext.hub));
  json::Array admins;
  for (const auto& a : ext.admins) admins.emplace_back(a);
  root.set("admins", json::JsonValue(std::move(admins)));
  root.set("since", counter_map(ext.since));
  // Optional members are written only when they hold something, while `since` is written even when
  // empty. Unset and empty `used` therefore give the same text.
  if (ext.replaces) root.set("replaces", json::JsonValue::bytes(*ext.replaces));
  if (!ext.used.empty()) root.set("used", counter_map(ext.used));
  if (ext.approval) root.set("approval", *ext.approval);
  return json::to_text(root);
}

GroupExtension parse_group_extension(std::span<const std::uint8_t> payload) {
  const json::JsonValue root = json::parse(payload);
  const json::Object* members = root.as_object();
  if (members == nullptr) throw Error::literal("quendary_group isn't an object");
  // Must list each name the serialiser can write: a field added there but not here would make this
  // device refuse its own extension.
  static const std::set<std::string> known = {"kind",     "hub",  "admins",  "since",
                                              "replaces", "used", "approval"};
  for (const auto& [name, value] : *members)
    if (!known.count(name))
      throw Error::composed("quendary_group has an unexpected member Text(" + quoted(name) + ")");

  GroupExtension ext;
  const json::JsonValue* admins = json::get(root, "admins");
  if (admins == nullptr || admins->as_array() == nullptr)
    throw Error::composed(fill("missing array field {}", {quoted("admins")}));
  for (const auto& a : *admins->as_array()) {
    const std::string* text = a.as_text();
    if (text == nullptr) throw Error::literal("admins holds a non-identifier");
    ext.admins.push_back(*text);
  }
  if (const json::JsonValue* replaces = json::get(root, "replaces")) {
    auto bytes = json::as_bytes(*replaces);
    // Exactly 32 bytes are accepted; a value that isn't bytes at all gets the same error.
    if (!bytes || bytes->size() != 32) throw Error::literal("replaces isn't a group ID");
    ext.replaces = std::move(*bytes);
  }
  // Pairs each name with the field it fills, so both go through the same check. Any text passes,
  // the empty string included.
  for (auto [name, field] : {std::pair{"kind", &ext.kind}, std::pair{"hub", &ext.hub}}) {
    const json::JsonValue* value = json::get(root, name);
    if (value == nullptr || value->as_text() == nullptr)
      throw Error::composed(fill("missing text field {}", {quoted(name)}));
    *field = *value->as_text();
  }
  ext.since = read_counter_map(root, "since");
  ext.used = read_counter_map(root, "used");
  // Kept as raw JSON without looking inside; its form is not checked here.
  if (const json::JsonValue* approval = json::get(root, "approval")) ext.approval = *approval;
  return ext;
}

// Equality of the serialised text. Counter maps are sorted by key, so insertion order doesn't
// matter there, but the order of admins does: [a, b] and [b, a] count as different.
bool same_group_extension(const GroupExtension& a, const GroupExtension& b) {
  return serialize_group_extension(a) == serialize_group_extension(b);
}

GroupExtension group_extension(MlsContext& ctx, std::span<const std::uint8_t> group_id) {
  return detail::extension_of(detail::load_group(ctx, group_id).extensions());
}

namespace detail {

std::vector<::mls::Extension> wrap_group_extension(const GroupExtension& ext) {
  const std::string payload = serialize_group_extension(ext);
  std::vector<::mls::Extension> list;
  // Requires support for the group extension type and nothing else. check_extension_whitelist
  // compares against this same value, so the two must change together or new groups would be
  // refused.
  list.push_back(::mls::Extension{::mls::ext_required_capabilities,
                                  ::mls::encode_required_capabilities(::mls::RequiredCapabilities{
                                      {group_extension_type}, {}, {}})});
  list.push_back(::mls::Extension{group_extension_type, Bytes(payload.begin(), payload.end())});
  // Insertion fails on a type already seen, so a list with two entries of one type never leaves
  // this function.
  std::set<std::uint16_t> types;
  for (const auto& e : list)
    if (!types.insert(e.type).second)
      throw Error::composed("quendary_group extension: duplicate extension type " +
                            std::to_string(e.type));
  return list;
}

// Throws when the extension is absent, so a returned value was really parsed from the group and is
// not a default.
GroupExtension extension_of(const std::vector<::mls::Extension>& extensions) {
  const ::mls::Extension* ext = ::mls::find_extension(extensions, group_extension_type);
  if (ext == nullptr) throw Error::literal("group has no quendary_group extension");
  return parse_group_extension(ext->data);
}

// Refuses at the first entry that isn't allowed. An empty list passes: that the group extension is
// present is established by extension_of, not here.
void check_extension_whitelist(const std::vector<::mls::Extension>& extensions) {
  for (const auto& e : extensions) {
    if (e.type == group_extension_type) continue;
    if (e.type == ::mls::ext_required_capabilities) {
      try {
        // The type alone isn't enough; the decoded contents must equal what wrap_group_extension
        // writes. A mismatch or a decoding failure falls through to the throw below, which then
        // names RequiredCapabilities.
        if (::mls::decode_required_capabilities(e.data) ==
            ::mls::RequiredCapabilities{{group_extension_type}, {}, {}})
          continue;
      } catch (const std::exception&) {
        // Unreadable contents are refused like any other.
      }
    }
    const char* name = extension_name(e.type);
    throw Error::composed(std::string("an extension Quendary doesn't use: ") +
                          (name ? std::string(name) : "Unknown(" + std::to_string(e.type) + ")"));
  }
}

}  // namespace detail

}  // namespace corvane::mls
