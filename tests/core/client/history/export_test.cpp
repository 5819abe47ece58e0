/*
 * Checks how a client's message log is written out as lines of JSON and read back in. The fixture
 * builds signed chains for three accounts, has a local server serve them, and gives an offline
 * client one direct and one group chat. Tests either fill the client's log and compare the text
 * export_ returns, or put a text together from header, chat and message lines and hand it to
 * import. What an import did is read from its counts, the log, the chats, the event queue and the
 * saved state file. Several tables run on one client, so their loops reset what the next case
 * relies on.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/client/content/content.h"
#include "core/client/history/history.h"
#include "core/platform/clock.h"
#include "crypto/random.h"
#include "tests/support/chain_server.h"
#include "tests/support/error_of.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_chain.h"

namespace corvane::client::history {
namespace {

using json::JsonValue;
using test::pub;
using test::TestChain;

// The chains are made with this time and messages carry it by default; tests that care about order
// add to it or pass a time of their own.
constexpr std::uint64_t t0 = 1'700'000'000;
const std::string thumbs = "\xF0\x9F\x91\x8D";

using test::error_of;

// The 16-byte content ID made of one repeated byte.
Bytes cid(std::uint8_t n) { return Bytes(16, n); }

// `n` fixes the content ID, so a test can later edit, delete or look up the message as cid(n).
// `ts` goes into the content and is separate from the `ts` that app_message puts into the body
// around it.
JsonValue text(std::uint8_t n, std::string body, std::uint64_t ts = t0) {
  return content::text_content({cid(n), ts, std::move(body), std::nullopt, {}, {}, false});
}

// An "app-message" as a chat's members sign it; `ts` none leaves the body untimed.
signed_::SignedRecord app_message(const crypto::Secret& device, const std::string& sender,
                                  const JsonValue& c, const std::optional<Bytes>& group,
                                  std::optional<std::int64_t> ts = t0,
                                  std::string_view type = "app-message") {
  JsonValue body = JsonValue::object();
  body.set("c", c);
  if (group) body.set("group", JsonValue::bytes(*group));
  // The sender's ID is taken as given and not worked out from `device`, so a test can claim one
  // account while signing with another's key.
  body.set("id", sender);
  if (ts) body.set("ts", *ts);
  // A record of another `type` is signed properly too, so a test of the type isn't decided by a
  // bad signature.
  return signed_::sign(type, body, device);
}

// Gives the line without a line feed; callers add one, or let the line end the text.
std::string msg_line(const JsonValue& chat, const signed_::SignedRecord& r) {
  return line_text(MessageLine{chat, r});
}

// An empty name gives a line with no name member at all, which is how direct chats are written.
std::string chat_line(const JsonValue& chat, ChatKind kind, std::string name = "") {
  return line_text(ChatLine{chat, kind, std::move(name)});
}

// The last line gets its line feed too, as in the text export_ returns, so the two can be compared
// whole.
std::string lines(const std::vector<std::string>& each) {
  std::string out;
  for (const auto& l : each) out += l + "\n";
  return out;
}

// Spells out the counts for failure messages, in the order the brace lists below use: {1, 0, 4} is
// imported 1, skipped 0, chats 4.
std::string show(const ImportCounts& c) {
  return "imported " + std::to_string(c.imported) + ", skipped " + std::to_string(c.skipped) +
         ", chats " + std::to_string(c.chats);
}

// Enough of a chat to tell whether an import rebuilt it: name, topic, picture and messages.
std::string describe(const Chat& chat) {
  // Each message adds a space, its body and its marks, so "hello" after an edit gives "
  // hello(edited)". Without messages the text ends at the bar.
  std::string out = "name=" + chat.name + " topic=" + chat.topic +
                    " picture=" + (chat.picture ? chat.picture->mime : "none") + " |";
  for (const Message& m : chat.messages) {
    out += " " + m.body;
    if (m.out) out += "(out)";
    if (m.edited) out += "(edited)";
    if (m.deleted) out += "(deleted)";
    if (!m.files.empty()) out += "(files " + std::to_string(m.files.size()) + ")";
    // Two accounts reacting with the same emoji give one mark that ends in x2.
    for (const auto& [emoji, who] : m.reactions)
      out += "(" + emoji + "x" + std::to_string(who.size()) + ")";
  }
  return out;
}

// The client's own account is `me`, bob is its contact, and carol has an account but no chat with
// the client at first. All three sign with real keys, because import checks records against the
// chains the server hands out.
class HistoryExport : public ::testing::Test {
 protected:
  HistoryExport() {
    // Bob's phone is added and later removed, so his chain knows it as a former device. Messages
    // it signed must still import, unlike those of bob.stranger, which no entry ever added.
    bob.append(bob.dev1, {identity::op::add_device(pub(bob.dev2), "phone")}, t0 + 100);
    bob.append(bob.dev1, {identity::op::remove_device(pub(bob.dev2))}, t0 + 200);
    // Own messages are checked against the own chain like anyone's.
    client.id = me.state().id;
    // Comes after bob's chain is extended, so that what is served includes the phone's adding and
    // removal.
    for (const TestChain* c : {&me, &bob, &carol}) server.serve(c->chain);
    client.peers[bob_id] = Peer{"bob.hs1.test", std::nullopt, PeerState::contact};
    Chat direct;
    direct.peer = bob_id;
    // A direct chat has a group ID as well, yet its lines name it by the contact's identity ID.
    // Export tests send messages to this group to show that it doesn't leak into the lines' chat
    // value.
    direct.group = Bytes(32, 0x44);
    client.chats[direct_key] = direct;
    Chat crew;
    crew.kind = ChatKind::group;
    crew.group = group;
    crew.name = "Crew";
    client.chats[group_key] = crew;
  }

  // The time is fixed at t0, so that imported texts are alike on each run.
  std::string header() const { return line_text(Header{client.id, t0}); }
  // The header and the chat lines of both chats, as an export starts.
  std::string opening() const {
    // The direct chat comes first because export_ writes chat lines in key order, and "d:" sorts
    // before "g:". Importing these lines counts two chats.
    return lines({header(), chat_line(direct_value, ChatKind::direct),
                  chat_line(group_value, ChatKind::group, "Crew")});
  }
  // Compares the record's exact text. Looking the key up with find leaves the log as it is, and a
  // chat without a list answers false.
  bool logged(const ChatKey& key, const signed_::SignedRecord& r) const {
    const auto it = client.log.find(key);
    return it != client.log.end() &&
           std::find(it->second.begin(), it->second.end(), signed_::to_text(r)) != it->second.end();
  }
  // The state file stands for a saved profile. It stays once written, so a test with several
  // imports has to remove it in between to learn what one of them did.
  bool saved() const { return std::filesystem::exists(dir / "state.json"); }

  // Members are initialised in the order they are declared. The client needs the directory and the
  // server's address, the IDs need their chains, and the keys and values need the group and bob's
  // ID, so none may move above what it is built from.
  test::ChainServer server;
  test::TempDir dir;
  Client client = test::offline_client(dir.path(), "me.hs1.test", server.url());
  TestChain me{"hs1.test", "me.hs1.test", t0};
  TestChain bob{"hs1.test", "bob.hs1.test", t0};
  TestChain carol{"hs1.test", "carol.hs1.test", t0};
  // Read before the constructor's body extends bob's chain; the tests count on his ID staying the
  // same across those entries.
  std::string me_id = me.state().id, bob_id = bob.state().id, carol_id = carol.state().id;
  Bytes group = Bytes(32, 0x47);
  ChatKey group_key = "g:" + json::base64url(group);
  ChatKey direct_key = "d:" + bob_id;
  // How lines name the same two chats: the group by its bytes, the direct chat by bob's ID as
  // text, both without the prefix of the key.
  JsonValue group_value = JsonValue::bytes(group);
  JsonValue direct_value = JsonValue(bob_id);
};

TEST_F(HistoryExport, ExportStartsWithTheAccountsHeader) {
  // The export stamps itself with the current time, so two clock readings around the call give the
  // range the stamp must fall in.
  const std::uint64_t before = platform::now();
  const std::string out = export_(client);
  const std::uint64_t after = platform::now();
  // The first line feed being the last character proves that there is one line. Both chats exist,
  // but nothing is logged for them, so neither gets a chat line.
  ASSERT_EQ(out.find('\n'), out.size() - 1) << "an empty log exports its header alone: " << out;
  const JsonValue h = json::parse(out);
  EXPECT_EQ(json::get_text(h, "id"), client.id);
  EXPECT_EQ(json::get_text(h, "t"), "history");
  EXPECT_EQ(json::get_uint(h, "v"), 1u);
  EXPECT_GE(json::get_uint(h, "made"), before);
  EXPECT_LE(json::get_uint(h, "made"), after);
  // Building the line again from the stamp just read shows that the header holds nothing beyond
  // the members checked above.
  EXPECT_EQ(out, line_text(Header{client.id, json::get_uint(h, "made")}) + "\n");
}

TEST_F(HistoryExport, ExportLineForms) {
  const Bytes other = Bytes(32, 0x48);
  const JsonValue other_value = JsonValue::bytes(other);
  // Varies only the time in the body while the content keeps t0, so the order expected below shows
  // that export_ sorts by the body's time.
  const auto at = [&](std::optional<std::int64_t> ts, std::uint8_t n) {
    return app_message(bob.dev1, bob_id, text(n, "m" + std::to_string(n)), group, ts);
  };
  const auto g30 = at(30, 1), g30b = at(30, 2), g_untimed = at(std::nullopt, 3),
             g_negative = at(-5, 4);
  const auto d20 = app_message(bob.dev1, bob_id, text(5, "d"), Bytes(32, 0x44), 20);
  const auto d30 = app_message(bob.dev1, bob_id, text(6, "d"), Bytes(32, 0x44), 30);
  // Logged under the crew's key but signed for another group. Its line has to name that other
  // group, because import skips a message filed under a group it wasn't sent to.
  const auto moved = app_message(bob.dev1, bob_id, text(7, "x"), other, 10);
  const auto ungrouped = app_message(bob.dev1, bob_id, text(8, "x"), std::nullopt, 10);
  const std::string direct_chat_line = chat_line(direct_value, ChatKind::direct);
  const std::string group_chat_line = chat_line(group_value, ChatKind::group, "Crew");
  using Log = std::vector<std::pair<ChatKey, std::string>>;
  // `log` goes into the client's log in the order given; `after_header` is what the export must
  // hold after its first line.
  struct Case {
    std::string name;
    Log log;
    std::vector<std::string> after_header;
  };
  // In the second case the records have the times 30, none, -5, 30 and 30. The untimed one stays
  // ahead of -5, as logged, and both come before the rest. Of the three at 30, the direct chat's
  // goes first because its key starts with "d:", then the group's two in log order. In the third
  // case one chat gets two chat lines with the same name, one for each group its messages were
  // sent to.
  const Case cases[] = {
      {"chat lines in key order, then messages in time order",
       {{group_key, signed_::to_text(g30)}, {direct_key, signed_::to_text(d20)}},
       {direct_chat_line, group_chat_line, msg_line(direct_value, d20),
        msg_line(group_value, g30)}},
      {"untimed and negative times sort first; ties keep key order, then log order",
       {{group_key, signed_::to_text(g30)},
        {group_key, signed_::to_text(g_untimed)},
        {group_key, signed_::to_text(g_negative)},
        {group_key, signed_::to_text(g30b)},
        {direct_key, signed_::to_text(d30)}},
       {direct_chat_line, group_chat_line, msg_line(group_value, g_untimed),
        msg_line(group_value, g_negative), msg_line(direct_value, d30), msg_line(group_value, g30),
        msg_line(group_value, g30b)}},
      {"a message sent to another group names that group, under the chat's name",
       {{group_key, signed_::to_text(moved)}, {group_key, signed_::to_text(g30)}},
       {chat_line(other_value, ChatKind::group, "Crew"), group_chat_line,
        msg_line(other_value, moved), msg_line(group_value, g30)}},
      {"a message without a group names the chat's own group",
       {{group_key, signed_::to_text(ungrouped)}},
       {group_chat_line, msg_line(group_value, ungrouped)}},
      {"lines of a chat that is gone, or that has nothing to be named by, are left out",
       {{"d:" + carol_id, signed_::to_text(d20)},
        {"d:no-peer", signed_::to_text(d20)},
        {"g:no-group", signed_::to_text(ungrouped)}},
       {}},
      {"unreadable lines are left out",
       {{group_key, "{not json"},
        {group_key, R"({"t":"app-message"})"},
        {group_key, R"({"b":"{oops","k":"AgIC","s":"AQEB","t":"app-message"})"},
        {group_key, signed_::to_text(g30)}},
       {group_chat_line, msg_line(group_value, g30)}},
  };
  // This chat has no peer and the next no group, so there is nothing a line could name them by.
  // They exist to show that being in the chat map isn't enough to be exported.
  client.chats["d:no-peer"] = Chat{};
  Chat unready;
  unready.kind = ChatKind::group;
  client.chats["g:no-group"] = unready;
  for (const auto& c : cases) {
    client.log.clear();
    // The log is filled directly because log_message takes records and couldn't put in the
    // unreadable lines that the last case needs.
    for (const auto& [key, line] : c.log) client.log[key].push_back(line);
    const std::string out = export_(client);
    // Cuts off the header, whose time differs from run to run.
    const std::string rest = out.substr(out.find('\n') + 1);
    EXPECT_EQ(rest, lines(c.after_header)) << c.name;
  }
}

TEST_F(HistoryExport, ImportEndsOnlyForBrokenFramingAndPassesOverTheRest) {
  const std::string h = header();
  const std::string other_header = line_text(Header{carol_id, t0});
  // A message line that would be taken on its own. Behind a broken line it shows that nothing
  // after the break is run.
  const auto bob_text = msg_line(direct_value, app_message(bob.dev1, bob_id, text(1, "hi"), {}));
  // `error` is compared as the start of the message, since some messages go on with details after
  // a colon.
  struct Case {
    std::string name, text;
    std::string error;  // empty: the import succeeds with `counts`
    ImportCounts counts;
  };
  // Counts read imported, skipped, chats. An empty line is passed over, but a line holding just a
  // carriage return is parsed and fails; a carriage return after a whole value does no harm, being
  // white space to JSON. The line for the chat "nothing" lacks a record too, yet it is skipped and
  // no error, because the chat is resolved before the record is asked for.
  const Case cases[] = {
      {"an empty text", "", "", {}},
      {"only line feeds", "\n\n\n", "", {}},
      {"a header alone", h + "\n", "", {}},
      {"a header without its line feed", h, "", {}},
      {"a header twice", h + "\n" + h + "\n", "", {}},
      {"lines ending in CR LF",
       h + "\r\n" + chat_line(direct_value, ChatKind::direct) + "\r\n",
       "",
       {0, 0, 1}},
      {"a kind of line this version doesn't know", h + "\n{\"t\":\"poll\"}\n", "", {}},
      {"a chat line before the header",
       chat_line(direct_value, ChatKind::direct) + "\n" + h,
       "history has to start with its header",
       {}},
      {"an unknown kind before the header",
       "{\"t\":\"poll\"}\n" + h,
       "history has to start with its header",
       {}},
      {"format version 2",
       R"({"id":")" + client.id + R"(","made":1,"t":"history","v":2})",
       "history format version 2 isn't supported",
       {}},
      {"no version",
       R"({"id":")" + client.id + R"(","t":"history"})",
       "missing uint field \"v\"",
       {}},
      {"another account's export",
       other_header + "\n",
       "that history belongs to another account",
       {}},
      {"another account's header later on",
       h + "\n" + other_header + "\n",
       "that history belongs to another account",
       {}},
      {"a header without an id",
       R"({"made":1,"t":"history","v":1})",
       "missing text field \"id\"",
       {}},
      {"a line that isn't JSON", h + "\n{oops\n", "a history line isn't JSON: ", {}},
      {"a blank line of a carriage return", h + "\n\r\n", "a history line isn't JSON: ", {}},
      {"a line without a kind", h + "\n{}\n", "missing text field \"t\"", {}},
      {"a chat line without a chat", h + "\n{\"kind\":\"direct\",\"t\":\"chat\"}\n", "chat", {}},
      {"a chat line without a kind",
       h + "\n{\"chat\":\"x\",\"t\":\"chat\"}\n",
       "missing text field \"kind\"",
       {}},
      {"a direct chat named by a number",
       h + "\n{\"chat\":7,\"kind\":\"direct\",\"t\":\"chat\"}\n",
       "a direct chat named by something other than an identifier",
       {}},
      {"a group chat of 31 bytes",
       h + "\n" + chat_line(JsonValue::bytes(Bytes(31, 1)), ChatKind::group),
       "a group chat without a group ID",
       {}},
      {"a message line without a chat", h + "\n{\"msg\":{},\"t\":\"msg\"}\n", "chat", {}},
      {"a message line without a record",
       h + "\n{\"chat\":\"" + bob_id + "\",\"t\":\"msg\"}\n",
       "msg",
       {}},
      {"a message line without a record, in a chat that can't be resolved",
       h + "\n{\"chat\":\"nothing\",\"t\":\"msg\"}\n",
       "",
       {0, 1, 0}},
      {"a message line after a failing one never runs",
       h + "\n{oops\n" + bob_text,
       "a history line isn't JSON: ",
       {}},
  };
  for (const auto& c : cases) {
    // An earlier case may have saved the profile, and saved() would then answer for that one.
    // Removing a file that isn't there is no error.
    std::filesystem::remove(dir / "state.json");
    client.log.clear();
    ImportCounts got;
    // error_of gives the message of what was thrown, or an empty text when the import went
    // through.
    const std::string error = error_of([&] { got = import(client, c.text); });
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.name;
      EXPECT_EQ(got, c.counts) << c.name << ": " << show(got);
      // Even a text that brings nothing, such as an empty one, ends in a save.
      EXPECT_TRUE(saved()) << c.name << ": the profile wasn't saved";
    } else {
      EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
      EXPECT_FALSE(saved()) << c.name << ": a failed import saved the profile";
    }
    // Holds for successes and failures alike, since no case here has a message line that may be
    // taken.
    EXPECT_TRUE(client.log.empty()) << c.name;
  }
}

TEST_F(HistoryExport, EveryMessageLineIsCheckedBeforeItIsTaken) {
  const Bytes stranger_group = Bytes(32, 0x50);
  // An ID that none of the served chains belongs to, so the sender can't be looked up.
  const std::string nobody = test::fresh_identity_id();
  signed_::SignedRecord tampered = app_message(bob.dev1, bob_id, text(5, "pay me"), {});
  // The new words are as long as the old ones and leave the JSON readable, so the signature is
  // what no longer fits.
  tampered.b.replace(tampered.b.find("pay me"), 6, "pay us");
  signed_::SignedRecord by_kid = app_message(bob.dev1, bob_id, text(6, "kid"), {});
  // The record was signed as usual but now names its signer by a key ID in place of the key, which
  // import skips.
  by_kid.k.reset();
  by_kid.kid = "laptop";
  JsonValue no_kind = text(17, "x");
  // The kind is taken out of finished content, as text() has no way to leave it out.
  std::erase_if(*no_kind.as_object(), [](const json::Member& m) { return m.first == "t"; });
  JsonValue unreadable_text = text(18, "x");
  // The kind still says text while the body is a number, so the record verifies and it is the chat
  // that refuses it.
  unreadable_text.set("body", 5);

  enum Result { imported, skipped };
  // `result` and `in_log` are separate because they can differ: a record that verifies is logged
  // even if its content can't be applied, and then counts as skipped.
  struct Case {
    std::string name;
    JsonValue chat;
    signed_::SignedRecord record;
    Result result;
    bool in_log;
    std::optional<std::uint8_t> message;  // the content ID that must now be in the chat
    ChatKey key;                          // where the line goes; the direct chat when empty
  };
  // The key is a parameter so that bob's ID can be signed for by a device he has, once had or
  // never had.
  const auto bobs = [&](std::uint8_t n, const crypto::Secret& key) {
    return app_message(key, bob_id, text(n, "b" + std::to_string(n)), {});
  };
  // The body's group is given apart from the chat the line names, so that the two can disagree.
  const auto in_group = [&](const crypto::Secret& key, const std::string& sender, std::uint8_t n,
                            const std::optional<Bytes>& g) {
    return app_message(key, sender, text(n, "g" + std::to_string(n)), g);
  };
  // A signing key must have been in the sender's chain at some point. Bob's removed phone passes,
  // even though the message is dated t0 and the phone was added at t0 + 100. Carol's signature
  // holds in both her cases, but she is taken in the group and not in the direct chat with bob.
  // Content of an unknown kind is logged and counts as imported without making a message.
  const Case cases[] = {
      {"the contact's message", direct_value, bobs(1, bob.dev1), imported, true, 1, {}},
      {"an own message",
       direct_value,
       app_message(me.dev1, me_id, text(2, "mine"), {}),
       imported,
       true,
       2,
       {}},
      {"a third account's message in a direct chat",
       direct_value,
       app_message(carol.dev1, carol_id, text(3, "hi from carol"), {}),
       skipped,
       false,
       std::nullopt,
       {}},
      {"a third account's message in a group", group_value,
       in_group(carol.dev1, carol_id, 4, group), imported, true, 4, group_key},
      {"a body changed after signing", direct_value, tampered, skipped, false, std::nullopt, {}},
      {"a signer named by key id", direct_value, by_kid, skipped, false, std::nullopt, {}},
      {"a record of another type",
       direct_value,
       app_message(bob.dev1, bob_id, text(7, "x"), {}, t0, "chain-entry"),
       skipped,
       false,
       std::nullopt,
       {}},
      {"a device the sender never had",
       direct_value,
       bobs(8, bob.stranger),
       skipped,
       false,
       std::nullopt,
       {}},
      {"a device the sender removed since", direct_value, bobs(9, bob.dev2), imported, true, 9, {}},
      {"the contact's device signing for another account", group_value,
       in_group(bob.dev1, carol_id, 10, group), skipped, false, std::nullopt, group_key},
      {"filed under a group it wasn't sent to", group_value,
       in_group(bob.dev1, bob_id, 11, stranger_group), skipped, false, std::nullopt, group_key},
      {"no group in a group chat's message", group_value,
       in_group(bob.dev1, bob_id, 12, std::nullopt), skipped, false, std::nullopt, group_key},
      {"a sender with no account anywhere", group_value, in_group(bob.stranger, nobody, 13, group),
       skipped, false, std::nullopt, group_key},
      {"a body without a sender",
       direct_value,
       signed_::sign("app-message", json::parse(R"({"c":{"t":"text"}})"), bob.dev1),
       skipped,
       false,
       std::nullopt,
       {}},
      {"a body without content",
       direct_value,
       signed_::sign("app-message", json::parse("{\"id\":\"" + bob_id + "\"}"), bob.dev1),
       skipped,
       true,
       std::nullopt,
       {}},
      {"content without a kind",
       direct_value,
       app_message(bob.dev1, bob_id, no_kind, {}),
       skipped,
       true,
       std::nullopt,
       {}},
      {"content the chat refuses",
       direct_value,
       app_message(bob.dev1, bob_id, unreadable_text, {}),
       skipped,
       true,
       std::nullopt,
       {}},
      {"a kind this version doesn't know",
       direct_value,
       app_message(bob.dev1, bob_id, json::parse(R"({"t":"poll","ts":1})"), {}),
       imported,
       true,
       std::nullopt,
       {}},
      {"a group no chat line introduced", JsonValue(json::base64url(stranger_group)),
       in_group(bob.dev1, bob_id, 14, stranger_group), imported, true, 14,
       "g:" + json::base64url(stranger_group)},
      {"a contact no chat line introduced", JsonValue(carol_id),
       app_message(carol.dev1, carol_id, text(15, "c"), {}), imported, true, 15, "d:" + carol_id},
      {"a chat value that names nothing", JsonValue("hello"), bobs(16, bob.dev1), skipped, false,
       std::nullopt, "d:hello"},
  };
  // The client carries over from case to case. Numbered contents use IDs 1 to 18 once each, so a
  // message left by an earlier case can't pass for the one expected now.
  for (const auto& c : cases) {
    const ChatKey key = c.key.empty() ? direct_key : c.key;
    const ImportCounts got = import(client, opening() + msg_line(c.chat, c.record) + "\n");
    // The 2 stands for the chat lines of opening(). A chat made for a message line isn't counted,
    // so the cases with an unknown group or contact expect 2 as well.
    const ImportCounts want{c.result == imported ? 1u : 0u, c.result == skipped ? 1u : 0u, 2u};
    EXPECT_EQ(got, want) << c.name << ": " << show(got);
    EXPECT_EQ(logged(key, c.record), c.in_log) << c.name;
    if (c.message) {
      const auto chat = client.chats.find(key);
      ASSERT_NE(chat, client.chats.end()) << c.name;
      // Messages are looked up by their content ID in base64url, not by the raw bytes.
      const Message* m = find_message(json::base64url(cid(*c.message)), chat->second.messages);
      ASSERT_NE(m, nullptr) << c.name;
      EXPECT_EQ(m->from, json::get_text(json::parse(c.record.b), "id")) << c.name;
      // Own messages are told by the sender's ID alone, so importing bob's text must not mark it
      // as sent from here.
      EXPECT_EQ(m->out, m->from == me_id) << c.name;
    }
    EXPECT_TRUE(client.events.empty()) << c.name << ": an import queued an event";
  }
  // A value that is neither an identity ID nor a group ID must not leave an empty chat behind.
  EXPECT_FALSE(client.chats.contains("d:hello"));
  // Left over from the loop, where a message line alone brought this chat into being, with no chat
  // line to give its name or kind.
  const Chat& made = client.chats.at("g:" + json::base64url(stranger_group));
  EXPECT_EQ(made.kind, ChatKind::group);
  EXPECT_TRUE(made.left) << "a group this device was never in can't be written to";
  EXPECT_EQ(client.chats.at("d:" + carol_id).peer, carol_id);
}

TEST_F(HistoryExport, KindsAreReappliedOnImport) {
  // Edits, deletions and reactions aim at content ID 1, so their cases start with text(1, ...).
  // The change itself has another ID.
  const Bytes t1 = cid(1);
  // Without a group the record suits a direct chat; a group chat's message must name its group, so
  // the group-meta cases pass one.
  const auto from_bob = [&](const JsonValue& c, const std::optional<Bytes>& g = std::nullopt) {
    return app_message(bob.dev1, bob_id, c, g);
  };
  const auto from_me = [&](const JsonValue& c, const std::optional<Bytes>& g = std::nullopt) {
    return app_message(me.dev1, me_id, c, g);
  };
  const GroupPicture png{"image/png", Bytes{0x89, 'P', 'N', 'G'}};
  struct Case {
    std::string name;
    JsonValue chat;
    std::vector<signed_::SignedRecord> records;
    std::string want;  // `describe` of the chat afterwards
  };
  // A change that its target refuses still counts as imported: an edit by another sender leaves
  // bob's "helo" alone. In the time order case both bodies carry t0, so "first" at t0 + 40
  // precedes "second" at t0 + 50 by the times in their contents. Group-meta adds no message, and a
  // name of none leaves "Crew" in place.
  const Case cases[] = {
      {"texts from both sides",
       direct_value,
       {from_bob(text(1, "hello")), from_me(text(2, "hi"))},
       "name= topic= picture=none | hello hi(out)"},
      {"an edit",
       direct_value,
       {from_bob(text(1, "helo")), from_bob(content::edit_content(cid(3), t0, t1, "hello"))},
       "name= topic= picture=none | hello(edited)"},
      {"an edit of someone else's message changes nothing",
       direct_value,
       {from_bob(text(1, "helo")), from_me(content::edit_content(cid(3), t0, t1, "hello"))},
       "name= topic= picture=none | helo"},
      {"a deletion",
       direct_value,
       {from_bob(text(1, "oops")), from_bob(content::delete_content(cid(3), t0, t1))},
       "name= topic= picture=none | (deleted)"},
      {"reactions",
       direct_value,
       {from_bob(text(1, "yes")), from_me(content::react_content(cid(3), t0, t1, thumbs, false)),
        from_bob(content::react_content(cid(4), t0, t1, thumbs, false))},
       "name= topic= picture=none | yes(" + thumbs + "x2)"},
      {"a file",
       direct_value,
       {from_bob(content::file_content(
           cid(1), t0,
           json::parse(
               R"({"id":"AAAAAAAAAAAAAAAAAAAAAA","key":"AAAAAAAAAAAAAAAAAAAAAA","mime":"text/plain","name":"a.txt","server":"hs1.test","sha256":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","size":1})")))},
       "name= topic= picture=none | (files 1)"},
      {"messages are put in time order",
       direct_value,
       {from_bob(text(1, "second", t0 + 50)), from_bob(text(2, "first", t0 + 40))},
       "name= topic= picture=none | first second"},
      {"group-meta renames, sets the topic and removes the picture",
       group_value,
       {from_bob(content::group_meta_content(t0, "Ship", "sailing", groups::PictureRemoved{}),
                 group)},
       "name=Ship topic=sailing picture=none |"},
      {"group-meta without a picture keeps it",
       group_value,
       {from_bob(
           content::group_meta_content(t0, std::nullopt, "sailing", groups::PictureUnchanged{}),
           group)},
       "name=Crew topic=sailing picture=image/png |"},
  };
  for (const auto& c : cases) {
    // Puts both chats back to a known start. The cases reuse content ID 1, and the group needs its
    // picture again so that removing it and keeping it give different results.
    for (auto& [key, chat] : client.chats) {
      chat.messages.clear();
      chat.name = key == group_key ? "Crew" : "";
      chat.topic.clear();
      chat.picture = key == group_key ? std::optional<GroupPicture>(png) : std::nullopt;
    }
    // A record that is already in the log isn't counted again, and two cases begin with the same
    // "helo" text.
    client.log.clear();
    std::string all = opening();
    for (const auto& r : c.records) all += msg_line(c.chat, r) + "\n";
    const ImportCounts got = import(client, all);
    // Expects all records to count, also the edit that changes nothing.
    EXPECT_EQ(got.imported, c.records.size()) << c.name << ": " << show(got);
    const ChatKey key = c.chat == group_value ? group_key : direct_key;
    EXPECT_EQ(describe(client.chats.at(key)), c.want) << c.name;
    EXPECT_TRUE(client.events.empty()) << c.name << ": an import queued an event";
  }
}

TEST_F(HistoryExport, ChatLinesFindOrMakeTheirChats) {
  const Bytes unknown = Bytes(32, 0x51);
  const ChatKey unknown_key = "g:" + json::base64url(unknown);
  // The crew's group moved under another key: a chat line for it still finds that chat.
  client.chats["g:renamed"] = client.chats.at(group_key);
  // With the usual key gone, the chat can be found only by the group ID it holds, not by a key
  // made from that ID.
  client.chats.erase(group_key);
  const std::string all = lines({
      header(),
      chat_line(JsonValue::bytes(unknown), ChatKind::group, "Old crew"),
      chat_line(JsonValue::bytes(unknown), ChatKind::group, "Newer name"),
      chat_line(group_value, ChatKind::group, "Renamed?"),
      chat_line(JsonValue(carol_id), ChatKind::direct, "ignored"),
      msg_line(group_value, app_message(bob.dev1, bob_id, text(1, "in crew"), group)),
  });
  const ImportCounts got = import(client, all);
  // Chat lines are counted, not chats: the unknown group's two, the crew's and carol's make 4,
  // though only two chats are new.
  EXPECT_EQ(got, (ImportCounts{1, 0, 4})) << show(got);
  const Chat& made = client.chats.at(unknown_key);
  EXPECT_EQ(made.name, "Old crew") << "a later chat line doesn't rename the chat";
  EXPECT_TRUE(made.left);
  // The ID is known from the line but isn't stored as the chat's group; the chat is marked as left
  // instead.
  EXPECT_FALSE(made.group.has_value());
  EXPECT_EQ(client.chats.at("g:renamed").name, "Crew");
  // The message and the chat line for the crew must not make a second chat under the usual key.
  EXPECT_FALSE(client.chats.contains(group_key));
  EXPECT_EQ(client.chats.at("g:renamed").messages.size(), 1u);
  const Chat& direct = client.chats.at("d:" + carol_id);
  EXPECT_EQ(direct.peer, carol_id);
  // The line gave the name "ignored", and a direct chat doesn't take a name from its line.
  EXPECT_EQ(direct.name, "");
}

// A chat line names its chat as the chats file would hold it: a direct chat by the contact's
// identity ID, and only the kind "group" makes a group chat. A line that can't name a chat ends
// the import before any line of the text, even an earlier good one, is taken in.
TEST_F(HistoryExport, ChatLinesThatCantNameAChatEndTheImportAndTakeNothingIn) {
  const JsonValue unknown_group = JsonValue::bytes(Bytes(32, 0x52));
  // Builds the line by hand because chat_line can spell only the kinds that ChatKind has, and
  // these cases need others.
  const auto line = [](const JsonValue& chat, const std::string& kind, const std::string& name) {
    JsonValue v = JsonValue::object();
    v.set("chat", chat);
    v.set("kind", kind);
    if (!name.empty()) v.set("name", name);
    v.set("t", "chat");
    return json::to_text(v);
  };
  const std::string direct_fault = "a direct chat named by something other than an identifier";
  struct Case {
    std::string name, line, error;
  };
  // Any kind other than "group" is held to the rule for direct chats, which is why "channel" and
  // "Group" with a proper group ID end in the direct chat's error. The upper case ID has the right
  // length, so its letters alone make it unfit.
  const Case cases[] = {
      {"a direct chat named by markup", line(JsonValue("<b>not an id</b>"), "direct", ""),
       direct_fault},
      {"a direct chat named by an ID in upper case",
       line(JsonValue("qd:" + std::string(24, 'A')), "direct", ""), direct_fault},
      {"a direct chat named by an ID with a tail", line(JsonValue(bob_id + "x"), "direct", ""),
       direct_fault},
      {"a direct chat named by a group ID", line(unknown_group, "direct", ""), direct_fault},
      {"a named chat of a kind that isn't a group", line(unknown_group, "channel", "Planted"),
       direct_fault},
      {"a group spelled in capitals", line(unknown_group, "Group", "Planted"), direct_fault},
      {"a group chat named by an identity ID", line(JsonValue(carol_id), "group", "Planted"),
       "a group chat without a group ID"},
  };
  // A new chat and a valid message stand before the bad line. If lines were applied as they are
  // read, carol's chat or bob's message would show up below.
  const std::string good_before =
      lines({header(), chat_line(JsonValue(carol_id), ChatKind::direct),
             msg_line(direct_value, app_message(bob.dev1, bob_id, text(1, "hi"), {}))});
  // The whole map is kept for comparison, so a change inside an existing chat is noticed as well
  // as a new one.
  const ChatMap chats_before = client.chats;
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { import(client, good_before + c.line + "\n"); }), c.error) << c.name;
    EXPECT_EQ(client.chats, chats_before) << c.name << ": a chat was made or changed";
    EXPECT_TRUE(client.log.empty()) << c.name << ": a message was taken in";
    EXPECT_FALSE(saved()) << c.name;
  }
  // The same text without the bad line is taken whole.
  EXPECT_EQ(import(client, good_before), (ImportCounts{1, 0, 1}));
  EXPECT_TRUE(client.chats.contains("d:" + carol_id));
}

TEST_F(HistoryExport, AnExportImportsIntoAFreshProfileOfTheSameAccount) {
  std::vector<std::string> source = {header(), chat_line(direct_value, ChatKind::direct),
                                     chat_line(group_value, ChatKind::group, "Crew")};
  // The first three bodies carry t0 and only the reaction's is later. The export therefore puts
  // bob's chat first by key order and the reaction last, which keeps each chat's log order.
  const std::vector<signed_::SignedRecord> sent = {
      app_message(bob.dev1, bob_id, text(1, "hello", t0 + 1), {}),
      app_message(me.dev1, me_id, text(2, "hi bob", t0 + 2), {}),
      app_message(carol.dev1, carol_id, text(3, "crew, listen", t0 + 3), group),
      app_message(me.dev1, me_id, content::react_content(cid(4), t0 + 4, cid(3), thumbs, false),
                  group, t0 + 4),
  };
  for (std::size_t i = 0; i < sent.size(); ++i)
    source.push_back(msg_line(i < 2 ? direct_value : group_value, sent[i]));
  // The source text is imported rather than logged directly, so that the client has both the log
  // and the chats' messages to compare with.
  ASSERT_EQ(import(client, lines(source)), (ImportCounts{4, 0, 2}));
  const std::string exported = export_(client);

  test::TempDir other;
  Client fresh = test::offline_client(other.path(), "me.hs1.test", server.url());
  // The header names the account, and import refuses another account's history, so the ID has to
  // match before the import.
  fresh.id = client.id;
  EXPECT_EQ(import(fresh, exported), (ImportCounts{4, 0, 2}));
  EXPECT_EQ(fresh.log, client.log);
  // Names and messages are compared instead of whole chats: in the fresh profile the group was
  // made by a chat line, so it is marked as left and holds no group.
  EXPECT_EQ(describe(fresh.chats.at(direct_key)), describe(client.chats.at(direct_key)));
  EXPECT_EQ(fresh.chats.at(direct_key).messages, client.chats.at(direct_key).messages);
  EXPECT_EQ(fresh.chats.at(group_key).messages, client.chats.at(group_key).messages);
  EXPECT_EQ(fresh.chats.at(group_key).name, "Crew");

  // The same export again takes nothing in twice.
  const auto messages = fresh.chats;
  // Messages already in the log count neither as imported nor as skipped, while chat lines count
  // again: {0, 0, 2}.
  EXPECT_EQ(import(fresh, exported), (ImportCounts{0, 0, 2}));
  EXPECT_EQ(fresh.log, client.log);
  EXPECT_EQ(fresh.chats, messages);
}

TEST_F(HistoryExport, EachSendersChainIsFetchedOncePerImport) {
  std::string all = opening();
  const std::string nobody = test::fresh_identity_id();
  // Three messages from an account the server knows, then two from one it doesn't, which shows
  // that a failed lookup is remembered too.
  for (std::uint8_t n = 1; n <= 3; ++n)
    all += msg_line(direct_value, app_message(bob.dev1, bob_id, text(n, "b"), {})) + "\n";
  for (std::uint8_t n = 4; n <= 5; ++n)
    all += msg_line(group_value, app_message(bob.stranger, nobody, text(n, "?"), group)) + "\n";
  // The server counts from its start, so only the difference says what this import asked for.
  const std::size_t before = server.requests();
  EXPECT_EQ(import(client, all), (ImportCounts{3, 2, 2}));
  EXPECT_EQ(server.requests() - before, 2u) << "one fetch for bob, one for the unknown sender";
}

// With no files there is nothing to count, but the profile is saved all the same.
TEST_F(HistoryExport, ImportFromDeviceWithNoFilesOnlySaves) {
  EXPECT_EQ(import_from_device(client, {}), ImportCounts{});
  EXPECT_TRUE(saved());
  EXPECT_TRUE(client.events.empty());
}

}  // namespace
}  // namespace corvane::client::history
