/*
 * Checks how chats, legacy history lines and signed chains turn into text and back. Tables of
 * cases feed write_chats and read_chats: round trips compare both values and text, exact-text
 * cases fix which members get written, and damage cases expect defaults or fewer entries instead
 * of an exception. The writer is strict where the readers are lenient, so an out-of-range integer
 * must raise a Defect. read_history_file is checked for turning old per-contact lines into direct
 * chats, and read_chains for dropping an account whole when one entry is bad.
 */
#include "core/client/sync/chats_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>

#include "crypto/secret.h"

namespace corvane::client {

// Failures show records in their stored form rather than as raw bytes.
void PrintTo(const Chat& c, std::ostream* os) {
  // gtest calls this while it is already reporting a failure. The chats in the out-of-range cases
  // make write_chats throw, and a Defect leaving here would hide the mismatch being reported.
  try {
    *os << sync::write_chats({{"", c}});
  } catch (const Defect&) {
    *os << "(a chat the writer refuses)";
  }
}

}  // namespace corvane::client

namespace corvane::signed_ {

// gtest finds PrintTo by argument-dependent lookup, so the overload has to sit in the namespace of
// SignedRecord, not next to the tests.
void PrintTo(const SignedRecord& r, std::ostream* os) { *os << to_text(r); }

}  // namespace corvane::signed_

