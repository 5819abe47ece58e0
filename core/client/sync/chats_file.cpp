/*
 * Turns chats, messages and chains of signed records into canonical JSON text and back. The
 * whole-document writers build one text per member and join them, while the piece functions give
 * the same members, chat records and messages singly, so a caller can keep finished texts and put
 * a document together itself. Reading is lenient: a broken member falls back to a default, a
 * broken element is dropped, and a document that doesn't parse yields no entries. Writing leaves
 * out many members that hold their default, which the readers fill in again. An older history
 * layout can be read too, but not written.
 */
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
  // Because the failure is swallowed here, the readers below return the same result for a broken
  // document as for an empty one. A caller that has to tell the two apart must parse the text
  // itself.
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
  // The sign is checked before the cast, since -1 would otherwise turn into 18446744073709551615
  // and pass as a huge time or count.
  if (i == nullptr || *i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*i);
}

std::uint64_t uint_or_zero(const JsonValue* v) { return uint_of(v).value_or(0); }

// Keeps a missing member apart from an empty text, which matters for `peer` and `successor`: there
// a stored "" is still a value.
std::optional<std::string> text_of(const JsonValue* v) {
  const std::string* s = v ? v->as_text() : nullptr;
  if (s == nullptr) return std::nullopt;
  return *s;
}

std::string text_or_empty(const JsonValue* v) { return text_of(v).value_or(std::string()); }

std::optional<bool> bool_of(const JsonValue* v) {
  // Three outcomes: true, false and not set. `send_receipts` needs the third one, so it is read
  // through this and not through `bool_or_false`.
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

// Copies the elements without looking inside them, so members of a file or preview that this code
// knows nothing about survive being read and written again.
std::vector<JsonValue> values_of(const JsonValue* v) {
  const Array* a = v ? v->as_array() : nullptr;
  if (a == nullptr) return {};
  return *a;
}

// A stored message, or none when the element has no text body (or isn't an object at all):
// without its body there is nothing worth keeping.
std::optional<Message> read_message(const JsonValue& v) {
  // The body alone decides whether the message is kept. An empty text counts as a body, so a
  // message with body "" is kept.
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
      // An emoji whose value is no array is skipped, while one with an empty array stays as an
      // entry with an empty set and is written back as [].
      if (who.as_array() != nullptr) m.reactions[emoji] = text_set(&who);
    }
  }
  m.read_by = text_set(at("read_by"));
  m.files = values_of(at("files"));
  m.previews = values_of(at("previews"));
  m.delivery = text_or_empty(at("delivery"));
  m.blob = bytes_of(at("blob")).value_or(Bytes());
  // Only an own message can be on its way out; anything else that says so reads as sent.
  if (const std::string send = text_or_empty(at("send")); m.out && !m.system) {
    if (send == "sending") m.send_state = SendState::sending;
    if (send == "not-sent") {
      m.send_state = SendState::not_sent;
      m.send_error = text_or_empty(at("send_error"));
    }
  }
  return m;
}

// Elements that are not [epoch, 32-byte hash, ...] are dropped.
std::vector<AppliedCommit> read_applied(const JsonValue* v) {
  std::vector<AppliedCommit> out;
  const Array* a = v ? v->as_array() : nullptr;
  if (a == nullptr) return out;
  for (const JsonValue& e : *a) {
    const Array* pair = e.as_array();
    // More than two elements are accepted and the extra ones ignored, and they are not written
    // back.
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

  c.kind = read_chat_kind(at("kind"));
  c.group = bytes_of(at("group"));
  c.peer = text_of(at("peer"));
  c.name = text_or_empty(at("name"));
  c.topic = text_or_empty(at("topic"));
  std::optional<std::string> mime = text_of(at("picture_mime"));
  std::optional<Bytes> picture = bytes_of(at("picture"));
  // A picture needs both its type and its data; one without the other reads as no picture. Records
  // from `write_chat_record` hold neither member, so a chat read from one has no picture until the
  // caller puts it back.
  if (mime && picture) c.picture = GroupPicture{std::move(*mime), std::move(*picture)};
  c.left = bool_or_false(at("left"));
  c.leaving = bool_or_false(at("leaving"));
  c.frozen = text_or_empty(at("frozen"));
  c.fail_since = uint_or_zero(at("fail_since"));
  c.undecided_since = uint_or_zero(at("undecided_since"));
  if (const JsonValue* a = at("approvals"); a != nullptr && a->as_object() != nullptr) {
    // Approvals are kept as raw JSON values, not checked here, and `write_chat` puts them out
    // again as they are.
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
      // An unreadable element is dropped and the ones after it move up, so a message's position
      // can differ from its position in the stored array.
      if (std::optional<Message> m = read_message(e)) c.messages.push_back(std::move(*m));
    }
  }
  // A missing or broken count means everything was seen: better than a chat full of old
  // messages suddenly showing as unread.
  const std::uint64_t count = c.messages.size();
  // The count is of messages kept, not of array elements. With 10 kept, a stored 4 stays 4, while
  // 12 or a missing value gives 10. A record that carries only part of a chat's messages is
  // therefore capped at that part.
  c.seen = std::min(count, uint_of(at("seen")).value_or(count));
  return c;
}

