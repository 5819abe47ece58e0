/*
 * Feeds message contents to apply_content and compares the returned event, the stored chat or the
 * error text with what a table expects, then checks the JSON builders and the send functions. The
 * client is offline, so a send can't succeed here; the error it stops with tells how far it got.
 * ContentTest prepares a group chat and a direct chat that have group IDs but no MLS group behind
 * them. AddRequests and Verification extend it by creating the MLS group their rules depend on.
 * VerificationCode stands apart and uses a local chain server, because the code it checks is
 * computed from chains that are fetched.
 */
#include "core/client/content/content.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/client/chats/chats.h"
#include "core/client/store/store.h"
#include "core/client/verify/verify.h"
#include "core/mls/mls.h"
#include "core/platform/clock.h"
#include "tests/support/chain_server.h"
#include "tests/support/error_of.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_chain.h"

namespace corvane::client::content {
namespace {

using json::JsonValue;
using Event = std::optional<ClientEvent>;

// A four-byte UTF-8 character and a space, which file summaries in events start with. The summary
// appears in the event alone: a message with files and no text is stored with an empty body.
const std::string clip = "\xF0\x9F\x93\x8E ";

// One line per event, so that a table can name the event it expects.
std::string show(const Event& e) {
  // An empty event means that there is nothing to report. It gets a text of its own so that tables
  // can expect it like any other outcome.
  if (!e) return "none";
  if (auto* m = std::get_if<event::Message>(&*e))
    return "message|" + m->chat + "|" + m->from + "|" + m->body + "|" + std::to_string(m->ts);
  if (auto* s = std::get_if<event::Sent>(&*e))
    return "sent|" + s->chat + "|" + s->body + "|" + std::to_string(s->ts);
  if (auto* c = std::get_if<event::ChatEvent>(&*e)) return "chat-event|" + c->chat;
  if (auto* t = std::get_if<event::Typing>(&*e))
    return "typing|" + t->chat + "|" + t->from + "|" + (t->on ? "on" : "off");
  if (auto* v = std::get_if<event::Verify>(&*e)) return "verify|" + v->chat;
  // No table expects this text, so an event of a kind that isn't listed above fails the comparison
  // instead of passing unnoticed.
  return "other";
}

// The text form of a 16-byte message ID made of one repeated byte.
std::string id_of(std::uint8_t b) { return json::base64url(Bytes(16, b)); }

// A content written as JSON text; "$1", "$2", ... stand for the IDs id_of(1), id_of(2), ...
JsonValue content(std::string text) {
  // Marks have one digit, so "$12" would be read as "$1" followed by "2". The search starts again
  // from the front after a replacement; that ends because base64url text contains no "$".
  for (std::uint8_t n = 1; n <= 9; ++n) {
    const std::string mark = "$" + std::to_string(n);
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
      text.replace(at, mark.size(), id_of(n));
  }
  return json::parse(text);
}

// A media reference that the reader accepts, under the given name (plain text, no escapes).
std::string file_ref(const std::string& name) {
  // The lengths are 16 bytes for the ID, 16 for the key and 32 for the hash. The name is pasted
  // into the JSON as it is, so a quote or backslash in it would break the text; tests with such
  // names set the member on the parsed value instead.
  return R"({"server":"hs1.test","id":")" + json::base64url(Bytes(16, 0x11)) + R"(","key":")" +
         json::base64url(Bytes(16, 0x22)) + R"(","sha256":")" + json::base64url(Bytes(32, 0x33)) +
         R"(","size":1,"name":")" + name + R"("})";
}

// Fields that aren't set here keep their defaults. A message of this account also needs `out` set
// by the caller, since `from` alone doesn't set it.
Message message(std::string id, std::string from, std::string body) {
  Message m;
  m.id = std::move(id);
  m.from = std::move(from);
  m.body = std::move(body);
  m.ts = 1;
  return m;
}

// What an offline client's send fails with: the MLS layer's, when the chat's group isn't in
// its store, or the transport's, when the message was made and couldn't be posted.
const std::string unknown_group = "unknown group";
// Searching backwards from position 0 can match at the very start only, which makes this a prefix
// test. The rest of the transport's text isn't compared.
bool failed_to_post(const std::string& error) { return error.rfind("transport: ", 0) == 0; }

using test::error_of;

class ContentTest : public ::testing::Test {
 protected:
  // Peers are keyed by identity ID and carry the name that events show. That is why the tables
  // expect "alice.hs1.test" in an event, while the stored message has Alice's ID in `from`.
  void SetUp() override {
    client.peers[alice] = Peer{"alice.hs1.test", std::nullopt, PeerState::contact};
    client.peers[bob] = Peer{"bob.hs1.test", std::nullopt, PeerState::contact};
    // The chat gets a group ID, but no group with that ID is created in the client's MLS store.
    // Contents can be applied to it, while a send that passes its own checks stops with "unknown
    // group".
    Chat group_chat;
    group_chat.kind = ChatKind::group;
    group_chat.group = group_id;
    client.chats[group] = group_chat;
    direct_chat(client, alice).group = direct_id;
  }

  // at() throws for a key that isn't there. Indexing with [] would quietly add an empty chat and
  // spoil the comparisons of client.chats before and after a call.
  Chat& chat(const ChatKey& key) { return client.chats.at(key); }
  MarkedList<Message>& messages(const ChatKey& key) { return chat(key).messages; }
  // Leaves out the sender's device, the optional last argument of apply_content. Tests that depend
  // on the device call apply_content themselves.
  Event apply(const ChatKey& key, const std::string& sender, bool own, const JsonValue& c) {
    return apply_content(client, key, sender, own, c);
  }

  // The order of these members matters, because they are initialised from top to bottom: `client`
  // needs the path of `dir`, and `direct` needs `alice`. Destruction runs the other way, so the
  // client is gone before its folder.
  test::TempDir dir;
  Client client = test::offline_client(dir.path(), "me.hs1.test");
  std::string alice = test::fresh_identity_id();
  std::string bob = test::fresh_identity_id();
  Bytes group_id = Bytes(32, 0x61);
  Bytes direct_id = Bytes(32, 0x62);
  // The key of a group chat is built from the same 32 bytes as group_id, and the key of a direct
  // chat from the contact's identity ID. Changing group_id alone would make the two disagree.
  ChatKey group = "g:" + json::base64url(Bytes(32, 0x61));
  ChatKey direct = "d:" + alice;
};

// ---- New messages ------------------------------------------------------------------------