namespace corvane::client::sync {
namespace {

using json::JsonValue;

const std::string alice = "qd:aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string bob = "qd:bbbbbbbbbbbbbbbbbbbbbbbb";
const std::string carol = "qd:cccccccccccccccccccccccc";

const Bytes hash32(32, 0x11);
const std::string hash32_text = json::base64url(hash32);
// One byte short of a valid hash; the "applied" cases use it to show that the reader checks the
// decoded length and not just the encoding.
const std::string hash31_text = json::base64url(Bytes(31, 0x11));

// Everything but body and ts stays at its default, so message("a") equals what the reader makes of
// a record holding just {"body":"a"}. The default ts of 0 is also what a missing or malformed ts
// reads as.
Message message(std::string body, std::uint64_t ts = 0) {
  Message m;
  m.body = std::move(body);
  m.ts = ts;
  return m;
}

// Lets a table entry build its chat inside the initializer. The change runs before this returns,
// so lambdas may capture locals by reference.
Chat chat_with(const std::function<void(Chat&)>& change) {
  Chat c;
  change(c);
  return c;
}

// Leaves kind alone and relies on a default Chat being a direct one. Without a group the member
// stays unset, which differs from a group of zero bytes.
Chat direct_chat(std::string peer, std::optional<Bytes> group = std::nullopt) {
  Chat c;
  c.peer = std::move(peer);
  c.group = std::move(group);
  return c;
}

// Every member away from its default, with values that trip a sloppy writer: texts that need
// escaping, the largest number I-JSON allows, non-ASCII map keys.
Message full_message() {
  // The send state keeps its default here; the round-trip case with one message on its way and one
  // not sent covers the other states.
  Message m;
  m.id = json::base64url(Bytes(16, 0xab));
  m.from = bob;
  m.out = true;
  m.body = "hi \"there\"\n\\ \xc3\xa9";
  // The largest value the writer accepts. The range test refuses the next one up, so the two
  // together pin the limit from both sides.
  m.ts = json::max_int;
  m.system = true;
  m.edited = true;
  m.deleted = true;
  m.ask_receipt = true;
  m.unsupported = true;
  m.reply = json::base64url(Bytes(16, 0x01));
  m.add_who = carol;
  // Needs add_who beside it: the writer leaves out an add_state that stands alone, and the round
  // trip would then lose it.
  m.add_state = "approved";
  m.reactions = {{"\xf0\x9f\x91\x8d", {alice, bob}}, {"\xf0\x9f\x8e\x89", {carol}}};
  m.read_by = {alice, carol};
  JsonValue file = JsonValue::object();
  file.set("id", "m1");
  // Bytes inside a kept JSON value come back as their base64url text, so the fixture
  // holds the text.
  file.set("key", json::base64url(Bytes(16, 5)));
  file.set("size", 1234);
  // The second element is an array, not an object, because files are kept as arbitrary JSON
  // values.
  m.files = {file, JsonValue(json::Array{1, "x"})};
  // Members in canonical order: the file keeps a value's meaning, not its member order.
  JsonValue preview = JsonValue::object();
  preview.set("title", "Example");
  preview.set("url", "https://example.org/");
  m.previews = {preview};
  m.delivery = json::base64url(Bytes(16, 0x02));
  // Written because delivery is set just above. Without a delivery the writer skips the blob and
  // the message would not read back equal.
  m.blob = Bytes(32, 0x03);
  return m;
}

Chat full_chat() {
  Chat c;
  c.kind = ChatKind::group;
  c.group = Bytes(32, 0x09);
  c.peer = alice;
  c.name = "Friends";
  c.topic = "Weekend \"plans\"";
  // The first byte is not ASCII and not valid UTF-8 in this place, so the bytes survive only if
  // they are stored encoded. In the text the picture becomes two members, picture and
  // picture_mime.
  c.picture = GroupPicture{"image/png", Bytes{0x89, 'P', 'N', 'G'}};
  c.left = true;
  c.leaving = true;
  c.frozen = "a commit broke the group rules";
  c.fail_since = 1700000000;
  c.undecided_since = json::max_int;
  JsonValue approval = JsonValue::object();
  approval.set("by", bob);
  approval.set("sig", json::base64url(Bytes(64, 4)));
  // The null approval must come back as an entry with a null value, not as a missing "req-2".
  c.approvals = {{"req-1", approval}, {"req-2", JsonValue(nullptr)}};
  c.applied = {{1, hash32}, {static_cast<std::uint64_t>(json::max_int), Bytes(32, 0x22)}};
  c.successor = Successor{"g:" + json::base64url(Bytes(32, 0x0a)), bob};
  c.ask_receipts = true;
  c.send_receipts = true;
  c.receipted = json::base64url(Bytes(16, 0x01));
  // Kept below the two messages on purpose. A missing or invalid seen reads as the message count,
  // so a value of 2 could not tell a stored number from that fallback.
  c.seen = 1;
  c.messages = {full_message(), message("plain", 7)};
  return c;
}

TEST(ChatsFile, WrittenChatsReadBackUnchanged) {
  struct Case {
    const char* name;
    ChatMap chats;
  };
  // Each chat must already be in the form the reader returns, or the comparison fails for reasons
  // unrelated to the case. For example, seen may not exceed the number of messages, and a blob
  // needs a delivery.
  const Case cases[] = {
      {"no chats", {}},
      {"every member set", {{"g:" + json::base64url(Bytes(32, 0x09)), full_chat()}}},
      {"defaults only", {{"d:" + alice, Chat{}}}},
      {"send receipts decided off",
       {{"d:" + bob, chat_with([](Chat& c) { c.send_receipts = false; })}}},
      {"successor without a known author", {{"d:" + bob, chat_with([](Chat& c) {
                                               c.successor = Successor{"g:x", ""};
                                             })}}},
      {"group ID of any length", {{"d:" + bob, direct_chat(bob, Bytes{1, 2, 3})}}},
      {"empty picture", {{"g:p", chat_with([](Chat& c) {
                            // A picture with no type and no bytes is still a picture that is set;
                            // treating empty as absent would fail this case.
                            c.picture = GroupPicture{"", {}};
                          })}}},
      {"add request without a state", {{"d:" + bob, chat_with([](Chat& c) {
                                          Message m = message("add?");
                                          m.add_who = carol;
                                          // seen stays 0 with one message present, so the writer
                                          // has to store the 0: if it were left out, the reader
                                          // would take the count and return 1.
                                          c.messages = {m};
                                        })}}},
      {"delivery without a blob", {{"d:" + bob, chat_with([](Chat& c) {
                                      Message m = message("got it", 3);
                                      m.delivery = "abc";
                                      c.messages = {m};
                                      c.seen = 1;
                                    })}}},
      {"own messages on their way and not sent", {{"d:" + bob, chat_with([](Chat& c) {
                                                     Message sending = message("on its way", 4);
                                                     // The reader ignores a send state on a received
                                                     // message, so out must be true for sending or
                                                     // not_sent to survive.
                                                     sending.out = true;
                                                     sending.send_state = SendState::sending;
                                                     Message failed = message("refused", 5);
                                                     failed.out = true;
                                                     failed.send_state = SendState::not_sent;
                                                     failed.send_error = "send rejected: x";
                                                     c.messages = {sending, failed};
                                                     c.seen = 2;
                                                   })}}},
      {"several chats",
       {{"d:" + alice, direct_chat(alice, Bytes(32, 1))},
        {"d:" + bob, direct_chat(bob)},
        {"g:" + json::base64url(Bytes(32, 0x09)), full_chat()}}},
  };
  for (const Case& c : cases) {
    const std::string text = write_chats(c.chats);
    EXPECT_EQ(read_chats(text), c.chats) << c.name << ": " << text;
    // Writes what was read once more, which catches a difference in the text that equality of the
    // two maps would not show.
    EXPECT_EQ(write_chats(read_chats(text)), text) << c.name << ": not stable";
  }
}

// Compares the text byte for byte, so it also pins the member order: names come out sorted, as in
// kind, messages, seen, send_receipts. A new optional member must be left out at its default or
// these texts change.
TEST(ChatsFile, WritesOptionalMembersOnlyAwayFromTheirDefaults) {
  struct Case {
    const char* name;
    ChatMap chats;
    std::string text;
  };
  const Case cases[] = {
      {"no chats", {}, "{}"},
      {"a default chat keeps only its kind, seen and messages",
       {{"d:x", Chat{}}},
       R"({"d:x":{"kind":"direct","messages":[],"seen":0}})"},
      {"a default message keeps only its always-written members",
       {{"d:x", chat_with([](Chat& c) { c.messages = {Message{}}; })}},
       R"({"d:x":{"kind":"direct","messages":[{"body":"","from":"","id":"","out":false,"ts":0}],"seen":0}})"},
      {"group and peer when present",
       {{"g:x", chat_with([](Chat& c) {
           c.kind = ChatKind::group;
           c.group = Bytes{1, 2, 3};
           // An empty peer that is set is written as "peer":"", while an unset one is left out.
           // The group bytes 1, 2, 3 become the base64url text AQID.
           c.peer = "";
         })}},
       R"({"g:x":{"group":"AQID","kind":"group","messages":[],"peer":"","seen":0}})"},
      {"seen above the message count is capped",
       {{"d:x", chat_with([](Chat& c) {
           c.messages = {message("a", 1)};
           // With one message stored, 5 is written as 1, so the text never claims more seen
           // messages than it holds.
           c.seen = 5;
         })}},
       R"({"d:x":{"kind":"direct","messages":[{"body":"a","from":"","id":"","out":false,"ts":1}],"seen":1}})"},
      {"send receipts false is written",
       {{"d:x", chat_with([](Chat& c) { c.send_receipts = false; })}},
       R"({"d:x":{"kind":"direct","messages":[],"seen":0,"send_receipts":false}})"},
      {"successor_by goes with successor even when empty",
       {{"d:x", chat_with([](Chat& c) {
           c.successor = Successor{"g:y", ""};
         })}},
       R"({"d:x":{"kind":"direct","messages":[],"seen":0,"successor":"g:y","successor_by":""}})"},
      {"add_state goes with add_who, blob with delivery",
       {{"d:x", chat_with([](Chat& c) {
           Message m = message("b", 2);
           m.add_who = "w";
           m.delivery = "d";
           // The blob is empty but still written as "", because delivery decides whether the
           // member appears. In the same way add_who brings along the unset add_state as "".
           m.blob = {};
           c.messages = {m};
           c.seen = 1;
         })}},
       R"({"d:x":{"kind":"direct","messages":[{"add_state":"","add_who":"w","blob":"","body":"b","delivery":"d","from":"","id":"","out":false,"ts":2}],"seen":1}})"},
      {"add_state and blob alone are not written",
       {{"d:x", chat_with([](Chat& c) {
           Message m = message("b", 2);
           // Neither add_who nor delivery is set, so this state and the blob below vanish from the
           // text without an error.
           m.add_state = "open";
           m.blob = {1};
           c.messages = {m};
         })}},
       R"({"d:x":{"kind":"direct","messages":[{"body":"b","from":"","id":"","out":false,"ts":2}],"seen":0}})"},
      {"applied as epoch and hash pairs",
       {{"d:x", chat_with([](Chat& c) {
           // An epoch is a number, and JSON member names are texts, so each entry is written as a
           // pair: epoch 3 gives [3,"<hash>"] inside the outer array.
           c.applied = {{3, hash32}};
         })}},
       R"({"d:x":{"applied":[[3,")" + hash32_text +
           R"("]],"kind":"direct","messages":[],"seen":0}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_chats(c.chats), c.text) << c.name;
}

