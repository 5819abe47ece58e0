#include "core/client/sync/chats_file.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace corvane::client::sync {

namespace {

using json::Array;
using json::JsonValue;
using json::Object;

// Parses a profile file; text that does not parse reads as nothing at all.
std::optional<JsonValue> parse_tolerant(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// ---- Reading: every helper takes the member's value (nullptr when missing) and falls back to
// the default when it is of the wrong kind.

std::optional<std::uint64_t> uint_of(const JsonValue* v) {
  const std::int64_t* i = v ? v->as_int() : nullptr;
  if (i == nullptr || *i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*i);
}

std::uint64_t uint_or_zero(const JsonValue* v) { return uint_of(v).value_or(0); }

std::optional<std::string> text_of(const JsonValue* v) {
  const std::string* s = v ? v->as_text() : nullptr;
  if (s == nullptr) return std::nullopt;
  return *s;
}

std::string text_or_empty(const JsonValue* v) { return text_of(v).value_or(std::string()); }

std::optional<bool> bool_of(const JsonValue* v) {
  const bool* b = v ? v->as_bool() : nullptr;
  if (b == nullptr) return std::nullopt;
  return *b;
}

bool bool_or_false(const JsonValue* v) { return bool_of(v).value_or(false); }

std::optional<Bytes> bytes_of(const JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  return json::as_bytes(*v);
}

// The text elements of an array as a set; anything else in it, or a non-array, is ignored.
std::set<std::string> text_set(const JsonValue* v) {
  std::set<std::string> out;
  const Array* a = v ? v->as_array() : nullptr;
  if (a == nullptr) return out;
  for (const JsonValue& e : *a) {
    if (const std::string* s = e.as_text()) out.insert(*s);
  }
  return out;
}

std::vector<JsonValue> values_of(const JsonValue* v) {
  const Array* a = v ? v->as_array() : nullptr;
  if (a == nullptr) return {};
  return *a;
}

// A stored message, or none when the element has no text body (or isn't an object at all):
// without its body there is nothing worth keeping.
std::optional<Message> read_message(const JsonValue& v) {
  const JsonValue* body = json::get(v, "body");
  if (body == nullptr || body->as_text() == nullptr) return std::nullopt;
  auto at = [&](std::string_view key) { return json::get(v, key); };

  Message m;
  m.id = text_or_empty(at("id"));
  m.from = text_or_empty(at("from"));
  m.out = bool_or_false(at("out"));
  m.body = *body->as_text();
  m.ts = uint_or_zero(at("ts"));
  m.system = bool_or_false(at("system"));
  m.edited = bool_or_false(at("edited"));
  m.deleted = bool_or_false(at("deleted"));
  m.ask_receipt = bool_or_false(at("ask_receipt"));
  m.unsupported = bool_or_false(at("unsupported"));
  m.reply = text_or_empty(at("reply"));
  m.add_who = text_or_empty(at("add_who"));
  m.add_state = text_or_empty(at("add_state"));
  if (const JsonValue* r = at("reactions"); r != nullptr && r->as_object() != nullptr) {
    for (const auto& [emoji, who] : *r->as_object()) {
      if (who.as_array() != nullptr) m.reactions[emoji] = text_set(&who);
    }
  }
  m.read_by = text_set(at("read_by"));
  m.files = values_of(at("files"));
  m.previews = values_of(at("previews"));
  m.delivery = text_or_empty(at("delivery"));
  m.blob = bytes_of(at("blob")).value_or(Bytes());
  return m;
}

// Elements that are not [epoch, 32-byte hash, ...] are dropped.
std::vector<AppliedCommit> read_applied(const JsonValue* v) {
  std::vector<AppliedCommit> out;
  const Array* a = v ? v->as_array() : nullptr;
  if (a == nullptr) return out;
  for (const JsonValue& e : *a) {
    const Array* pair = e.as_array();
    if (pair == nullptr || pair->size() < 2) continue;
    const std::optional<std::uint64_t> epoch = uint_of(&(*pair)[0]);
    std::optional<Bytes> hash = json::as_bytes((*pair)[1]);
    if (!epoch || !hash || hash->size() != 32) continue;
    out.push_back({*epoch, std::move(*hash)});
  }
  return out;
}

// A value that isn't an object still names a chat; it reads as a direct chat with nothing set.
Chat read_chat(const JsonValue& v) {
  Chat c;
  if (v.as_object() == nullptr) return c;
  auto at = [&](std::string_view key) { return json::get(v, key); };

  const std::optional<std::string> kind = text_of(at("kind"));
  c.kind = kind == "group" ? ChatKind::group : ChatKind::direct;
  c.group = bytes_of(at("group"));
  c.peer = text_of(at("peer"));
  c.name = text_or_empty(at("name"));
  c.topic = text_or_empty(at("topic"));
  std::optional<std::string> mime = text_of(at("picture_mime"));
  std::optional<Bytes> picture = bytes_of(at("picture"));
  if (mime && picture) c.picture = GroupPicture{std::move(*mime), std::move(*picture)};
  c.left = bool_or_false(at("left"));
  c.leaving = bool_or_false(at("leaving"));
  c.frozen = text_or_empty(at("frozen"));
  c.fail_since = uint_or_zero(at("fail_since"));
  c.undecided_since = uint_or_zero(at("undecided_since"));
  if (const JsonValue* a = at("approvals"); a != nullptr && a->as_object() != nullptr) {
    for (const auto& [id, approval] : *a->as_object()) c.approvals[id] = approval;
  }
  c.applied = read_applied(at("applied"));
  if (const JsonValue* u = at("unsent"); u != nullptr && u->as_object() != nullptr) c.unsent = *u;
  if (std::optional<std::string> key = text_of(at("successor"))) {
    c.successor = Successor{std::move(*key), text_or_empty(at("successor_by"))};
  }
  c.ask_receipts = bool_or_false(at("ask_receipts"));
  c.send_receipts = bool_of(at("send_receipts"));
  c.receipted = text_or_empty(at("receipted"));
  if (const JsonValue* ms = at("messages"); ms != nullptr && ms->as_array() != nullptr) {
    for (const JsonValue& e : *ms->as_array()) {
      if (std::optional<Message> m = read_message(e)) c.messages.push_back(std::move(*m));
    }
  }
  // A missing or broken count means everything was seen: better than a chat full of old
  // messages suddenly showing as unread.
  const std::uint64_t count = c.messages.size();
  c.seen = std::min(count, uint_of(at("seen")).value_or(count));
  return c;
}

// ---- Writing.

// The JSON writer takes signed 64-bit integers, so a large unsigned value would wrap before it
// could object; every stored number passes here first.
JsonValue checked_uint(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(json::max_int)) defect("integer outside I-JSON range");
  return JsonValue(static_cast<std::int64_t>(v));
}

JsonValue write_message(const Message& m) {
  Object o;
  o.emplace_back("id", m.id);
  o.emplace_back("from", m.from);
  o.emplace_back("out", m.out);
  o.emplace_back("body", m.body);
  o.emplace_back("ts", checked_uint(m.ts));
  if (m.system) o.emplace_back("system", true);
  if (m.edited) o.emplace_back("edited", true);
  if (m.deleted) o.emplace_back("deleted", true);
  if (m.ask_receipt) o.emplace_back("ask_receipt", true);
  if (m.unsupported) o.emplace_back("unsupported", true);
  if (!m.reply.empty()) o.emplace_back("reply", m.reply);
  if (!m.add_who.empty()) {
    o.emplace_back("add_who", m.add_who);
    o.emplace_back("add_state", m.add_state);
  }
  if (!m.reactions.empty()) {
    Object reactions;
    for (const auto& [emoji, who] : m.reactions)
      reactions.emplace_back(emoji, json::text_set_values(who));
    o.emplace_back("reactions", std::move(reactions));
  }
  if (!m.read_by.empty()) o.emplace_back("read_by", json::text_set_values(m.read_by));
  if (!m.files.empty()) o.emplace_back("files", Array(m.files));
  if (!m.previews.empty()) o.emplace_back("previews", Array(m.previews));
  if (!m.delivery.empty()) {
    o.emplace_back("delivery", m.delivery);
    o.emplace_back("blob", JsonValue::bytes(m.blob));
  }
  return JsonValue(std::move(o));
}

JsonValue write_chat(const Chat& c) {
  Object o;
  o.emplace_back("kind", c.kind == ChatKind::group ? "group" : "direct");
  if (c.group) o.emplace_back("group", JsonValue::bytes(*c.group));
  if (c.peer) o.emplace_back("peer", *c.peer);
  if (!c.name.empty()) o.emplace_back("name", c.name);
  if (!c.topic.empty()) o.emplace_back("topic", c.topic);
  if (c.picture) {
    o.emplace_back("picture_mime", c.picture->mime);
    o.emplace_back("picture", JsonValue::bytes(c.picture->data));
  }
  if (c.left) o.emplace_back("left", true);
  if (c.leaving) o.emplace_back("leaving", true);
  if (!c.frozen.empty()) o.emplace_back("frozen", c.frozen);
  if (c.fail_since != 0) o.emplace_back("fail_since", checked_uint(c.fail_since));
  if (c.undecided_since != 0) o.emplace_back("undecided_since", checked_uint(c.undecided_since));
  if (!c.approvals.empty()) {
    Object approvals;
    for (const auto& [id, approval] : c.approvals) approvals.emplace_back(id, approval);
    o.emplace_back("approvals", std::move(approvals));
  }
  if (!c.applied.empty()) {
    Array applied;
    for (const AppliedCommit& a : c.applied)
      applied.emplace_back(Array{checked_uint(a.epoch), JsonValue::bytes(a.hash)});
    o.emplace_back("applied", std::move(applied));
  }
  if (c.unsent) o.emplace_back("unsent", *c.unsent);
  if (c.successor) {
    o.emplace_back("successor", c.successor->key);
    o.emplace_back("successor_by", c.successor->by);
  }
  if (c.ask_receipts) o.emplace_back("ask_receipts", true);
  if (c.send_receipts) o.emplace_back("send_receipts", *c.send_receipts);
  if (!c.receipted.empty()) o.emplace_back("receipted", c.receipted);
  o.emplace_back("seen", checked_uint(std::min<std::uint64_t>(c.messages.size(), c.seen)));
  Array messages;
  messages.reserve(c.messages.size());
  for (const Message& m : c.messages) messages.push_back(write_message(m));
  o.emplace_back("messages", std::move(messages));
  return JsonValue(std::move(o));
}

Chat direct_chat(std::string peer) {
  Chat c;
  c.kind = ChatKind::direct;
  c.peer = std::move(peer);
  return c;
}

// One legacy line: [out, body, ts] or [out, body, ts, system].
std::optional<Message> read_history_line(const JsonValue& line, std::string_view own_id,
                                         std::string_view contact) {
  const Array* items = line.as_array();
  if (items == nullptr || items->size() < 3) return std::nullopt;
  const bool* out = (*items)[0].as_bool();
  const std::string* body = (*items)[1].as_text();
  const std::int64_t* ts = (*items)[2].as_int();
  if (out == nullptr || body == nullptr || ts == nullptr) return std::nullopt;

  Message m;
  m.body = *body;
  m.ts = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *ts));
  const bool* system = items->size() == 4 ? (*items)[3].as_bool() : nullptr;
  if (system != nullptr && *system) {
    m.system = true;
  } else {
    m.out = *out;
    m.from = std::string(*out ? own_id : contact);
  }
  return m;
}

}  // namespace

