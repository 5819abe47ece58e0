/*
 * Checks what log_message keeps for each chat, and the text forms that logged records take in an
 * export or a backup. The fixture holds one group chat and one direct chat, and records are made
 * up with a fixed signature since the log doesn't verify them. A record passes by its kind, then
 * by not repeating a recent line of the same chat. While backup is on, a logged record is also
 * queued as a message line, whose chat value follows the rules that the find_chat test covers.
 */
#include "core/client/history/history.h"

#include <gtest/gtest.h>

#include "crypto/random.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace corvane::client::history {
namespace {

using json::JsonValue;
using test::repeat;

// An "app-message" record over a body text as it would arrive; the log never checks the
// signature, so a fixed one does.
signed_::SignedRecord record_of(std::string body) {
  signed_::SignedRecord r;
  r.t = "app-message";
  r.b = std::move(body);
  r.s = Bytes(64, 0x01);
  // The key is optional, so it needs a value before fill can write to it.
  r.k = signed_::PublicKey{};
  r.k->fill(0x02);
  return r;
}

// The group is any JSON value and not just bytes, so a test can give it as text or as something
// unreadable.
JsonValue body_of(const JsonValue& content, const std::optional<JsonValue>& group) {
  JsonValue body = JsonValue::object();
  body.set("c", content);
  if (group) body.set("group", *group);
  body.set("id", "qd:aaaaaaaaaaaaaaaaaaaaaaaa");
  body.set("ts", 1700000000);
  return body;
}

// The random ID makes each content different, which matters because the log drops recent repeats.
JsonValue text_content() {
  JsonValue c = JsonValue::object();
  c.set("t", "text");
  c.set("id", JsonValue::bytes(crypto::random_bytes(16)));
  c.set("ts", 1700000000);
  c.set("body", "hi");
  return c;
}

// Members are built in the order they are declared, so `group` and `peer` must stay above the keys
// made from them, and `dir` above the client.
class History : public ::testing::Test {
 protected:
  History() {
    Chat group_chat;
    group_chat.kind = ChatKind::group;
    group_chat.group = group;
    client.chats[group_key] = group_chat;
    Chat direct;
    direct.peer = peer;
    client.chats[direct_key] = direct;
  }

  // A record of fresh text content in the group chat's group, so that no two are equal.
  signed_::SignedRecord fresh() {
    return record_of(json::to_text(body_of(text_content(), JsonValue::bytes(group))));
  }