TEST(ChatsFile, ReadsDamagedDocumentsAsFewerChats) {
  struct Case {
    const char* name;
    std::string text;
    ChatMap want;
  };
  // Damage is contained at two levels. Text that does not parse, repeats a chat key or is not an
  // object at the top gives an empty map, while a single chat of the wrong type becomes a default
  // chat and its neighbour is kept.
  const Case cases[] = {
      {"empty text (missing file)", "", {}},
      {"not JSON", R"({"d:x":{"kind":"direct")", {}},
      {"a repeated chat key", R"({"d:x":{},"d:x":{}})", {}},
      {"an array", R"([{"kind":"group"}])", {}},
      {"a text", R"("chats")", {}},
      {"a chat that is not an object reads as a default direct chat",
       R"({"g:a":[1,2],"g:b":{"kind":"group"}})",
       {{"g:a", Chat{}}, {"g:b", chat_with([](Chat& c) { c.kind = ChatKind::group; })}}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_chats(c.text), c.want) << c.name;
}

// Each case is the inside of one chat record stored under "d:x".
TEST(ChatsFile, ReadsMalformedMembersAsDefaults) {
  // These carry a body and nothing else, matching the short records below. The third is named c3
  // because c is the lambda parameter.
  const Message a = message("a"), b = message("b"), c3 = message("c");
  struct Case {
    const char* name;
    std::string record;
    Chat want;
  };
  const Case cases[] = {
      // kind
      {"kind group", R"("kind":"group")", chat_with([](Chat& c) { c.kind = ChatKind::group; })},
      {"kind differing in case", R"("kind":"Group")", Chat{}},
      {"kind not a text", R"("kind":1)", Chat{}},
      // seen
      {"seen above the message count",
       R"("seen":10,"messages":[{"body":"a"},{"body":"b"},{"body":"c"}])", chat_with([&](Chat& c) {
         c.messages = {a, b, c3};
         c.seen = 3;
       })},
      {"seen missing", R"("messages":[{"body":"a"},{"body":"b"},{"body":"c"}])",
       chat_with([&](Chat& c) {
         c.messages = {a, b, c3};
         // The record has no seen, so the messages all count as seen and the value is 3, not 0. A
         // negative or text value takes the same path below.
         c.seen = 3;
       })},
      {"seen negative", R"("seen":-1,"messages":[{"body":"a"},{"body":"b"},{"body":"c"}])",
       chat_with([&](Chat& c) {
         c.messages = {a, b, c3};
         c.seen = 3;
       })},
      {"seen a text", R"("seen":"2","messages":[{"body":"a"},{"body":"b"},{"body":"c"}])",
       chat_with([&](Chat& c) {
         c.messages = {a, b, c3};
         // The text "2" is not converted. It counts as malformed, which gives the message count 3
         // and not 2.
         c.seen = 3;
       })},
      {"seen below the count", R"("seen":2,"messages":[{"body":"a"},{"body":"b"},{"body":"c"}])",
       chat_with([&](Chat& c) {
         c.messages = {a, b, c3};
         c.seen = 2;
       })},
      {"seen capped by the messages that survive", R"("seen":3,"messages":[{"body":"a"},{}])",
       chat_with([&](Chat& c) {
         c.messages = {a};
         // The empty object has no body and is dropped first; the stored 3 is then capped by the
         // one message left. Capping before the drop would leave 2.
         c.seen = 1;
       })},
      // send states: only an own message can be on its way or not sent
      {"a received message that says it is sending reads as sent",
       R"("messages":[{"body":"a","send":"sending"}])", chat_with([&](Chat& c) {
         c.messages = {a};
         c.seen = 1;
       })},
      {"an unknown send state reads as sent",
       R"("messages":[{"body":"a","out":true,"send":"lost"}])", chat_with([&](Chat& c) {
         Message m = a;
         m.out = true;
         // Only the state falls back to its default; out stays true and the message is not dropped
         // over an unknown word.
         c.messages = {m};
         c.seen = 1;
       })},
      // messages
      {"messages not an array", R"("seen":1,"messages":{"body":"a"})", Chat{}},
      {"messages without a text body are dropped, the rest kept in order",
       R"("messages":[{"body":"a"},{"id":"x"},{"body":5},"b",[{"body":"b"}],null,{"body":"b"},{"body":"c"}])",
       chat_with([&](Chat& c) {
         // Eight elements go in and three come out. A missing body, a number as body, a bare text,
         // a nested array and null each lose their own element without disturbing the order of the
         // rest.
         c.messages = {a, b, c3};
         c.seen = 3;
       })},
      {"ts negative or a text reads as 0, the message stays",
       R"("messages":[{"body":"a","ts":-4},{"body":"b","ts":"9"},{"body":"c","ts":9}])",
       chat_with([&](Chat& c) {
         // Both -4 and the text "9" become 0, while the number 9 is kept. A bad time costs the
         // time, not the message.
         c.messages = {a, b, message("c", 9)};
         c.seen = 3;
       })},
      {"message members of the wrong type take their defaults",
       R"("messages":[{"body":"a","id":1,"from":false,"out":"yes","system":1,"edited":"true",)"
       R"("deleted":null,"ask_receipt":0,"unsupported":[],"reply":[],"add_who":5,"add_state":{},)"
       R"("reactions":["x"],"read_by":"x","files":{"a":1},"previews":"p","delivery":1,"blob":"!"}])",
       chat_with([&](Chat& c) {
         // Nothing is coerced: "yes" does not make out true and 1 does not make system true, so
         // the result equals the plain message.
         c.messages = {a};
         c.seen = 1;
       })},
      {"reactions: text elements as a set, non-array members dropped",
       R"("messages":[{"body":"a","reactions":{"+":[")" + bob + R"(",")" + bob + R"(",3],"-":")" +
           carol + R"("}}])",
       chat_with([&](Chat& c) {
         Message m = a;
         // bob appears twice and collapses to one, and the 3 is skipped. The "-" reaction holds a
         // bare text instead of an array, so its key disappears and is not left with an empty set.
         m.reactions = {{"+", {bob}}};
         c.messages = {m};
         c.seen = 1;
       })},
      {"read_by: text elements as a set",
       R"("messages":[{"body":"a","read_by":[")" + carol + R"(",")" + bob + R"(",")" + carol +
           R"(",1,null]}])",
       chat_with([&](Chat& c) {
         Message m = a;
         m.read_by = {bob, carol};
         c.messages = {m};
         c.seen = 1;
       })},
      {"files and previews kept element by element unchanged",
       R"("messages":[{"body":"a","files":[{"id":"m"},2,"x"],"previews":[{"url":"u"},null]}])",
       chat_with([&](Chat& c) {
         Message m = a;
         JsonValue f = JsonValue::object();
         f.set("id", "m");
         // The bare 2 and "x" stay in the list; the reader does not filter by type here, unlike in
         // messages or reactions.
         m.files = {f, 2, "x"};
         JsonValue p = JsonValue::object();
         p.set("url", "u");
         m.previews = {p, nullptr};
         c.messages = {m};
         c.seen = 1;
       })},
      {"blob as base64url text",
       R"("messages":[{"body":"a","delivery":"d","blob":")" + hash32_text + R"("}])",
       chat_with([&](Chat& c) {
         Message m = a;
         m.delivery = "d";
         m.blob = hash32;
         c.messages = {m};
         c.seen = 1;
       })},
      // group, peer and picture
      {"group as base64url text of any length", R"("group":"AQID")", chat_with([](Chat& c) {
         // Three bytes are accepted because the reader sets no length for a group ID, in contrast
         // to the hashes in applied, which must have 32.
         c.group = Bytes{1, 2, 3};
       })},
      {"group not base64url", R"("group":"a+b/")", Chat{}},
      {"group a number", R"("group":5)", Chat{}},
      {"peer not a text", R"("peer":["x"])", Chat{}},
      {"picture_mime without picture", R"("picture_mime":"image/png")", Chat{}},
      {"picture without picture_mime", R"("picture":"AQID")", Chat{}},
      {"picture with a mime that is not a text", R"("picture_mime":1,"picture":"AQID")", Chat{}},
      {"picture and its mime", R"("picture_mime":"image/png","picture":"AQID")",
       chat_with([](Chat& c) {
         // Both halves are required: the cases above show that a picture without a text mime, or a
         // mime without a picture, reads as no picture.
         c.picture = GroupPicture{"image/png", {1, 2, 3}};
       })},
      // successor
      {"successor without successor_by", R"("successor":"g:y")", chat_with([](Chat& c) {
         // The pair is not symmetric. A successor alone is kept with an empty author, whereas
         // successor_by alone yields no successor.
         c.successor = Successor{"g:y", ""};
       })},
      {"successor_by without successor", R"("successor_by":")" + bob + R"(")", Chat{}},
      {"successor not a text", R"("successor":1,"successor_by":")" + bob + R"(")", Chat{}},
      // send_receipts
      {"send_receipts false", R"("send_receipts":false)",
       chat_with([](Chat& c) { c.send_receipts = false; })},
      {"send_receipts not a bool", R"("send_receipts":"yes")", Chat{}},
      // applied
      {"applied: only epochs with a 32-byte hash",
       R"("applied":[[3,")" + hash32_text + R"("],[4,")" + hash31_text + R"("],"x",[-1,")" +
           hash32_text + R"("],[5],["7",")" + hash32_text + R"("],[6,")" + hash32_text +
           R"(","extra"]])",
       chat_with([&](Chat& c) {
         // Of seven elements, epochs 3 and 6 survive. Epoch 4 has a 31-byte hash, "x" is no pair,
         // -1 is negative, 5 has no hash and "7" is a text. A third element, as in the entry for
         // 6, is ignored.
         c.applied = {{3, hash32}, {6, hash32}};
       })},
      {"applied not an array", R"("applied":{"3":"x"})", Chat{}},
      // approvals
      {"approvals kept unchanged", R"("approvals":{"r1":{"x":[1,"y"]},"r2":null})",
       chat_with([](Chat& c) {
         JsonValue v = JsonValue::object();
         v.set("x", json::Array{1, "y"});
         c.approvals = {{"r1", v}, {"r2", nullptr}};
       })},
      {"approvals not an object", R"("approvals":[1])", Chat{}},
      // numbers, bools and texts
      {"times negative or texts", R"("fail_since":-5,"undecided_since":"7")", Chat{}},
      {"times", R"("fail_since":12,"undecided_since":34)", chat_with([](Chat& c) {
         c.fail_since = 12;
         c.undecided_since = 34;
       })},
      {"bools that are not bools", R"("left":1,"leaving":"true","ask_receipts":null)", Chat{}},
      {"texts that are not texts", R"("name":1,"topic":true,"frozen":[],"receipted":{})", Chat{}},
  };
  for (const Case& c : cases) {
    // A record holds bare members without their braces, so the wrapping here must close both the
    // chat and the document.
    const std::string text = R"({"d:x":{)" + c.record + "}}";
    const ChatMap got = read_chats(text);
    EXPECT_EQ(got, (ChatMap{{"d:x", c.want}})) << c.name << ": " << text;
  }
}