ChatMap read_chats(std::string_view text) {
  ChatMap chats;
  const std::optional<JsonValue> doc = parse_tolerant(text);
  const Object* members = doc ? doc->as_object() : nullptr;
  if (members == nullptr) return chats;
  for (const auto& [key, value] : *members) chats[key] = read_chat(value);
  return chats;
}

std::string write_chats(const ChatMap& chats) {
  Object doc;
  doc.reserve(chats.size());
  for (const auto& [key, chat] : chats) doc.emplace_back(key, write_chat(chat));
  return json::to_text(JsonValue(std::move(doc)));
}

ChatMap read_history_file(std::string_view own_id, const std::map<std::string, Bytes>& group_ids,
                          std::string_view text) {
  ChatMap chats;
  for (const auto& [contact, group] : group_ids) {
    Chat c = direct_chat(contact);
    c.group = group;
    chats["d:" + contact] = std::move(c);
  }

  const std::optional<JsonValue> doc = parse_tolerant(text);
  const Object* members = doc ? doc->as_object() : nullptr;
  if (members == nullptr) return chats;
  for (const auto& [contact, lines] : *members) {
    const Array* items = lines.as_array();
    if (items == nullptr) continue;
    auto [it, made] = chats.try_emplace("d:" + contact);
    if (made) it->second = direct_chat(contact);
    for (const JsonValue& line : *items) {
      if (std::optional<Message> m = read_history_line(line, own_id, contact))
        it->second.messages.push_back(std::move(*m));
    }
  }
  return chats;
}