TEST_F(ContentTest, TextsAndFilesBecomeMessages) {
  struct Case {
    const char* name;
    std::string content;
    bool own;
    std::string event;
    std::function<void(Message&)> expect;  // adjusts the default expected message
  };
  // The leading spaces and dots disappear from the summary, which shows "report.pdf". The stored
  // reference still has the name as it was sent.
  const std::string pdf = file_ref("  ..report.pdf");
  // A `reply` or `receipt` that can't be read is dropped and the text is still stored as if the
  // member were absent. That differs from `files` and `previews`, where a value that isn't a list
  // makes the whole content fail; ContentsThatFailChangeNothing covers those.
  const Case cases[] = {
      {"a member's text", R"({"t":"text","ts":10,"id":"$1","body":"hi"})", false,
       "message|" + group + "|alice.hs1.test|hi|10", [](Message& m) { m.body = "hi"; }},
      {"own text from another device", R"({"t":"text","ts":10,"id":"$1","body":"hi"})", true,
       "sent|" + group + "|hi|10",
       [](Message& m) {
         // A text from this account's other device is stored with `out` set and reported as a Sent
         // event, which names no sender.
         m.body = "hi";
         m.out = true;
       }},
      {"reply and receipt",
       R"({"t":"text","ts":10,"id":"$1","body":"b","reply":"$2","receipt":true})", false,
       "message|" + group + "|alice.hs1.test|b|10",
       [](Message& m) {
         m.body = "b";
         m.reply = id_of(2);
         m.ask_receipt = true;
       }},
      {"reply that isn't base64url", R"({"t":"text","ts":10,"id":"$1","body":"b","reply":"no!"})",
       false, "message|" + group + "|alice.hs1.test|b|10", [](Message& m) { m.body = "b"; }},
      {"reply of the wrong kind", R"({"t":"text","ts":10,"id":"$1","body":"b","reply":7})", false,
       "message|" + group + "|alice.hs1.test|b|10", [](Message& m) { m.body = "b"; }},
      {"receipt of the wrong kind", R"({"t":"text","ts":10,"id":"$1","body":"b","receipt":1})",
       false, "message|" + group + "|alice.hs1.test|b|10", [](Message& m) { m.body = "b"; }},
      {"empty body, two files",
       R"({"t":"text","ts":4,"id":"$1","body":"","files":[)" + file_ref("a") + "," + file_ref("b") +
           "]}",
       false, "message|" + group + "|alice.hs1.test|" + clip + "2 files|4",
       [](Message& m) {
         // The body stays empty in the stored message; "2 files" is made for the event. With one
         // file the summary has the last part of its name instead, so "d/x.png" gives "x.png".
         m.files = {content(file_ref("a")), content(file_ref("b"))};
       }},
      {"empty body, one file",
       R"({"t":"text","ts":4,"id":"$1","body":"","files":[)" + file_ref("d/x.png") + "]}", false,
       "message|" + group + "|alice.hs1.test|" + clip + "x.png|4",
       [](Message& m) { m.files = {content(file_ref("d/x.png"))}; }},
      {"caption with a file",
       R"({"t":"text","ts":4,"id":"$1","body":"look","files":[)" + file_ref("a") + "]}", false,
       "message|" + group + "|alice.hs1.test|look|4",
       [](Message& m) {
         m.body = "look";
         m.files = {content(file_ref("a"))};
       }},
      {"empty body, no files", R"({"t":"text","ts":4,"id":"$1","body":""})", false,
       "message|" + group + "|alice.hs1.test||4", [](Message&) {}},
      {"previews kept as they came",
       R"({"t":"text","ts":4,"id":"$1","body":"see https://a.example","previews":[{"url":"https://a.example","x":1}]})",
       false, "message|" + group + "|alice.hs1.test|see https://a.example|4",
       [](Message& m) {
         m.body = "see https://a.example";
         m.previews = {content(R"({"url":"https://a.example","x":1})")};
       }},
      {"one file", R"({"t":"file","ts":5,"id":"$1","ref":)" + pdf + "}", false,
       "message|" + group + "|alice.hs1.test|" + clip + "report.pdf|5",
       [&](Message& m) { m.files = {content(pdf)}; }},
      {"own file", R"({"t":"file","ts":5,"id":"$1","ref":)" + file_ref("/") + "}", true,
       "sent|" + group + "|" + clip + "file|5",
       [](Message& m) {
         // Nothing is left of the name "/" once the path is cut off, so the summary falls back to
         // "file". The stored reference isn't changed by that.
         m.files = {content(file_ref("/"))};
         m.out = true;
       }},
  };
  for (const Case& c : cases) {
    // The cases share the ID $1. Without this, the second case would count as a repeated delivery
    // of the first and give "none".
    messages(group).clear();
    const std::string sender = c.own ? client.id : alice;
    EXPECT_EQ(show(apply(group, sender, c.own, content(c.content))), c.event) << c.name;
    // Starts from a default message and fills in what the cases have in common, so a field that a
    // case doesn't adjust is expected to hold its default.
    Message expected;
    expected.id = id_of(1);
    expected.from = sender;
    expected.ts = json::get_uint(content(c.content), "ts");
    c.expect(expected);
    ASSERT_EQ(messages(group).size(), 1u) << c.name;
    EXPECT_EQ(messages(group).back(), expected) << c.name;
  }
}

TEST_F(ContentTest, FileNamesInSummariesAreCleaned) {
  // The characters take 402 bytes together. The limit is 200 characters, so the expected name is
  // the first 400 bytes; a limit counted in bytes would cut it after 100 characters.
  std::string e201;  // 201 two-byte characters
  for (int i = 0; i < 201; ++i) e201 += "\xC3\xA9";
  struct Case {
    std::string name, shown;
  };
  // Backslashes separate path parts as slashes do, and control characters and the right-to-left
  // override U+202E are removed. The literal for that name is split before "b" because "b" is a
  // hex digit and would otherwise be taken into the escape. In the long ASCII name, 150 + 60
  // characters shrink to 150 + 50.
  const Case cases[] = {
      {"C:\\docs\\plan.txt", "plan.txt"},
      {"a\xE2\x80\xAE"
       "b\x01.txt",
       "ab.txt"},
      {" \t.hidden ", "hidden"},
      {"...", "file"},
      {std::string(150, 'x') + std::string(60, 'y'), std::string(150, 'x') + std::string(50, 'y')},
      {e201, e201.substr(0, 400)},
  };
  for (const auto& c : cases) {
    messages(group).clear();
    // The name is set after parsing, so backslashes and control characters reach the reader as
    // they stand, without JSON escapes in between.
    JsonValue ref = content(file_ref(""));
    ref.set("name", c.name);
    JsonValue file = content(R"({"t":"file","ts":5,"id":"$1"})");
    file.set("ref", ref);
    EXPECT_EQ(show(apply(group, alice, false, file)),
              "message|" + group + "|alice.hs1.test|" + clip + c.shown + "|5")
        << c.name;
  }
}

TEST_F(ContentTest, RepeatedDeliveriesAreIgnored) {
  // Takes in a kind that the client doesn't know ("poll"), because its placeholder has to be
  // recognised by ID just like a proper message.
  const std::string cases[] = {
      R"({"t":"text","ts":1,"id":"$1","body":"hi"})",
      R"({"t":"file","ts":1,"id":"$1","ref":)" + file_ref("a") + "}",
      R"({"t":"add-request","ts":1,"id":"$1","who":")" + bob + R"("})",
      R"({"t":"poll","ts":1,"id":"$1","question":"?"})",
  };
  for (const auto& text : cases) {
    messages(group).clear();
    // The first delivery has to have an effect. Otherwise a content that is simply ignored would
    // satisfy the two "none" checks below.
    EXPECT_NE(show(apply(group, alice, false, content(text))), "none") << text;
    EXPECT_EQ(show(apply(group, alice, false, content(text))), "none") << text;
    // Another kind with the same ID is the same message too.
    EXPECT_EQ(show(apply(group, alice, false,
                         content(R"({"t":"text","ts":2,"id":"$1","body":"again"})"))),
              "none")
        << text;
    EXPECT_EQ(messages(group).size(), 1u) << text;
  }
}

TEST_F(ContentTest, UnknownKindsKeepAPlaceholder) {
  struct Case {
    const char* name;
    ChatKey key;
    std::string content;
    std::string id;
  };
  // A placeholder keeps the message ID when it can be read and has an empty one otherwise; a bad
  // ID isn't an error here as it is for a text. Kinds that belong to groups are treated as unknown
  // in a direct chat, where there is no group metadata to change and nobody to add.
  const Case cases[] = {
      {"a new kind", group, R"({"t":"poll","ts":8,"id":"$3"})", id_of(3)},
      {"a new kind without an ID", group, R"({"t":"poll","ts":8})", ""},
      {"an ID that can't be read", group, R"({"t":"poll","ts":8,"id":5})", ""},
      {"a call signal", group, R"({"t":"call","ts":8,"op":"ring"})", ""},
      {"group metadata in a direct chat", direct, R"({"t":"group-meta","ts":8,"name":"x"})", ""},
      {"an add request in a direct chat", direct,
       R"({"t":"add-request","ts":8,"id":"$4","who":")" + bob + R"("})", id_of(4)},
  };
  for (const Case& c : cases) {
    messages(c.key).clear();
    EXPECT_EQ(show(apply(c.key, alice, false, content(c.content))), "chat-event|" + c.key)
        << c.name;
    // The placeholder has no body, and what the content said isn't shown. The sender and the time
    // are still recorded.
    Message expected;
    expected.id = c.id;
    expected.from = alice;
    expected.ts = 8;
    expected.unsupported = true;
    ASSERT_EQ(messages(c.key).size(), 1u) << c.name;
    EXPECT_EQ(messages(c.key).back(), expected) << c.name;
    // Matters for the group-meta case: its name "x" must not end up as the name of the direct
    // chat.
    EXPECT_EQ(chat(c.key).name, "") << c.name;
  }
  // A kind this program doesn't know, delivered again and again, is still one message.
  messages(group).clear();
  // The copies are matched by the ID that the placeholder kept, here $3.
  for (int i = 0; i < 3; ++i)
    apply(group, alice, false, content(R"({"t":"poll","ts":8,"id":"$3"})"));
  EXPECT_EQ(messages(group).size(), 1u);
}

TEST_F(ContentTest, ContentsThatFailChangeNothing) {
  // The edits and reactions below that name a target aim at this message. It exists, so the error
  // they get comes from the faulty member and not from a target that isn't found.
  Message target = message(id_of(1), alice, "hello");
  messages(group).push_back(target);
  const std::string long_name(101, 'n');
  // Both strings are made of two-byte characters. The 100-character one takes 200 bytes and is
  // accepted at the end of the test, the 101-character one is refused, so the limit on names
  // counts characters and not bytes.
  std::string e100, e101;
  for (int i = 0; i < 100; ++i) e100 += "\xC3\xA9";
  e101 = e100 + "\xC3\xA9";
  struct Case {
    const char* name;
    ChatKey key;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"no kind", group, R"({"ts":1})", "missing text field \"t\""},
      {"no time", group, R"({"t":"typing"})", "missing uint field \"ts\""},
      {"negative time", group, R"({"t":"poll","ts":-1})", "field \"ts\" isn't a uint"},
      {"text without body", group, R"({"t":"text","ts":1,"id":"$2"})",
       "missing text field \"body\""},
      {"text without ID", group, R"({"t":"text","ts":1,"body":"x"})", "missing byte field \"id\""},
      {"files not a list", group, R"({"t":"text","ts":1,"id":"$2","body":"","files":{}})",
       "files isn't a list"},
      {"previews not a list", group, R"({"t":"text","ts":1,"id":"$2","body":"","previews":"x"})",
       "previews isn't a list"},
      {"file without ref", group, R"({"t":"file","ts":1,"id":"$2"})", "ref"},
      {"file without ID", group, R"({"t":"file","ts":1,"ref":)" + file_ref("a") + "}",
       "missing byte field \"id\""},
      {"edit without target", group, R"({"t":"edit","ts":1,"body":"x"})",
       "missing byte field \"target\""},
      {"edit with unreadable target", group, R"({"t":"edit","ts":1,"target":"??","body":"x"})",
       "missing byte field \"target\""},
      {"edit without body", group, R"({"t":"edit","ts":1,"target":"$1"})",
       "missing text field \"body\""},
      {"delete without target", group, R"({"t":"delete","ts":1})", "missing byte field \"target\""},
      {"react without emoji", group, R"({"t":"react","ts":1,"target":"$1"})",
       "missing text field \"emoji\""},
      {"react with an empty emoji", group, R"({"t":"react","ts":1,"target":"$1","emoji":""})",
       "a reaction that isn't an emoji"},
      {"react with 33 bytes", group,
       R"({"t":"react","ts":1,"target":"$1","emoji":")" + std::string(33, 'x') + "\"}",
       "a reaction that isn't an emoji"},
      {"receipt without upto", group, R"({"t":"receipt","ts":1})", "missing byte field \"upto\""},
      {"name too long", group, R"({"t":"group-meta","ts":1,"name":")" + long_name + "\"}",
       "a group name or topic that's too long"},
      {"name of 101 characters", group, R"({"t":"group-meta","ts":1,"name":")" + e101 + "\"}",
       "a group name or topic that's too long"},
      {"topic of 501 characters", group,
       R"({"t":"group-meta","ts":1,"name":"ok","topic":")" + std::string(501, 't') + "\"}",
       "a group name or topic that's too long"},
      {"picture of another type", group,
       R"({"t":"group-meta","ts":1,"name":"ok","avatar":{"mime":"image/bmp","data":"AAAA"}})",
       "a group picture is a PNG, JPEG, WebP, or GIF"},
      {"add request without who", group, R"({"t":"add-request","ts":1,"id":"$2"})",
       "missing text field \"who\""},
      {"add answer without target", group, R"({"t":"add-answer","ts":1})",
       "missing byte field \"target\""},
  };
  for (const Case& c : cases) {
    // Takes a copy of the whole map, so a half-applied change is noticed in whichever chat it
    // lands.
    const ChatMap before = client.chats;
    EXPECT_EQ(error_of([&] { apply(c.key, alice, false, content(c.content)); }), c.error) << c.name;
    EXPECT_EQ(client.chats, before) << c.name;
  }
  // The limits themselves are allowed.
  EXPECT_EQ(show(apply(group, alice, false,
                       content(R"({"t":"group-meta","ts":1,"name":")" + e100 + R"(","topic":")" +
                               std::string(500, 't') + "\"}"))),
            "chat-event|" + group);
  // Shows that the name at the limit was stored whole and not shortened.
  EXPECT_EQ(chat(group).name, e100);
}