TEST(ChatsFile, RefusesIntegersOutsideIJsonRange) {
  constexpr std::uint64_t too_big = static_cast<std::uint64_t>(json::max_int) + 1;
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    Chat chat;
  };
  // The largest unsigned value wraps to -1 as a signed 64-bit integer, which a signed range
  // check alone would let through.
  const Case cases[] = {
      {"message ts", chat_with([&](Chat& c) { c.messages = {message("a", too_big)}; })},
      {"message ts at the top of uint64",
       chat_with([&](Chat& c) { c.messages = {message("a", largest)}; })},
      {"fail_since", chat_with([&](Chat& c) { c.fail_since = too_big; })},
      {"undecided_since", chat_with([&](Chat& c) { c.undecided_since = largest; })},
      {"applied epoch", chat_with([&](Chat& c) {
         c.applied = {{too_big, hash32}};
       })},
      {"applied epoch at the top of uint64", chat_with([&](Chat& c) {
         c.applied = {{largest, hash32}};
       })},
  };
  for (const Case& c : cases) {
    // The bad chat sits beside a full, valid one, so the test also fails if the writer skips the
    // bad chat and writes the rest.
    const ChatMap chats{{"d:a", full_chat()}, {"d:b", c.chat}};
    try {
      const std::string text = write_chats(chats);
      ADD_FAILURE() << c.name << ": written as " << text;
    } catch (const Defect& e) {
      // Comparing the message makes sure the refusal comes from the range check and not from some
      // other Defect.
      EXPECT_STREQ(e.what(), "integer outside I-JSON range") << c.name;
    }
  }
}