std::map<std::string, std::vector<signed_::SignedRecord>> read_chains(std::string_view text) {
  std::map<std::string, std::vector<signed_::SignedRecord>> chains;
  const std::optional<JsonValue> doc = parse_tolerant(text);
  const Object* members = doc ? doc->as_object() : nullptr;
  if (members == nullptr) return chains;
  for (const auto& [id, entries] : *members) {
    const Array* items = entries.as_array();
    if (items == nullptr) continue;
    // A chain with a hole in it can't be validated, so one unreadable entry drops the
    // account's whole list rather than leaving part of it.
    std::vector<signed_::SignedRecord> chain;
    chain.reserve(items->size());
    bool whole = true;
    for (const JsonValue& e : *items) {
      const std::string* entry = e.as_text();
      if (entry == nullptr) {
        whole = false;
        break;
      }
      try {
        chain.push_back(signed_::parse_text(*entry));
      } catch (const Error&) {
        whole = false;
        break;
      }
    }
    if (whole) chains[id] = std::move(chain);
  }
  return chains;
}

std::string write_chains(const std::map<std::string, std::vector<signed_::SignedRecord>>& chains) {
  Object doc;
  doc.reserve(chains.size());
  for (const auto& [id, chain] : chains) {
    Array entries;
    entries.reserve(chain.size());
    for (const signed_::SignedRecord& r : chain) entries.emplace_back(signed_::to_text(r));
    doc.emplace_back(id, std::move(entries));
  }
  return json::to_text(JsonValue(std::move(doc)));
}

}  // namespace corvane::client::sync