// ---- Changes to stored messages -----------------------------------------------------------

TEST_F(ContentTest, OnlyTheSenderEditsOrDeletes) {
  // Carries a reply, a file, a preview and a reaction so that the comparison shows which parts a
  // change touches. An edit replaces the body and sets `edited`. A delete sets `deleted` and
  // empties the body and the reactions.
  Message base = message(id_of(1), alice, "original");
  base.reply = id_of(9);
  base.files = {content(R"({"name":"f"})")};
  base.previews = {content(R"({"url":"https://x.example"})")};
  base.reactions["+"] = {bob};
  // A deleted message stays in the list with its flag set. Later edits and deletes still find it,
  // and they leave it as it is.
  Message gone = message(id_of(2), alice, "");
  gone.deleted = true;
  Message mine = message(id_of(3), client.id, "mine");
  mine.out = true;

  Message edited = base;
  edited.body = "changed";
  edited.edited = true;
  Message deleted = base;
  deleted.body = "";
  deleted.deleted = true;
  deleted.reactions.clear();
  Message mine_edited = mine;
  mine_edited.body = "fixed";
  mine_edited.edited = true;

  struct Case {
    const char* name;
    std::string sender;
    bool own;
    std::string content;
    bool changed;
    std::size_t index;  // the message the case looks at afterwards
    Message after;
  };
  // The right to change a message goes by its sender: Bob and this account's own device are both
  // turned away from Alice's message, without an error. An own device may change what this account
  // sent, as the case with $3 shows.
  const Case cases[] = {
      {"sender edits", alice, false,
       R"({"t":"edit","ts":2,"id":"$7","target":"$1","body":"changed"})", true, 0, edited},
      {"another member edits", bob, false, R"({"t":"edit","ts":2,"target":"$1","body":"changed"})",
       false, 0, base},
      {"own device edits someone else's", client.id, true,
       R"({"t":"edit","ts":2,"target":"$1","body":"changed"})", false, 0, base},
      {"edit of a deleted message", alice, false,
       R"({"t":"edit","ts":2,"target":"$2","body":"back"})", false, 1, gone},
      {"edit of a missing message", alice, false, R"({"t":"edit","ts":2,"target":"$5","body":"x"})",
       false, 0, base},
      {"own device edits own message", client.id, true,
       R"({"t":"edit","ts":2,"target":"$3","body":"fixed"})", true, 2, mine_edited},
      {"sender deletes", alice, false, R"({"t":"delete","ts":2,"id":"$7","target":"$1"})", true, 0,
       deleted},
      {"another member deletes", bob, false, R"({"t":"delete","ts":2,"target":"$1"})", false, 0,
       base},
      {"delete of a deleted message", alice, false, R"({"t":"delete","ts":2,"target":"$2"})", false,
       1, gone},
  };
  for (const Case& c : cases) {
    // Restores the three messages, because an accepted case changes one of them in place.
    messages(group) = {base, gone, mine};
    const std::string expected = c.changed ? "chat-event|" + group : "none";
    EXPECT_EQ(show(apply(group, c.sender, c.own, content(c.content))), expected) << c.name;
    // An edit or delete can have an ID of its own, like $7 here, but it isn't stored as a message.
    // The list stays at three.
    ASSERT_EQ(messages(group).size(), 3u) << c.name;
    EXPECT_EQ(messages(group)[c.index], c.after) << c.name;
  }
  // No chat, nothing to change.
  client.chats.erase(group);
  EXPECT_EQ(
      show(apply(group, alice, false, content(R"({"t":"edit","ts":2,"target":"$1","body":"x"})"))),
      "none");
}

TEST_F(ContentTest, ReactionsAddAndRemovePerPerson) {
  // The steps below build on one another and the list isn't reset between them, so their order
  // can't be changed without changing the expected maps.
  messages(group) = {message(id_of(1), alice, "hi")};
  using Map = std::map<std::string, std::set<std::string>>;
  // The limit on a reaction is counted in bytes. These 32 bytes are just accepted; 33 are refused
  // in ContentsThatFailChangeNothing.
  const std::string emoji32(32, 'e');
  struct Step {
    const char* name;
    std::string sender, emoji;
    bool remove;
    Map after;
  };
  const Step steps[] = {
      {"first reaction", bob, "+", false, {{"+", {bob}}}},
      {"the same again", bob, "+", false, {{"+", {bob}}}},
      {"the author reacts to their own message", alice, "+", false, {{"+", {alice, bob}}}},
      {"a second emoji of the same person", bob, "!", false, {{"+", {alice, bob}}, {"!", {bob}}}},
      {"32 bytes is one emoji",
       bob,
       emoji32,
       false,
       {{"+", {alice, bob}}, {"!", {bob}}, {emoji32, {bob}}}},
      {"taking one back", bob, "+", true, {{"+", {alice}}, {"!", {bob}}, {emoji32, {bob}}}},
      {"the last one out drops the emoji", alice, "+", true, {{"!", {bob}}, {emoji32, {bob}}}},
      {"removing what nobody chose", alice, "?", true, {{"!", {bob}}, {emoji32, {bob}}}},
      {"removing someone else's", alice, "!", true, {{"!", {bob}}, {emoji32, {bob}}}},
  };
  for (const Step& s : steps) {
    JsonValue c = content(R"({"t":"react","ts":3,"target":"$1"})");
    c.set("emoji", s.emoji);
    if (s.remove) c.set("remove", true);
    // The event comes even when the step changes nothing, as with the repeated reaction or the
    // removal of one that nobody chose. Edits differ: they give "none" when they have no effect.
    EXPECT_EQ(show(apply(group, s.sender, false, c)), "chat-event|" + group) << s.name;
    // Removing takes the sender's ID out of that emoji's set, so Alice can't take back Bob's "!".
    // An emoji whose set becomes empty leaves the map altogether instead of staying with nobody in
    // it.
    EXPECT_EQ(messages(group)[0].reactions, s.after) << s.name;
  }

  // Deleted or missing targets are left alone.
  Message gone = message(id_of(2), alice, "");
  gone.deleted = true;
  messages(group).push_back(gone);
  // $2 is the deleted message and $5 matches nothing. The mark is joined into the text first and
  // content() then turns it into an ID.
  for (const char* target : {"$2", "$5"}) {
    EXPECT_EQ(show(apply(group, bob, false,
                         content(std::string(R"({"t":"react","ts":3,"emoji":"+","target":")") +
                                 target + "\"}"))),
              "none")
        << target;
  }
  EXPECT_TRUE(messages(group)[1].reactions.empty());
}

TEST_F(ContentTest, ReceiptsMarkOwnMessagesUpToTheOneRead) {
  // Builds a message of this account, with or without the request for a receipt.
  auto own = [&](std::uint8_t n, bool ask) {
    Message m = message(id_of(n), client.id, "m");
    m.out = true;
    m.ask_receipt = ask;
    return m;
  };
  // The mix makes one receipt meet the different reasons for not marking. With "upto" at $4,
  // messages 1 and 4 are marked; 2 didn't ask, 3 is Alice's own, and 5 comes after the one that
  // was read.
  const std::vector<Message> start = {own(1, true), own(2, false), message(id_of(3), alice, "in"),
                                      own(4, true), own(5, true)};
  messages(group) = start;
  EXPECT_EQ(show(apply(group, alice, false, content(R"({"t":"receipt","ts":9,"upto":"$4"})"))),
            "chat-event|" + group);
  const std::set<std::string> read = {alice};
  const std::set<std::string> none;
  const std::vector<std::set<std::string>> expected = {read, none, none, read, none};
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(messages(group)[i].read_by, expected[i]) << "message " << i + 1;
  // `receipted` records how far this account's own receipts reach, so a receipt from another
  // member must not move it.
  EXPECT_EQ(chat(group).receipted, "");

  // Another member's later receipt adds them beside the first.
  apply(group, bob, false, content(R"({"t":"receipt","ts":9,"upto":"$5"})"));
  // A receipt adds its sender to the set instead of replacing it. Message 5 gets Bob alone,
  // because Alice's receipt stopped at $4.
  EXPECT_EQ(messages(group)[0].read_by, (std::set<std::string>{alice, bob}));
  EXPECT_EQ(messages(group)[4].read_by, std::set<std::string>{bob});

  // A receipt for a message that isn't here marks nothing.
  messages(group) = start;
  EXPECT_EQ(show(apply(group, alice, false, content(R"({"t":"receipt","ts":9,"upto":"$8"})"))),
            "none");
  EXPECT_EQ(messages(group), start);

  // This account's other device read the chat: nothing to show, but no receipt due here.
  EXPECT_EQ(show(apply(group, client.id, true, content(R"({"t":"receipt","ts":9,"upto":"$3"})"))),
            "none");
  // This is the mark that mark_read goes by: messages up to it need no further receipt from this
  // device.
  EXPECT_EQ(chat(group).receipted, id_of(3));
  EXPECT_EQ(messages(group), start);

  client.chats.erase(group);
  EXPECT_EQ(show(apply(group, alice, false, content(R"({"t":"receipt","ts":9,"upto":"$1"})"))),
            "none");
  // Looking up the chat must not create it.
  EXPECT_FALSE(client.chats.contains(group));
}

TEST_F(ContentTest, TypingIsReportedNotStored) {
  struct Case {
    std::string content;
    std::string sender;
    bool own;
    std::string event;
  } cases[] = {
      {R"({"t":"typing","ts":1,"on":true})", alice, false,
       "typing|" + group + "|alice.hs1.test|on"},
      {R"({"t":"typing","ts":1,"on":false})", alice, false,
       "typing|" + group + "|alice.hs1.test|off"},
      {R"({"t":"typing","ts":1})", alice, false, "typing|" + group + "|alice.hs1.test|off"},
      {R"({"t":"typing","ts":1,"on":"yes"})", alice, false,
       "typing|" + group + "|alice.hs1.test|off"},
      {R"({"t":"typing","ts":1,"on":true})", client.id, true, "none"},
  };
  // Typing leaves no trace in any chat. An `on` that is missing or isn't a boolean counts as off,
  // and typing by this account itself gives no event.
  const ChatMap before = client.chats;
  for (const auto& c : cases)
    EXPECT_EQ(show(apply(group, c.sender, c.own, content(c.content))), c.event) << c.content;
  EXPECT_EQ(client.chats, before);
  // Not even a chat is needed.
  EXPECT_EQ(show(apply("g:none", alice, false, content(R"({"t":"typing","ts":1,"on":true})"))),
            "typing|g:none|alice.hs1.test|on");
}

// ---- Group kinds ---------------------------------------------------------------------------

TEST_F(ContentTest, GroupMetadataChangesTheChatAndSaysSo) {
  // A message from a person has to be there first. In a chat that holds nothing but notes the
  // metadata would be applied without adding lines, as FirstMetadataOfANewGroupAddsNoLines shows.
  messages(group) = {message(id_of(1), alice, "hello")};
  // These few bytes are no real images. They are accepted because the picture's type is taken from
  // "mime".
  const std::string png = json::base64url(Bytes{1, 2, 3});
  const std::string gif = json::base64url(Bytes{4, 5});
  struct Step {
    const char* name;
    bool own;
    std::string content;
    std::vector<std::string> lines;
    std::string name_after, topic_after;
    std::optional<GroupPicture> picture_after;
  };
  const GroupPicture p1{"image/png", Bytes{1, 2, 3}};
  const GroupPicture p2{"image/gif", Bytes{4, 5}};
  // The steps build on one another. A missing member leaves its property alone, an empty text
  // removes the name or topic, and a null avatar removes the picture. A name that isn't text, such
  // as 3, is passed over like a missing one instead of failing.
  const Step steps[] = {
      {"a name",
       false,
       R"({"t":"group-meta","ts":1,"name":"Climbing"})",
       {"@alice.hs1.test named the group \"Climbing\""},
       "Climbing",
       "",
       std::nullopt},
      {"the same name again",
       false,
       R"({"t":"group-meta","ts":1,"name":"Climbing"})",
       {},
       "Climbing",
       "",
       std::nullopt},
      {"a topic of my own",
       true,
       R"({"t":"group-meta","ts":1,"topic":"Ropes"})",
       {"You changed the topic"},
       "Climbing",
       "Ropes",
       std::nullopt},
      {"a name of the wrong kind",
       false,
       R"({"t":"group-meta","ts":1,"name":3})",
       {},
       "Climbing",
       "Ropes",
       std::nullopt},
      {"a picture",
       false,
       R"({"t":"group-meta","ts":1,"avatar":{"mime":"image/png","data":")" + png + "\"}}",
       {"@alice.hs1.test changed the group's picture"},
       "Climbing",
       "Ropes",
       p1},
      {"the same picture",
       false,
       R"({"t":"group-meta","ts":1,"avatar":{"mime":"image/png","data":")" + png + "\"}}",
       {},
       "Climbing",
       "Ropes",
       p1},
      {"everything at once",
       false,
       R"({"t":"group-meta","ts":1,"name":"","topic":"","avatar":{"mime":"image/gif","data":")" +
           gif + "\"}}",
       {"@alice.hs1.test removed the group's name", "@alice.hs1.test removed the topic",
        "@alice.hs1.test changed the group's picture"},
       "",
       "",
       p2},
      {"no picture",
       false,
       R"({"t":"group-meta","ts":1,"avatar":null})",
       {"@alice.hs1.test removed the group's picture"},
       "",
       "",
       std::nullopt},
      {"no picture again",
       false,
       R"({"t":"group-meta","ts":1,"avatar":null})",
       {},
       "",
       "",
       std::nullopt},
  };
  for (const Step& s : steps) {
    // Remembers the length, so that the lines added by this step can be told from those of earlier
    // steps.
    const std::size_t count = messages(group).size();
    const std::string sender = s.own ? client.id : alice;
    // The event goes together with the lines: metadata that matches what the chat already has adds
    // no line and reports nothing.
    EXPECT_EQ(show(apply(group, sender, s.own, content(s.content))),
              s.lines.empty() ? "none" : "chat-event|" + group)
        << s.name;
    std::vector<std::string> lines;
    for (std::size_t i = count; i < messages(group).size(); ++i) {
      EXPECT_TRUE(messages(group)[i].system) << s.name;
      lines.push_back(messages(group)[i].body);
    }
    // One line is expected per changed property, in the order name, topic, picture, whatever the
    // order in the JSON.
    EXPECT_EQ(lines, s.lines) << s.name;
    EXPECT_EQ(chat(group).name, s.name_after) << s.name;
    EXPECT_EQ(chat(group).topic, s.topic_after) << s.name;
    EXPECT_EQ(chat(group).picture, s.picture_after) << s.name;
  }
}