TEST(HistoryFile, ConvertsLegacyLinesIntoDirectChats) {
  const Bytes g_bob(32, 0xb0);
  const Bytes g_carol(32, 0xc0);
  // Maps a contact to its group ID. Every contact listed here gets a chat even when the history
  // text is missing or unreadable.
  const std::map<std::string, Bytes> groups{{bob, g_bob}, {carol, g_carol}};
  auto line = [](bool out, std::string from, std::string body, std::uint64_t ts) {
    Message m = message(std::move(body), ts);
    m.out = out;
    m.from = std::move(from);
    return m;
  };
  // A system line has no author, so from stays empty and out stays false.
  auto note = [](std::string body, std::uint64_t ts) {
    Message m = message(std::move(body), ts);
    m.system = true;
    return m;
  };
  const ChatMap from_groups{{"d:" + bob, direct_chat(bob, g_bob)},
                            {"d:" + carol, direct_chat(carol, g_carol)}};

  struct Case {
    const char* name;
    std::map<std::string, Bytes> groups;
    std::string text;
    ChatMap want;
  };
  const Case cases[] = {
      {"no file, no contacts", {}, "", {}},
      {"no file: a chat per contact group", groups, "", from_groups},
      {"not JSON", groups, R"({"qd:x":[)", from_groups},
      {"not an object", groups, R"([[true,"hi",5]])", from_groups},
      {"member not an array is dropped, its contact's chat stays", groups,
       R"({")" + bob + R"(":{"0":[true,"hi",5]}})", from_groups},
      {"lines of each kind",
       groups,
       R"({")" + bob +
           R"(":[[true,"hi",5],[false,"Safety number changed",7,true],[true,"short"],)"
           R"([false,"yo",-3],[true,"four",8,false],[false,"five",9,true,1],["x","y",1],)"
           R"([true,2,3],[true,"z","4"],"line",null]})",
       {{"d:" + bob, chat_with([&](Chat& c) {
           c = direct_chat(bob, g_bob);
           // Five of eleven lines survive. A line needs a bool, a text and a number: -3 is kept as
           // time 0, but the text "4" drops its line. A fourth element of true marks a system note
           // only when the line has exactly four, so "five" stays an ordinary message. Outgoing
           // lines get the caller's own ID as author, the others the contact's.
           c.messages = {line(true, alice, "hi", 5), note("Safety number changed", 7),
                         line(false, bob, "yo", 0), line(true, alice, "four", 8),
                         line(false, bob, "five", 9)};
         })},
        {"d:" + carol, direct_chat(carol, g_carol)}}},
      {"a contact without a group gets a chat without one",
       {{bob, g_bob}},
       R"({")" + carol + R"(":[[false,"hey",1],[true,"back",2]],")" + bob + R"(":[]})",
       {{"d:" + bob, direct_chat(bob, g_bob)},
        {"d:" + carol, chat_with([&](Chat& c) {
           c = direct_chat(carol);
           // seen is left at 0 although there are two messages; the conversion does not mark old
           // lines as seen, unlike read_chats when seen is missing.
           c.messages = {line(false, carol, "hey", 1), line(true, alice, "back", 2)};
         })}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_history_file(alice, c.groups, c.text), c.want) << c.name;
}

class ChainsFile : public ::testing::Test {
 protected:
  // The key is 32 copies of key_byte, so entries with the same byte share a signer: a0 and a1 come
  // from one key and b0 from another.
  static signed_::SignedRecord entry(int seq, std::uint8_t key_byte) {
    JsonValue body = JsonValue::object();
    body.set("seq", seq);
    return signed_::sign("chain-entry", body, crypto::Secret(Bytes(32, key_byte)));
  }
  // A record that names its signer by key id instead of key.
  static signed_::SignedRecord by_kid() {
    signed_::SignedRecord r;
    r.t = "chain-entry";
    r.b = R"({"seq":0})";
    // Filler of signature length, not the result of signing. The round trip expects it back as is,
    // so a chain that reads successfully says nothing about whether its signatures hold.
    r.s = Bytes(64, 7);
    r.kid = "device-1";
    return r;
  }

  const signed_::SignedRecord a0 = entry(0, 1), a1 = entry(1, 1), b0 = entry(0, 2);
};

TEST_F(ChainsFile, WrittenChainsReadBackUnchanged) {
  const std::map<std::string, std::vector<signed_::SignedRecord>> chains{
      {alice, {a0, a1}}, {bob, {b0}}, {carol, {by_kid()}}};
  const std::string text = write_chains(chains);
  EXPECT_EQ(read_chains(text), chains) << text;

  // Each entry is stored as its canonical envelope text, not as a nested object.
  const JsonValue doc = json::parse(text);
  const JsonValue* stored = json::get(doc, alice);
  // ASSERT stops the test here; with EXPECT the next lines would go on to dereference a null
  // pointer.
  ASSERT_NE(stored, nullptr);
  ASSERT_NE(stored->as_array(), nullptr);
  EXPECT_EQ(*stored->as_array(), (json::Array{signed_::to_text(a0), signed_::to_text(a1)}));
  EXPECT_EQ(write_chains({}), "{}");
}

TEST_F(ChainsFile, OneBadEntryDropsTheWholeAccount) {
  // Encoded twice: to_text gives the envelope, and json::to_text turns that text into a quoted and
  // escaped JSON string, the form in which the file stores an entry.
  const std::string a0_text = json::to_text(JsonValue(signed_::to_text(a0)));
  const std::string a1_text = json::to_text(JsonValue(signed_::to_text(a1)));
  // The text form an entry is stored in.
  auto stored = [](const std::string& entry) { return json::to_text(JsonValue(entry)); };
  signed_::SignedRecord broken = b0;
  // Damages the body alone. The envelope around it still parses, so the case reaches the check on
  // the body itself.
  broken.b = "{";
  const std::string good = R"(")" + alice + R"(":[)" + a0_text + "," + a1_text + "]";
  struct Case {
    const char* name;
    std::string bob_entries;  // the value stored for bob, next to alice's good chain
  };
  // Where a bad entry follows a0_text, the valid one comes first, so a reader that kept the good
  // start of a chain would fail. A shortened chain must not pass for a complete one.
  const Case cases[] = {
      {"an entry that is the object, not its text", "[" + signed_::to_text(b0) + "]"},
      {"an entry that is not JSON", "[" + a0_text + "," + stored(R"({"t":)") + "]"},
      {"an entry that is not a signed record", "[" + a0_text + "," + stored(R"({"t":"x"})") + "]"},
      {"an entry with an unknown envelope member",
       "[" + a0_text + "," + stored(R"({"x":1})") + "]"},
      {"an entry whose body is not JSON",
       "[" + a0_text + "," + stored(signed_::to_text(broken)) + "]"},
      {"an entry that is a number", "[" + a0_text + ",1]"},
      {"not an array", a0_text},
  };
  // bob has to be missing altogether. An empty list under his key would not match, since an empty
  // chain is a value of its own.
  const std::map<std::string, std::vector<signed_::SignedRecord>> want{{alice, {a0, a1}}};
  for (const Case& c : cases) {
    const std::string text = "{" + good + R"(,")" + bob + R"(":)" + c.bob_entries + "}";
    EXPECT_EQ(read_chains(text), want) << c.name << ": " << text;
  }
}

TEST_F(ChainsFile, ReadsDamagedDocumentsAsNoChains) {
  // The last text repeats an account key, which empties the whole result and does not let one of
  // the two lists win.
  const char* texts[] = {"", "{", "[]", "null", R"({"qd:x":[],"qd:x":[]})"};
  for (const char* text : texts) EXPECT_TRUE(read_chains(text).empty()) << text;
  // An empty list is a (short) chain like any other; the loader decides what it is worth.
  EXPECT_EQ(read_chains(R"({"qd:x":[]})"),
            (std::map<std::string, std::vector<signed_::SignedRecord>>{{"qd:x", {}}}));
}

}  // namespace
}  // namespace corvane::client::sync