  test::TempDir dir;
  Client client = test::offline_client(dir.path());
  Bytes group = crypto::random_bytes(32);
  std::string group_key = "g:" + json::base64url(group);
  std::string peer = test::fresh_identity_id();
  std::string direct_key = "d:" + peer;
};

TEST_F(History, OnlyKindsWorthKeepingAreLogged) {
  auto with_kind = [](JsonValue kind) {
    JsonValue c = JsonValue::object();
    c.set("t", std::move(kind));
    c.set("ts", 1);
    return json::to_text(body_of(c, std::nullopt));
  };
  // What isn't kept is a short list of exact names: "Typing" in other letters, a number as the
  // kind and no kind at all are logged. The body does have to parse, though. "[1,2]" is kept as
  // valid JSON, while a text that lacks its closing brace is dropped.
  struct Case {
    std::string name, body;
    bool logged;
  } cases[] = {
      {"text", with_kind("text"), true},
      {"file", with_kind("file"), true},
      {"edit", with_kind("edit"), true},
      {"react", with_kind("react"), true},
      {"delete", with_kind("delete"), true},
      {"group-meta", with_kind("group-meta"), true},
      {"add-request", with_kind("add-request"), true},
      {"add-answer", with_kind("add-answer"), true},
      {"a kind nobody knows", with_kind("poll"), true},
      {"typing", with_kind("typing"), false},
      {"receipt", with_kind("receipt"), false},
      {"call", with_kind("call"), false},
      {"verify-commit", with_kind("verify-commit"), false},
      {"verify-reveal", with_kind("verify-reveal"), false},
      {"a kind in other letters", with_kind("Typing"), true},
      {"a kind that isn't text", with_kind(7), true},
      {"content without a kind", R"({"c":{"ts":1},"id":"x"})", true},
      {"content that isn't an object", R"({"c":"typing"})", true},
      {"no content at all", R"({"id":"x"})", true},
      {"a body that isn't an object", "[1,2]", true},
      {"a body that isn't JSON", R"({"c":{"t":"text"})", false},
      {"an empty body", "", false},
  };
  for (const auto& c : cases) {
    // All cases use the direct chat, so a list left by the last case would hide whether this one
    // made its own.
    client.log.clear();
    const signed_::SignedRecord r = record_of(c.body);
    log_message(client, direct_key, r);
    if (c.logged) {
      EXPECT_EQ(client.log[direct_key], std::vector<std::string>{signed_::to_text(r)}) << c.name;
    } else {
      // Asks with contains, because operator[] would make the very list that mustn't be there.
      EXPECT_FALSE(client.log.contains(direct_key)) << c.name << ": a list was made for it";
    }
  }
}

TEST_F(History, LinesKeepTheirOrderPerChat) {
  const auto a = fresh(), b = fresh(), c = fresh();
  log_message(client, group_key, a);
  log_message(client, direct_key, b);
  log_message(client, group_key, c);
  log_message(client, "g:no-such-chat", a);  // the log doesn't need the chat to exist
  // The record logged for the direct chat in between must not show up here or change the order.
  EXPECT_EQ(client.log[group_key],
            (std::vector<std::string>{signed_::to_text(a), signed_::to_text(c)}));
  EXPECT_EQ(client.log[direct_key], std::vector<std::string>{signed_::to_text(b)});
  EXPECT_EQ(client.log["g:no-such-chat"], std::vector<std::string>{signed_::to_text(a)});
}

// The window is counted in lines of the chat. With 199 lines between, the first copy is still the
// 200th latest and the repeat is dropped, leaving 200 lines. With 200 between, it has moved out,
// so the repeat is kept and there are 202.
TEST_F(History, ARepeatIsDroppedOnlyAmongTheLatest200) {
  struct Case {
    std::string name;
    int between;
    std::size_t copies;
  } cases[] = {
      {"straight after", 0, 1},
      {"199 lines later", 199, 1},
      {"200 lines later", 200, 2},
      {"500 lines later", 500, 2},
  };
  for (const auto& c : cases) {
    client.log.clear();
    const auto repeated = fresh();
    log_message(client, group_key, repeated);
    // Each filler has its own random ID, so none is dropped as a repeat and each pushes the first
    // copy one line back.
    for (int i = 0; i < c.between; ++i) log_message(client, group_key, fresh());
    log_message(client, direct_key, repeated);  // another chat's list doesn't count
    log_message(client, group_key, repeated);
    const auto& lines = client.log[group_key];
    EXPECT_EQ(std::count(lines.begin(), lines.end(), signed_::to_text(repeated)),
              static_cast<std::ptrdiff_t>(c.copies))
        << c.name;
    // Shows that no filler was lost, which would have made the distance shorter than the case
    // says.
    EXPECT_EQ(lines.size(), c.between + c.copies) << c.name;
  }
}

TEST_F(History, LineForms) {
  // Base64url without padding: 32 bytes are ten groups of three, four letters each, and two bytes
  // over, which take three letters. The 64 bytes below are 21 groups and one byte over, which
  // takes two.
  const std::string k = repeat("AgIC", 10) + "AgI";  // 32 bytes of 0x02
  const std::string s = repeat("AQEB", 21) + "AQ";   // 64 bytes of 0x01
  const std::string g = repeat("AwMD", 10) + "AwM";  // 32 bytes of 0x03
  const signed_::SignedRecord with_k = record_of(R"({"c":{"t":"text"}})");
  // The same record with its signer given the other way, so the two message lines differ in that
  // one member.
  signed_::SignedRecord with_kid = with_k;
  with_kid.k.reset();
  with_kid.kid = "dev-1";
  const std::string id = "qd:abcdefghijklmnopqrstuvwx";
  // The expected texts fix the members in alphabetical order with no spaces. The record's body
  // stays a quoted text inside the line and isn't turned into an object, and a chat line without a
  // name leaves the member out.
  struct Case {
    std::string name;
    HistoryLine line;
    std::string text;
  } cases[] = {
      {"header", Header{id, 1700000123},
       R"({"id":"qd:abcdefghijklmnopqrstuvwx","made":1700000123,"t":"history","v":1})"},
      {"named group chat", ChatLine{JsonValue::bytes(Bytes(32, 0x03)), ChatKind::group, "Crew"},
       R"({"chat":")" + g + R"(","kind":"group","name":"Crew","t":"chat"})"},
      {"direct chat, no name", ChatLine{JsonValue(id), ChatKind::direct, ""},
       R"({"chat":"qd:abcdefghijklmnopqrstuvwx","kind":"direct","t":"chat"})"},
      {"message signed by key", MessageLine{JsonValue(id), with_k},
       R"({"chat":"qd:abcdefghijklmnopqrstuvwx","msg":{"b":"{\"c\":{\"t\":\"text\"}}","k":")" + k +
           R"(","s":")" + s + R"(","t":"app-message"},"t":"msg"})"},
      {"message signed by key id", MessageLine{JsonValue::bytes(Bytes(32, 0x03)), with_kid},
       R"({"chat":")" + g + R"(","msg":{"b":"{\"c\":{\"t\":\"text\"}}","kid":"dev-1","s":")" + s +
           R"(","t":"app-message"},"t":"msg"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_text(c.line), c.text) << c.name;
}

TEST_F(History, FindChatNamesGroupsByIdAndDirectChatsByPeer) {
  Chat no_group;
  no_group.kind = ChatKind::group;
  client.chats["g:unready"] = no_group;
  client.chats["d:no-peer"] = Chat{};
  const Bytes other = crypto::random_bytes(32);
  // `given` is the group a message names, if any, and `value` is what a line would name the chat
  // by, or none if it can't be named.
  struct Case {
    std::string name, key;
    std::optional<Bytes> given;
    std::optional<JsonValue> value;
  } cases[] = {
      {"group chat, no group given", group_key, std::nullopt, JsonValue::bytes(group)},
      {"group chat, group given", group_key, other, JsonValue::bytes(other)},
      {"group chat without a group", "g:unready", std::nullopt, std::nullopt},
      {"group chat without a group, group given", "g:unready", other, JsonValue::bytes(other)},
      {"direct chat", direct_key, std::nullopt, JsonValue(peer)},
      {"direct chat ignores a given group", direct_key, other, JsonValue(peer)},
      {"direct chat without a peer", "d:no-peer", std::nullopt, std::nullopt},
      {"no such chat", "g:missing", other, std::nullopt},
  };
  // For a group chat a given group wins over the stored one and also makes up for a missing one. A
  // direct chat goes by its peer alone, and a key without a chat gives none even with a group at
  // hand.
  for (const auto& c : cases) EXPECT_EQ(find_chat(client.chats, c.key, c.given), c.value) << c.name;
}

TEST_F(History, BackupQueuesMessageLinesWhileOn) {
  const Bytes other = crypto::random_bytes(32);
  auto record = [&](const char* kind, std::optional<JsonValue> in_group) {
    JsonValue content = text_content();
    // Replaces the kind "text" but keeps the random ID, so records of different cases are never
    // equal.
    content.set("t", kind);
    return record_of(json::to_text(body_of(content, std::move(in_group))));
  };
  // Only what is queued is checked, so "no such chat" expects nothing here although the log itself
  // takes such a record.
  struct Case {
    std::string name;
    bool on;
    std::string key;
    signed_::SignedRecord record;
    std::optional<JsonValue> chat;  // the "chat" of the queued line; none when none is queued
  } cases[] = {
      {"backup off", false, group_key, record("text", JsonValue::bytes(group)), std::nullopt},
      {"group chat", true, group_key, record("text", JsonValue::bytes(group)),
       JsonValue::bytes(group)},
      {"group chat, the body's group wins", true, group_key,
       record("text", JsonValue::bytes(other)), JsonValue::bytes(other)},
      {"group as base64url text", true, group_key, record("text", json::base64url(other)),
       JsonValue::bytes(other)},
      {"no group in the body", true, group_key, record("text", std::nullopt),
       JsonValue::bytes(group)},
      {"unreadable group in the body", true, group_key, record("text", JsonValue(12)),
       JsonValue::bytes(group)},
      {"direct chat", true, direct_key, record("text", JsonValue::bytes(group)), JsonValue(peer)},
      {"no such chat", true, "d:" + test::fresh_identity_id(),
       record("text", JsonValue::bytes(group)), std::nullopt},
      {"a kind that isn't logged", true, group_key, record("typing", JsonValue::bytes(group)),
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The log isn't cleared along with the queue; that does no harm, since each case has a record
    // of its own.
    client.backup.on = c.on;
    client.backup.pending.clear();
    log_message(client, c.key, c.record);
    log_message(client, c.key, c.record);  // a repeat is queued no more than it is logged
    // Stays empty unless the case expects a chat value, and otherwise holds one line for the two
    // calls above.
    std::vector<std::string> want;
    if (c.chat) want.push_back(line_text(MessageLine{*c.chat, c.record}));
    EXPECT_EQ(client.backup.pending, want) << c.name;
  }
}

}  // namespace
}  // namespace corvane::client::history