TEST_F(ContentTest, FirstMetadataOfANewGroupAddsNoLines) {
  // Leaves the chat with a note and no message from a person, which is the state of a group that
  // was just made.
  chats::add_note(client, group, "You made the group");
  const std::vector<Message> notes = messages(group);
  EXPECT_EQ(show(apply(group, alice, false,
                       content(R"({"t":"group-meta","ts":1,"name":"New","topic":"T"})"))),
            "chat-event|" + group);
  // The metadata is stored and a chat event is still reported; the lines about it are all that is
  // left out.
  EXPECT_EQ(chat(group).name, "New");
  EXPECT_EQ(chat(group).topic, "T");
  EXPECT_EQ(messages(group), notes);
}

TEST_F(ContentTest, GroupKindsNeedTheGroup) {
  // The chat remains a group chat but has no group ID any more. That is an error for these three
  // kinds, unlike in a direct chat, where group-meta and add-request leave a placeholder.
  chat(group).group.reset();
  for (const char* c : {R"({"t":"group-meta","ts":1,"name":"x"})",
                        R"({"t":"add-request","ts":1,"id":"$1","who":"x"})",
                        R"({"t":"add-answer","ts":1,"target":"$1"})"})
    EXPECT_EQ(error_of([&] { apply(group, alice, false, content(c)); }), "no group") << c;
}