// ---- Writing: straight from the records to canonical text. Members go out in the writer's
// sorted order (the names below are listed that way), so the text is exactly what the
// canonical writer gives for the same value, without building that value first.

class MemberWriter {
 public:
  // Writes one object into a string owned by the caller. The opening brace goes out here and the
  // closing one only in `end`. A nested writer appends to the same string, so it must be ended
  // before the outer one starts its next member.
  explicit MemberWriter(std::string& out) : out_(out) { out_ += '{'; }
  // Doesn't close the object: a path that leaves without calling `end` leaves the text without its
  // closing brace.
  ~MemberWriter() = default;

  // Starts the member `name`; the caller writes its value next.
  std::string& name(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    json::write_string(name, out_);
    out_ += ':';
    return out_;
  }
  // The key comes out before the value although it stands second, because `name(key)` is evaluated
  // as an argument before `write_string` runs. The helpers below rely on the same order.
  void text(std::string_view key, std::string_view value) { json::write_string(value, name(key)); }
  void boolean(std::string_view key, bool value) { name(key) += value ? "true" : "false"; }
  void number(std::string_view key, std::uint64_t value) { json::write_uint(value, name(key)); }
  void bytes(std::string_view key, std::span<const std::uint8_t> value) {
    json::write_bytes(value, name(key));
  }
  void value(std::string_view key, const JsonValue& value) { json::write(value, name(key)); }
  void end() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// The entries of a map with text keys, in the canonical order of their names: the map's own
// byte order, unless a name holds characters whose UTF-16 order differs from it.
template <class Map>
std::vector<typename Map::const_iterator> canonical_order(const Map& map) {
  // Holds iterators instead of copies, so the map must not lose entries while the result is in
  // use.
  std::vector<typename Map::const_iterator> order;
  order.reserve(map.size());
  for (auto it = map.begin(); it != map.end(); ++it) order.push_back(it);
  // The orders differ for characters beyond U+FFFF. U+1F600 starts with byte F0 and U+FF5E with
  // EF, so by bytes the emoji comes last; in UTF-16 it starts with D83D, below FF5E, and comes
  // first.
  const auto less = [](auto a, auto b) { return json::member_less(a->first, b->first); };
  if (!std::is_sorted(order.begin(), order.end(), less))
    std::stable_sort(order.begin(), order.end(), less);
  return order;
}

// Array elements have no canonical order of their own, so they go out in the set's byte order.
// Equal sets thus give equal text, whatever order their elements were added in.
void write_text_set(const std::set<std::string>& texts, std::string& out) {
  out += '[';
  bool first = true;
  for (const std::string& t : texts) {
    if (!first) out += ',';
    first = false;
    json::write_string(t, out);
  }
  out += ']';
}

void write_values(const std::vector<JsonValue>& values, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    json::write(values[i], out);
  }
  out += ']';
}

void write_message(const Message& m, std::string& out) {
  // Nothing sorts these members, so a new one must be inserted at its sorted place by hand. One
  // written only under a condition must be left out exactly when the reader's fallback gives the
  // same value.
  MemberWriter o(out);
  if (!m.add_who.empty()) {
    o.text("add_state", m.add_state);
    o.text("add_who", m.add_who);
  }
  if (m.ask_receipt) o.boolean("ask_receipt", true);
  // The blob depends on `delivery`, not on its own size: with a delivery set even an empty blob is
  // written, and without one the blob is left out.
  if (!m.delivery.empty()) o.bytes("blob", m.blob);
  // Written even when empty, because `read_message` drops a message that has no text body.
  o.text("body", m.body);
  if (m.deleted) o.boolean("deleted", true);
  if (!m.delivery.empty()) o.text("delivery", m.delivery);
  if (m.edited) o.boolean("edited", true);
  if (!m.files.empty()) write_values(m.files, o.name("files"));
  o.text("from", m.from);
  o.text("id", m.id);
  o.boolean("out", m.out);
  if (!m.previews.empty()) write_values(m.previews, o.name("previews"));
  if (!m.reactions.empty()) {
    MemberWriter reactions(o.name("reactions"));
    for (const auto& it : canonical_order(m.reactions))
      write_text_set(it->second, reactions.name(it->first));
    reactions.end();
  }
  if (!m.read_by.empty()) write_text_set(m.read_by, o.name("read_by"));
  if (!m.reply.empty()) o.text("reply", m.reply);
  // A message in neither of these two states gets no `send` member, and the reader then leaves the
  // state at its default.
  if (m.send_state == SendState::sending) o.text("send", "sending");
  if (m.send_state == SendState::not_sent) {
    o.text("send", "not-sent");
    o.text("send_error", m.send_error);
  }
  if (m.system) o.boolean("system", true);
  o.number("ts", m.ts);
  if (m.unsupported) o.boolean("unsupported", true);
  o.end();
}