class AddRequests : public ContentTest {
 protected:
  // Creates the MLS group behind the group chat and names Alice as its admin. Whether an answer
  // counts is decided by this extension, so without it the answers would be ignored. The base
  // SetUp has to be called by hand because this one replaces it.
  void SetUp() override {
    ContentTest::SetUp();
    mls::GroupExtension extension;
    extension.kind = "group";
    extension.hub = "hs1.test";
    extension.admins = {alice};
    mls::create_group(client.mls, group_id, extension);
  }
  // Builds the stored form of a request to add Bob that nobody has answered yet. `out` follows
  // from the sender, since it decides whether an approval is kept for this account.
  Message request(std::uint8_t n, const std::string& from) {
    Message m = message(id_of(n), from, "");
    m.add_who = bob;
    m.add_state = "open";
    m.out = from == client.id;
    return m;
  }
};

TEST_F(AddRequests, RequestsAreRecordedOpen) {
  EXPECT_EQ(show(apply(group, client.id, true,
                       content(R"({"t":"add-request","ts":4,"id":"$1","who":")" + bob + "\"}"))),
            "chat-event|" + group);
  // The request is stored as a message with an empty body; who is to be added and the open state
  // have fields of their own.
  Message expected = request(1, client.id);
  expected.ts = 4;
  ASSERT_EQ(messages(group).size(), 1u);
  EXPECT_EQ(messages(group)[0], expected);
}

TEST_F(AddRequests, AnswersFromAdminsSettleTheRequestOnce) {
  // The approval is kept as the JSON it came as, so any object will do here. The test compares its
  // text before and after.
  const JsonValue approval = content(R"({"t":"add-approval","b":"x"})");
  struct Case {
    const char* name;
    std::string sender;
    std::string request_from;
    std::string answer;
    std::string state;
    bool stored;
  };
  const std::string answer_yes =
      R"({"t":"add-answer","ts":2,"target":"$1","approval":)" + json::to_text(approval) + "}";
  const std::string answer_no = R"({"t":"add-answer","ts":2,"target":"$1"})";
  // An answer with an approval approves the request and one without it declines. Someone else's
  // request changes its state too, but the approval is kept only when the request came from this
  // account.
  const Case cases[] = {
      {"admin approves my request", alice, client.id, answer_yes, "approved", true},
      {"admin approves someone else's request", alice, bob, answer_yes, "approved", false},
      {"admin declines", alice, client.id, answer_no, "declined", false},
      {"a member who isn't an admin", bob, client.id, answer_yes, "open", false},
      {"a request that isn't there", alice, client.id,
       R"({"t":"add-answer","ts":2,"target":"$5","approval":1})", "open", false},
  };
  for (const Case& c : cases) {
    // An answer settles a request for good, so the next case needs an open one, and no approval
    // left over from the case before.
    messages(group) = {request(1, c.request_from)};
    chat(group).approvals.clear();
    // A request that is still open means that the answer had no effect, and then nothing is
    // reported.
    EXPECT_EQ(show(apply(group, c.sender, false, content(c.answer))),
              c.state == "open" ? "none" : "chat-event|" + group)
        << c.name;
    EXPECT_EQ(messages(group)[0].add_state, c.state) << c.name;
    EXPECT_EQ(chat(group).approvals.contains(id_of(1)), c.stored) << c.name;
    if (c.stored) {
      EXPECT_EQ(json::to_text(chat(group).approvals.at(id_of(1))), json::to_text(approval))
          << c.name;
    }
  }

  // A second answer finds the request settled.
  messages(group) = {request(1, client.id)};
  chat(group).approvals.clear();
  // Declines first and approves afterwards. The request must stay declined, and the late approval
  // must not be stored either.
  apply(group, alice, false, content(answer_no));
  EXPECT_EQ(show(apply(group, alice, false, content(answer_yes))), "none");
  EXPECT_EQ(messages(group)[0].add_state, "declined");
  EXPECT_TRUE(chat(group).approvals.empty());

  // A message with that ID that isn't a request can't be answered.
  messages(group) = {message(id_of(1), client.id, "just text")};
  EXPECT_EQ(show(apply(group, alice, false, content(answer_yes))), "none");
}

TEST_F(ContentTest, AnswersInAGroupThatCantBeReadAreIgnored) {
  // No MLS group behind the chat: nobody can be shown to be an admin.
  Message m = message(id_of(1), client.id, "");
  // Looks like a request from AddRequests, but the plain fixture has no MLS group to read the
  // admins from. The answer is then ignored without an error and the request stays open.
  m.add_who = bob;
  m.add_state = "open";
  messages(group) = {m};
  EXPECT_EQ(show(apply(group, alice, false,
                       content(R"({"t":"add-answer","ts":2,"target":"$1","approval":1})"))),
            "none");
  EXPECT_EQ(messages(group)[0].add_state, "open");
}

// ---- Verification --------------------------------------------------------------------------

class Verification : public ContentTest {
 protected:
  // Creates the MLS group behind the direct chat. A verification message can therefore be made,
  // and the failure moves on to posting it; that is why these tests expect a transport error and
  // not "unknown group".
  void SetUp() override {
    ContentTest::SetUp();
    mls::GroupExtension extension;
    extension.kind = "direct";
    extension.hub = "hs1.test";
    mls::create_group(client.mls, direct_id, extension);
  }
  // A round of this side that has revealed, waiting for the contact's secret `their_secret`.
  verify::VerifyState revealed_round(std::uint8_t their_secret) {
    // The commitment is computed from `their_secret`, so reveal(0x40, n) fits revealed_round(n)
    // and any other second argument is a mismatch. The epoch keeps its default, which tests about
    // a changed group overwrite.
    verify::VerifyState r;
    r.id.fill(0x40);
    r.mine = crypto::Secret(Bytes(32, 0x41));
    r.started = platform::now();
    r.theirs = verify::commitment(Bytes(32, their_secret));
    r.revealed = true;
    return r;
  }
  // Takes the length as an argument so that the tests can also write fields that are one byte too
  // short or too long.
  static std::string b64(std::size_t n, std::uint8_t b) { return json::base64url(Bytes(n, b)); }
  std::string reveal(std::uint8_t round, std::uint8_t secret) {
    // A round ID is 16 bytes and a secret 32, each made of one repeated byte. The round 0x40 is
    // the one that revealed_round makes.
    return R"({"t":"verify-reveal","ts":1,"round":")" + b64(16, round) + R"(","r":")" +
           b64(32, secret) + "\"}";
  }
  std::string commit(std::uint8_t round, std::uint8_t c) {
    // The 32 bytes go in as the commitment itself and aren't hashed from a secret. Tests that use
    // this look at how commitments are received, not at whether a secret fits them.
    return R"({"t":"verify-commit","ts":1,"round":")" + b64(16, round) + R"(","c":")" + b64(32, c) +
           "\"}";
  }
};

TEST_F(Verification, BadContentFails) {
  struct Case {
    const char* name;
    ChatKey key;
    std::string sender, content, error;
  };
  // Bob is a contact, but SetUp made a direct chat with Alice only, so "d:" + bob gives "no such
  // chat". The last cases come from the right person in the right chat and fail on a field that is
  // missing or has the wrong length.
  const Case cases[] = {
      {"from someone else", direct, bob, commit(1, 2),
       "verification content from someone who isn't this chat's contact"},
      {"in a group chat", group, alice, commit(1, 2), "verification codes are for direct chats"},
      {"in no chat", "d:" + bob, bob, reveal(1, 2), "no such chat"},
      {"round of 15 bytes", direct, alice,
       R"({"t":"verify-commit","ts":1,"round":")" + b64(15, 1) + R"(","c":")" + b64(32, 2) + "\"}",
       "bad round"},
      {"no round", direct, alice, R"({"t":"verify-reveal","ts":1,"r":")" + b64(32, 2) + "\"}",
       "missing byte field \"round\""},
      {"commitment of 31 bytes", direct, alice,
       R"({"t":"verify-commit","ts":1,"round":")" + b64(16, 1) + R"(","c":")" + b64(31, 2) + "\"}",
       "bad commitment"},
      {"reveal of 33 bytes", direct, alice,
       R"({"t":"verify-reveal","ts":1,"round":")" + b64(16, 1) + R"(","r":")" + b64(33, 2) + "\"}",
       "bad reveal"},
  };
  // Puts a running round in place, so that a bad content which ended or replaced it would be
  // noticed.
  client.rounds[direct] = revealed_round(7);
  const auto rounds = client.rounds;
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { apply(c.key, c.sender, false, content(c.content)); }), c.error)
        << c.name;
    EXPECT_EQ(client.rounds, rounds) << c.name;
  }
  // A chat whose group isn't there yet can't verify.
  chat(direct).group.reset();
  EXPECT_EQ(error_of([&] { apply(direct, alice, false, content(commit(1, 2))); }),
            "the chat isn't set up yet");
}

TEST_F(Verification, OwnDevicesAreIgnored) {
  // Not even checked: another device of this account runs its own side of the round.
  for (const std::string& c :
       {commit(1, 2), reveal(1, 2), std::string(R"({"t":"verify-reveal","ts":1})")})
    EXPECT_EQ(show(apply(direct, client.id, true, content(c))), "none") << c;
  EXPECT_TRUE(client.rounds.empty());
}

TEST_F(Verification, RevealsThatFindNothingToAnswerAreIgnored) {
  struct Case {
    const char* name;
    std::function<void(verify::VerifyState&)> change;
    std::string content;
  };
  // In the last case the secret 8 doesn't fit the commitment to 7. If a finished round were
  // checked again, its code would turn into a failure, so the unchanged round shows that the
  // outcome stands.
  const Case cases[] = {
      {"another round", [](verify::VerifyState&) {}, reveal(0x41, 7)},
      {"before this side revealed", [](verify::VerifyState& r) { r.revealed = false; },
       reveal(0x40, 7)},
      {"after the round ended",
       [](verify::VerifyState& r) { r.outcome = verify::Code{"ABCD-EFGH"}; }, reveal(0x40, 8)},
  };
  for (const Case& c : cases) {
    verify::VerifyState r = revealed_round(7);
    c.change(r);
    client.rounds[direct] = r;
    EXPECT_EQ(show(apply(direct, alice, false, content(c.content))), "none") << c.name;
    EXPECT_EQ(client.rounds.at(direct), r) << c.name;
  }
  // With no round at all, a reveal must not start one.
  client.rounds.clear();
  EXPECT_EQ(show(apply(direct, alice, false, content(reveal(0x40, 7)))), "none");
  EXPECT_TRUE(client.rounds.empty());
}

TEST_F(Verification, ASecretThatDoesntMatchItsCommitmentFailsTheRound) {
  // The contact committed to the secret 7 and now reveals 8. The mismatch isn't thrown as an
  // error: it becomes the outcome of the round, and the chat event tells the user interface to
  // show it.
  client.rounds[direct] = revealed_round(7);
  EXPECT_EQ(show(apply(direct, alice, false, content(reveal(0x40, 8)))), "chat-event|" + direct);
  EXPECT_EQ(client.rounds.at(direct).outcome,
            verify::VerifyOutcome(verify::Failed{
                "Their app's answer didn't match what it committed to. Someone may be in the "
                "middle; verify in person."}));

  // Without their commitment there is nothing the secret could match.
  verify::VerifyState r = revealed_round(7);
  // The secret is the one that would have fitted. What is missing is the commitment, and a missing
  // commitment must count as a mismatch rather than skip the check.
  r.theirs.reset();
  client.rounds[direct] = r;
  EXPECT_EQ(show(apply(direct, alice, false, content(reveal(0x40, 7)))), "chat-event|" + direct);
  EXPECT_TRUE(std::holds_alternative<verify::Failed>(client.rounds.at(direct).outcome));
}

TEST_F(Verification, AGroupThatKeepsChangingEndsTheRound) {
  verify::VerifyState r = revealed_round(7);
  // The secret 7 fits its commitment, so what decides here is the difference between the round's
  // epoch and the group's. With the restarts used up, the round ends instead of beginning again.
  r.epoch = 5;  // the group is at epoch 0 by now
  r.restarts = verify::max_restarts;
  client.rounds[direct] = r;
  EXPECT_EQ(show(apply(direct, alice, false, content(reveal(0x40, 7)))), "chat-event|" + direct);
  EXPECT_EQ(client.rounds.at(direct).outcome,
            verify::VerifyOutcome(verify::Failed{
                "The chat kept changing during verification (someone's devices changed). Try "
                "again in a minute."}));

  // Below the limit the round begins again; when that commitment can't be sent the round
  // stays as it was.
  r.restarts = 2;
  // Relies on max_restarts being greater than 2. If that limit were lowered to 2, this part would
  // end the round like the one above and no send would be tried.
  client.rounds[direct] = r;
  EXPECT_TRUE(
      failed_to_post(error_of([&] { apply(direct, alice, false, content(reveal(0x40, 7))); })));
  EXPECT_EQ(client.rounds.at(direct), r);
}

TEST_F(Verification, CommitmentsAreRecordedBeforeTheAnswerGoesOut) {
  // The contact's commitment for this side's round: it is kept and the round counts as
  // revealed even though the answer can't leave this offline client.
  verify::VerifyState r = revealed_round(7);
  // Turns the round into one that has just started: the contact's commitment isn't known and this
  // side's secret hasn't been revealed.
  r.theirs.reset();
  r.revealed = false;
  client.rounds[direct] = r;
  EXPECT_TRUE(
      failed_to_post(error_of([&] { apply(direct, alice, false, content(commit(0x40, 9))); })));
  verify::VerifyState expected = r;
  // The commitment 9 has to be held although the call fails. Compare ARoundThatLosesTheTieStands,
  // where a round that the contact starts is kept only after this side's commitment went out.
  expected.theirs.emplace();
  expected.theirs->fill(9);
  expected.revealed = true;
  EXPECT_EQ(client.rounds.at(direct), expected);

  // Delivered again, it is recognised by the commitment already held.
  EXPECT_EQ(show(apply(direct, alice, false, content(commit(0x40, 9)))), "none");
  EXPECT_EQ(client.rounds.at(direct), expected);
}

TEST_F(Verification, ARoundHearsOnlyTheContactsDeviceItPairedWith) {
  const Bytes phone(32, 0xA1), laptop(32, 0xA2);
  verify::VerifyState r = revealed_round(7);
  // Ties the round to the phone. Contents that name another device as their sender are then passed
  // over.
  r.partner = phone;
  client.rounds[direct] = r;
  // The laptop answers a round of its own with another device of this account: neither its
  // secret nor its commitments are this round's, and its fresh round waits while this one runs.
  for (const std::string& c : {reveal(0x40, 8), commit(0x40, 9), commit(0x05, 9)})
    EXPECT_EQ(show(apply_content(client, direct, alice, false, content(c), &laptop)), "none") << c;
  EXPECT_EQ(client.rounds.at(direct), r);
  // The phone's secret is checked as ever.
  EXPECT_EQ(show(apply_content(client, direct, alice, false, content(reveal(0x40, 8)), &phone)),
            "chat-event|" + direct);
  EXPECT_TRUE(std::holds_alternative<verify::Failed>(client.rounds.at(direct).outcome));
}