// The chat record; `messages` writes the array of the `messages` member, and the picture goes
// in only when `with_picture`.
template <class Messages>
void write_chat(const Chat& c, std::string& out, const Messages& messages, bool with_picture) {
  MemberWriter o(out);
  if (!c.applied.empty()) {
    std::string& a = o.name("applied");
    a += '[';
    for (std::size_t i = 0; i < c.applied.size(); ++i) {
      if (i > 0) a += ',';
      a += '[';
      // Each commit becomes [epoch, hash], the pair that `read_applied` expects.
      json::write_uint(c.applied[i].epoch, a);
      a += ',';
      json::write_bytes(c.applied[i].hash, a);
      a += ']';
    }
    a += ']';
  }
  if (!c.approvals.empty()) {
    MemberWriter approvals(o.name("approvals"));
    for (const auto& it : canonical_order(c.approvals))
      json::write(it->second, approvals.name(it->first));
    approvals.end();
  }
  if (c.ask_receipts) o.boolean("ask_receipts", true);
  if (c.fail_since != 0) o.number("fail_since", c.fail_since);
  if (!c.frozen.empty()) o.text("frozen", c.frozen);
  if (c.group) o.bytes("group", *c.group);
  o.text("kind", c.kind == ChatKind::group ? "group" : "direct");
  if (c.leaving) o.boolean("leaving", true);
  if (c.left) o.boolean("left", true);
  // The callback must append exactly one complete array, since the member's name and colon are
  // already out and the next member follows directly.
  messages(o.name("messages"));
  if (!c.name.empty()) o.text("name", c.name);
  if (c.peer) o.text("peer", *c.peer);
  if (c.picture && with_picture) {
    o.bytes("picture", c.picture->data);
    o.text("picture_mime", c.picture->mime);
  }
  if (!c.receipted.empty()) o.text("receipted", c.receipted);
  // Capped by the messages in the chat, not by those the callback writes. With 500 in the chat,
  // 480 seen and 100 texts passed to `write_chat_record`, 480 is stored, but `read_chat` cuts it
  // to 100. Whoever adds the older messages must take the count from the stored value again.
  o.number("seen", std::min<std::uint64_t>(c.messages.size(), c.seen));
  // Written for false as well as true, unlike the plain flags, so that an explicit false doesn't
  // come back as not set.
  if (c.send_receipts) o.boolean("send_receipts", *c.send_receipts);
  if (c.successor) {
    o.text("successor", c.successor->key);
    o.text("successor_by", c.successor->by);
  }
  if (!c.topic.empty()) o.text("topic", c.topic);
  if (c.undecided_since != 0) o.number("undecided_since", c.undecided_since);
  if (c.unsent) o.value("unsent", *c.unsent);
  o.end();
}

// The members of a document, each already written as `"name":value`, joined into one object.
std::string join_members(const std::vector<std::string>& members) {
  // Two braces plus a comma per member, one more than needed. Members of 5 and 7 bytes reserve 16
  // and fill 15, so the text is built without reallocating.
  std::size_t size = 2;
  for (const std::string& m : members) size += m.size() + 1;
  std::string out;
  out.reserve(size);
  out += '{';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    out += members[i];
  }
  out += '}';
  return out;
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
  // A negative time becomes 0 instead of wrapping round to a huge unsigned value.
  m.ts = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *ts));
  // The fourth element counts only in a line of exactly four. A longer line, or a fourth element
  // that is no boolean, reads as an ordinary message.
  const bool* system = items->size() == 4 ? (*items)[3].as_bool() : nullptr;
  if (system != nullptr && *system) {
    m.system = true;
  } else {
    // Only ordinary lines get a direction and a sender. The line names no sender, so it follows
    // from `out`: the own id for true, the contact for false.
    m.out = *out;
    m.from = std::string(*out ? own_id : contact);
  }
  return m;
}

}  // namespace

ChatKind read_chat_kind(const JsonValue* kind) {
  // A missing or non-text kind gives an empty optional, which never equals "group", so anything
  // but that exact text reads as direct.
  return text_of(kind) == "group" ? ChatKind::group : ChatKind::direct;
}

ChatMap read_chats(std::string_view text) {
  ChatMap chats;
  const std::optional<JsonValue> doc = parse_tolerant(text);
  const Object* members = doc ? doc->as_object() : nullptr;
  if (members == nullptr) return chats;
  for (const auto& [key, value] : *members) chats[key] = read_chat(value);
  return chats;
}

// Writes `"key":{...}` without outer braces, picture included, as a piece for `join_members` or
// `member_pieces`.
void write_chat_member(const ChatKey& key, const Chat& chat, std::string& out) {
  json::write_string(key, out);
  out += ':';
  write_chat(
      chat, out,
      [&](std::string& ms) {
        ms += '[';
        for (std::size_t i = 0; i < chat.messages.size(); ++i) {
          if (i > 0) ms += ',';
          write_message(chat.messages[i], ms);
        }
        ms += ']';
      },
      true);
}

Chat read_chat_record(const JsonValue& value) { return read_chat(value); }

std::optional<Message> read_message_record(const JsonValue& value) { return read_message(value); }

void write_message_record(const Message& message, std::string& out) { write_message(message, out); }

// The message texts go in unchecked and in the order given, so each must be one complete JSON
// value, such as `write_message_record` produces. The picture is left out and has to be stored by
// the caller.
void write_chat_record(const Chat& chat, std::span<const std::string> message_texts,
                       std::string& out) {
  write_chat(
      chat, out,
      [&](std::string& ms) {
        ms += '[';
        for (std::size_t i = 0; i < message_texts.size(); ++i) {
          if (i > 0) ms += ',';
          ms += message_texts[i];
        }
        ms += ']';
      },
      false);
}

// Gives the text of `join_members` as a list of views, without copying the members. The strings
// must outlive the views and stay unchanged, and must already be in canonical order, as nothing is
// sorted here.
std::vector<std::string_view> member_pieces(const std::vector<const std::string*>& members) {
  std::vector<std::string_view> pieces;
  // Three members need 3 views, 2 commas and 2 braces, so 7. With no members there are still two
  // braces, and the vector simply grows.
  pieces.reserve(2 * members.size() + 1);
  pieces.emplace_back("{");
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) pieces.emplace_back(",");
    pieces.emplace_back(*members[i]);
  }
  pieces.emplace_back("}");
  return pieces;
}

std::string write_chats(const ChatMap& chats) {
  std::vector<std::string> members;
  members.reserve(chats.size());
  for (const auto& it : canonical_order(chats.view())) {
    members.emplace_back();
    write_chat_member(it->first, it->second, members.back());
  }
  return join_members(members);
}

ChatMap read_history_file(std::string_view own_id, const std::map<std::string, Bytes>& group_ids,
                          std::string_view text) {
  ChatMap chats;
  // Every contact with a group id gets a chat first, so it exists with its group even when the
  // history has no lines for it or doesn't parse.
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
    // Keeps the chat made from the group ids if there is one, so its group isn't lost. Only a
    // contact without a group id gets a new direct chat, even when its list of lines is empty.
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
        // `parse_text` reports a bad entry by throwing `Error`, which ends this account's chain
        // but not the loop over the others.
        chain.push_back(signed_::parse_text(*entry));
      } catch (const Error&) {
        whole = false;
        break;
      }
    }
    // A dropped account has no entry at all, while a stored empty list gives an entry with an
    // empty chain.
    if (whole) chains[id] = std::move(chain);
  }
  return chains;
}

void write_chain_member(const std::string& id, const std::vector<signed_::SignedRecord>& chain,
                        std::string& out) {
  json::write_string(id, out);
  out += ":[";
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i > 0) out += ',';
    // Each record is stored as a JSON string holding its text form, not as a nested object, since
    // `read_chains` accepts only text elements. The chain's order is kept.
    json::write_string(signed_::to_text(chain[i]), out);
  }
  out += ']';
}

std::string write_chains(const std::map<std::string, std::vector<signed_::SignedRecord>>& chains) {
  std::vector<std::string> members;
  members.reserve(chains.size());
  // Accounts are put into canonical order here, because `join_members` joins its pieces as they
  // come.
  for (const auto& it : canonical_order(chains)) {
    members.emplace_back();
    write_chain_member(it->first, it->second, members.back());
  }
  return join_members(members);
}

}  // namespace corvane::client::sync