TEST_F(Verification, ARoundThatLosesTheTieStands) {
  // A fresh round of this side with a smaller ID than the contact's.
  verify::VerifyState r = revealed_round(7);
  r.theirs.reset();
  r.revealed = false;
  // When both sides start a round, the smaller ID stands. Against this round's 0x10 the contact's
  // 0x20 loses and is ignored, while 0x05 wins and calls for a commitment from this side.
  r.id.fill(0x10);
  client.rounds[direct] = r;
  EXPECT_EQ(show(apply(direct, alice, false, content(commit(0x20, 9)))), "none");
  EXPECT_EQ(client.rounds.at(direct), r);

  // A round that would replace it is kept only once its commitment was sent.
  EXPECT_TRUE(
      failed_to_post(error_of([&] { apply(direct, alice, false, content(commit(0x05, 9))); })));
  EXPECT_EQ(client.rounds.at(direct), r);
  // The same holds when there is no round to replace: the new one isn't left behind after its
  // commitment failed to go out.
  client.rounds.clear();
  EXPECT_TRUE(
      failed_to_post(error_of([&] { apply(direct, alice, false, content(commit(0x05, 9))); })));
  EXPECT_TRUE(client.rounds.empty());
}

// The code is hashed from both accounts' chain heads as their homes serve them now: a server
// cache that hasn't seen the contact's newest entry must not make this side's code differ from
// the contact's own.
TEST(VerificationCode, UsesChainHeadsReadAfresh) {
  test::TempDir dir;
  test::ChainServer server;
  Client client = test::offline_client(dir.path(), "me.hs1.test", server.url());
  // An hour back, so that the entry added 60 seconds later still lies in the past.
  const std::uint64_t t0 = platform::now() - 3600;
  test::TestChain me{"hs1.test", "me.hs1.test", t0}, bob{"hs2.test", "bob.hs2.test", t0};
  // Replaces the client's own ID with that of the served chain. The code covers both accounts' IDs
  // and chain heads, so the two have to belong together.
  client.id = me.state().id;
  const std::string bob_id = bob.state().id;
  client.peers[bob_id] = Peer{"bob.hs2.test", std::nullopt, PeerState::contact};
  // Tells the client at which home the contact's chain is to be asked for.
  client.chain_homes[bob_id] = "hs2.test";
  const Bytes group(32, 0x62);
  direct_chat(client, bob_id).group = group;
  mls::GroupExtension extension;
  extension.kind = "direct";
  extension.hub = "hs1.test";
  mls::create_group(client.mls, group, extension);

  // Bob added his phone; the server's cache still has his chain from before.
  server.serve(me.chain);
  // The order is what makes the cache stale: the chain is put into the cache first, then the phone
  // is added, and then the longer chain is served as the current one.
  server.serve_cached(bob.chain);
  bob.append(bob.dev1, {identity::op::add_device(test::pub(bob.dev2), "phone")}, t0 + 60);
  server.serve(bob.chain);

  const ChatKey key = "d:" + bob_id;
  const Bytes theirs(32, 0x07);
  // A round that lacks nothing but the contact's secret, so the reveal below completes it. The
  // commitment is computed from the same 32 bytes that are revealed.
  verify::VerifyState round;
  round.id.fill(0x40);
  round.mine = crypto::Secret(Bytes(32, 0x41));
  round.started = platform::now();
  round.theirs = verify::commitment(theirs);
  round.revealed = true;
  client.rounds.emplace(key, round);
  const JsonValue reveal = json::parse(R"({"t":"verify-reveal","ts":1,"round":")" +
                                       json::base64url(Bytes(16, 0x40)) + R"(","r":")" +
                                       json::base64url(theirs) + "\"}");
  ASSERT_TRUE(apply_content(client, key, bob_id, false, reveal));

  // Bob's digest is taken after the phone was added. A code made from the cached chain would use
  // the older digest and come out different.
  const std::string expected =
      verify::code_text(client.id, bob_id, mls::epoch_authenticator(client.mls, group),
                        me.state().digest, bob.state().digest, round.mine.view(), theirs);
  EXPECT_EQ(client.rounds.at(key).outcome, verify::VerifyOutcome(verify::Code{expected}));
  // Checks the requests as well as the result: those that the server received have to ask for a
  // fresh copy, this account's own chain included.
  for (const std::string& target : server.targets())
    EXPECT_NE(target.find("&fresh=1"), std::string::npos) << target;
}

// ---- Builders ------------------------------------------------------------------------------

TEST(ContentBuilders, WriteExactlyTheMembersThatApply) {
  const Bytes id(16, 1), target(16, 2), round(16, 3), secret(32, 4);
  const std::string i = json::base64url(id), g = json::base64url(target),
                    r = json::base64url(round), s = json::base64url(secret);
  TextContent plain;
  plain.id = id;
  plain.ts = 7;
  // The spaces are there to show that the builder writes the body as given, without trimming it.
  plain.body = " hi ";
  TextContent full = plain;
  full.reply = target;
  full.files = {JsonValue("f")};
  full.previews = {JsonValue("p")};
  full.receipt = true;
  struct Case {
    const char* name;
    JsonValue value;
    std::string text;
  };
  // The expected texts list the members sorted by name. Members that don't apply are left out
  // instead of being written as null or false: "remove" appears only when it is true. Typing is
  // different and writes "on" both ways. In group metadata a missing member means unchanged, so an
  // empty topic and a null avatar have to be written out. "AQI" is the base64url form of the bytes
  // 1 and 2, without padding.
  const Case cases[] = {
      {"plain text", text_content(plain),
       R"({"body":" hi ","id":")" + i + R"(","t":"text","ts":7})"},
      {"full text", text_content(full),
       R"({"body":" hi ","files":["f"],"id":")" + i +
           R"(","previews":["p"],"receipt":true,"reply":")" + g + R"(","t":"text","ts":7})"},
      {"file", file_content(id, 7, JsonValue("ref")),
       R"({"id":")" + i + R"(","ref":"ref","t":"file","ts":7})"},
      {"edit", edit_content(id, 7, target, "new"),
       R"({"body":"new","id":")" + i + R"(","t":"edit","target":")" + g + R"(","ts":7})"},
      {"react", react_content(id, 7, target, "+", false),
       R"({"emoji":"+","id":")" + i + R"(","t":"react","target":")" + g + R"(","ts":7})"},
      {"react removing", react_content(id, 7, target, "+", true),
       R"({"emoji":"+","id":")" + i + R"(","remove":true,"t":"react","target":")" + g +
           R"(","ts":7})"},
      {"delete", delete_content(id, 7, target),
       R"({"id":")" + i + R"(","t":"delete","target":")" + g + R"(","ts":7})"},
      {"typing on", typing_content(7, true), R"({"on":true,"t":"typing","ts":7})"},
      {"typing off", typing_content(7, false), R"({"on":false,"t":"typing","ts":7})"},
      {"receipt", receipt_content(7, target), R"({"t":"receipt","ts":7,"upto":")" + g + R"("})"},
      {"meta unchanged",
       group_meta_content(7, std::nullopt, std::nullopt, groups::PictureUnchanged{}),
       R"({"t":"group-meta","ts":7})"},
      {"meta all", group_meta_content(7, "N", "", GroupPicture{"image/png", Bytes{1, 2}}),
       R"({"avatar":{"data":"AQI","mime":"image/png"},"name":"N","t":"group-meta","topic":"","ts":7})"},
      {"meta picture removed",
       group_meta_content(7, std::nullopt, std::nullopt, groups::PictureRemoved{}),
       R"({"avatar":null,"t":"group-meta","ts":7})"},
      {"add request", add_request_content(id, 7, "qd:x"),
       R"({"id":")" + i + R"(","t":"add-request","ts":7,"who":"qd:x"})"},
      {"add answer yes", add_answer_content(7, target, JsonValue(true)),
       R"({"approval":true,"t":"add-answer","target":")" + g + R"(","ts":7})"},
      {"add answer no", add_answer_content(7, target, std::nullopt),
       R"({"t":"add-answer","target":")" + g + R"(","ts":7})"},
      {"verify commit", verify_commit_content(7, round, secret),
       R"({"c":")" + s + R"(","round":")" + r + R"(","t":"verify-commit","ts":7})"},
      {"verify reveal", verify_reveal_content(7, round, secret),
       R"({"r":")" + s + R"(","round":")" + r + R"(","t":"verify-reveal","ts":7})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::to_text(c.value), c.text) << c.name;
  // Message IDs have the 16 bytes that id_of uses too. Two calls have to give different IDs,
  // because a repeated ID would make the second message look like a repeated delivery.
  EXPECT_EQ(new_content_id().size(), 16u);
  EXPECT_NE(new_content_id(), new_content_id());
}

TEST(ContentBuilders, WhatIsBuiltIsWhatIsApplied) {
  // A sender's content read back by a receiver gives the message the sender keeps.
  test::TempDir dir;
  Client client = test::offline_client(dir.path());
  const std::string alice = test::fresh_identity_id();
  direct_chat(client, alice);
  TextContent text;
  text.id = Bytes(16, 5);
  text.ts = 9;
  text.body = "hello";
  text.reply = Bytes(16, 6);
  text.receipt = true;
  // Goes through text and back, so the written form is tested and not just the JSON value in
  // memory.
  ASSERT_TRUE(apply_content(client, "d:" + alice, alice, false,
                            json::parse(json::to_text(text_content(text)))));
  const Message& m = client.chats.at("d:" + alice).messages.at(0);
  EXPECT_EQ(m.id, json::base64url(Bytes(16, 5)));
  EXPECT_EQ(m.reply, json::base64url(Bytes(16, 6)));
  EXPECT_TRUE(m.ask_receipt);
  EXPECT_EQ(m.body, "hello");
}

// ---- Sending: the checks before anything goes out -----------------------------------------

TEST_F(ContentTest, SendersRefuseBeforeSending) {
  // Three targets that can't be edited, for different reasons: one is Alice's, one is a note, and
  // one is this account's but deleted. The last has to be our own, or the refusal would be about
  // the sender instead.
  Message theirs = message(id_of(1), alice, "theirs");
  Message note = note_message("a note", 1);
  note.id = id_of(2);
  Message gone = message(id_of(3), client.id, "");
  gone.deleted = true;
  gone.out = true;
  messages(group) = {theirs, note, gone};
  // A chat without a group ID. Its name is set because the refusal mentions it.
  Chat unready;
  unready.kind = ChatKind::group;
  unready.name = "Unready";
  client.chats["g:unready"] = unready;

  struct Case {
    const char* name;
    std::function<void()> run;
    std::string error;
  };
  // A check that didn't stop its call would let it run on to the MLS layer and end in "unknown
  // group", so the exact text matters. The blank text includes the em space U+2003, which shows
  // that blank isn't limited to ASCII. Reacting to Alice's message is allowed in itself, so those
  // cases fail on the emoji.
  const Case cases[] = {
      {"text to a chat without a group", [&] { send_text(client, "g:unready", "hi"); },
       "no chat with Unready yet"},
      {"text to nobody", [&] { send_text(client, "@nobody", "hi"); },
       "no contact nobody (run sync first?)"},
      {"blank text", [&] { send_text(client, group, " \t\n\xE2\x80\x83"); }, "an empty message"},
      {"reply that isn't base64url", [&] { send_text(client, group, "hi", "no!"); },
       "bad base64url: "},
      {"edit of someone else's", [&] { edit(client, group, id_of(1), "x"); },
       "only the person who sent a message can change it"},
      {"edit of a note", [&] { edit(client, group, id_of(2), "x"); },
       "only the person who sent a message can change it"},
      {"edit of a deleted message", [&] { edit(client, group, id_of(3), "x"); },
       "that message was deleted"},
      {"edit of a missing message", [&] { edit(client, group, id_of(4), "x"); }, "no such message"},
      {"delete of someone else's", [&] { delete_message(client, group, id_of(1)); },
       "only the person who sent a message can change it"},
      {"react with nothing", [&] { react(client, group, id_of(1), "", false); },
       "a reaction is one emoji"},
      {"react with 33 bytes", [&] { react(client, group, id_of(1), std::string(33, 'x'), false); },
       "a reaction is one emoji"},
      {"react to a deleted message", [&] { react(client, group, id_of(3), "+", false); },
       "no such message"},
      {"react to a missing message", [&] { react(client, group, id_of(4), "+", false); },
       "no such message"},
      {"typing in a chat without a group", [&] { typing(client, "g:unready", true); },
       "no chat with Unready yet"},
      {"receipts with a contact without a chat",
       [&] { set_receipts(client, "bob.hs1.test", true); }, "no such chat"},
      {"asking for receipts with a contact without a chat",
       [&] { set_ask_receipts(client, "bob.hs1.test", true); }, "no such chat"},
  };
  const ChatMap before = client.chats;
  for (const Case& c : cases) {
    const std::string error = error_of(c.run);
    // Compares the beginning only, because the base64url error goes on after its colon.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name << ": " << error;
    EXPECT_EQ(client.chats, before) << c.name;
  }
  // A blank edit is refused only once the target is known to be ours.
  Message mine = message(id_of(5), client.id, "mine");
  mine.out = true;
  messages(group).push_back(mine);
  EXPECT_EQ(error_of([&] { edit(client, group, id_of(5), "   "); }),
            "an empty message; delete it instead");
  // Compares addresses, since callers change the message through the returned reference; a copy
  // would have the same content and still be wrong.
  EXPECT_EQ(&find_own_message(client, group, id_of(5)), &messages(group).back());
}

TEST_F(ContentTest, AFailedSendLeavesTheChatAsItWas) {
  // The chat's group isn't in this client's MLS store, so nothing can go out.
  Message mine = message(id_of(5), client.id, "mine");
  mine.out = true;
  messages(group) = {mine, message(id_of(6), alice, "theirs")};
  const ChatMap before = client.chats;
  // These calls pass the checks of SendersRefuseBeforeSending: the edited and deleted message is
  // our own, and the reaction goes to an existing one. What stops them is the missing MLS group.
  const std::function<void()> sends[] = {
      [&] { send_text(client, group, " hi"); },
      [&] { edit(client, group, id_of(5), "new"); },
      [&] { delete_message(client, group, id_of(5)); },
      [&] { react(client, group, id_of(6), "+", false); },
  };
  for (std::size_t i = 0; i < std::size(sends); ++i) {
    EXPECT_EQ(error_of(sends[i]), unknown_group) << "send " << i;
    // The local change must wait for the send. Otherwise the chat would show a text, an edit or a
    // reaction that nobody else received.
    EXPECT_EQ(client.chats, before) << "send " << i;
  }
}

TEST_F(ContentTest, ReceiptSettingsAreSavedAndSendNothingUndue) {
  Message in = message(id_of(1), alice, "asks");
  in.ask_receipt = true;
  Message mine = message(id_of(2), client.id, "mine");
  mine.out = true;
  mine.ask_receipt = true;

  // No receipts decided: marking read sends nothing (the offline client would fail to).
  messages(group) = {in};
  // `send_receipts` is an optional, and here it hasn't been set. An undecided setting must act
  // like a refusal and not like consent.
  mark_read(client, group);
  EXPECT_EQ(chat(group).receipted, "");

  // Receipts on, but the only message that asked is already covered, or is our own.
  chat(group).receipted = id_of(1);
  set_receipts(client, group, true);
  EXPECT_EQ(chat(group).send_receipts, std::optional<bool>(true));
  // Our own message stands after the covered one and asks for a receipt too, but an account
  // doesn't send receipts for its own messages.
  messages(group) = {in, mine};
  mark_read(client, group);
  EXPECT_EQ(chat(group).receipted, id_of(1));

  // Receipts on with a message due: the receipt can't leave, so nothing is marked.
  chat(group).receipted.clear();
  EXPECT_EQ(error_of([&] { mark_read(client, group); }), unknown_group);
  EXPECT_EQ(chat(group).receipted, "");
  // When the covered message is gone, everything counts again.
  chat(group).receipted = id_of(9);
  // $9 isn't in the list, so the mark covers nothing. It also keeps its old value after the failed
  // send.
  EXPECT_EQ(error_of([&] { mark_read(client, group); }), unknown_group);
  EXPECT_EQ(chat(group).receipted, id_of(9));

  set_ask_receipts(client, group, true);
  set_receipts(client, group, false);
  // Loads the profile from disk although the test never saves it, so the two setters must have
  // written it themselves. A stored false also has to come back as false, not as undecided.
  const Client loaded = store::load_profile(client.folder);
  EXPECT_TRUE(loaded.chats.at(group).ask_receipts);
  EXPECT_EQ(loaded.chats.at(group).send_receipts, std::optional<bool>(false));
}

}  // namespace
}  // namespace corvane::client::content
