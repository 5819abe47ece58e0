// A whole story told through corvane-drive alone, the way the interface tells the core what
// the user does: Ann on one homeserver and Bob on another register, add each other with an
// invite code and chat (a text, a reply, a reaction, an edit, a deletion, a file, a picture);
// Ann makes a group with them and Cat (on Bob's homeserver), renames it, and Bob leaves it.
// Every account's chat list and history pages are read back in their interface form, and a
// draft outlives a restart of the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/drive.h"
#include "tests/support/png.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"

namespace corvane::test {
namespace {

using Json = DriveJson;
using Keys = std::vector<std::string>;

// The members of each interface form, in the order the writer lists them.
const Keys conversation_keys = {"ask_receipts",
                                "chat",
                                "chat_ready",
                                "frozen",
                                "group",
                                "handle",
                                "has_avatar",
                                "kind",
                                "last",
                                "left",
                                "needs_restart",
                                "nickname",
                                "peer",
                                "presence",
                                "profile_name",
                                "profile_v",
                                "receipt_question",
                                "send_receipts",
                                "state",
                                "stuck",
                                "title",
                                "topic",
                                "unread",
                                "verified",
                                "verifying"};
// The key lists are compared whole with what keys_of returns, order included, so a member that is
// added, dropped or moved in an interface form needs the same change here.
const Keys message_keys = {"add_state",   "add_who", "asked_receipt", "body",
                           "deleted",     "edited",  "files",         "from",
                           "from_handle", "id",      "outgoing",      "previews",
                           "reactions",   "read_by", "reply",         "reportable",
                           "send_error",  "send_state", "system",     "ts",
                           "unsupported"};
// The form of the object under "group" in a group's chat entry. A direct chat has null there,
// which befriend checks.
const Keys group_keys = {"admin", "hub", "hub_is_mine", "people", "successor"};
// The form of one row in a `group_members` answer.
const Keys member_keys = {"admin", "contact", "devices", "handle", "id", "me", "since"};

// The form of a chat entry while the asker's request is still pending: the conversation form
// without "unread". It works on a copy, so the shared list stays whole for the checks after the
// request is accepted.
Keys contact_keys() {
  Keys keys = conversation_keys;
  // The erase needs a real position, so "unread" has to stay in conversation_keys; erasing at
  // end() is undefined.
  keys.erase(std::find(keys.begin(), keys.end(), "unread"));
  return keys;
}

// Standard base64 with padding, as the interface sends file data.
std::string standard_base64(const Bytes& bytes) {
  std::string text = json::base64url(bytes);
  // The two alphabets differ in just these two characters: '-' stands for '+' and '_' for '/'. The
  // loop after it pads the text to a multiple of four. The 26 bytes of list.txt, for example, take
  // 35 characters and one '=' to make 36.
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text.push_back('=');
  return text;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The chat list object of `chat` in a `chats` answer; fails the test when there is none.
Json chat_entry(Drive& drive, const std::string& chat) {
  // Looks the entry up afresh through the driver on every call, so a caller sees the state after
  // its latest command or sync and not an older copy.
  const Json list = drive.ok("chats");
  EXPECT_TRUE(list.is_array());
  for (const Json& entry : list)
    if (entry.at("chat") == chat) return entry;
  // ADD_FAILURE marks the test as failed but doesn't leave the function, so an empty object is
  // still returned to the caller. The whole list goes into the message, because the missing key
  // alone says little.
  ADD_FAILURE() << "no chat list entry for " << chat << " in " << list.dump();
  return Json::object();
}

// The chat's whole history as the interface pages it.
Json history(Drive& drive, const std::string& chat) {
  // No limit is given, so the answer is expected to hold everything from the first message on; the
  // story checks that itself further down, where it compares a page with the whole.
  const Json page = drive.ok("history_page", {{"chat", chat}});
  EXPECT_EQ(keys_of(page), (Keys{"messages", "start", "total"}));
  return page.at("messages");
}

// The people's messages of a history (notes left out).
std::vector<Json> said(Drive& drive, const std::string& chat) {
  // The order of the history is kept, so back() of the result is the newest message somebody
  // wrote, even when a note follows it.
  std::vector<Json> out;
  for (const Json& m : history(drive, chat))
    if (!m.at("system").get<bool>()) out.push_back(m);
  return out;
}

// The result refers into `messages`, so the vector has to outlive it; callers keep the vector in a
// named local. Since there is no element to refer to when the id is missing, the function throws,
// and Google Test reports that as a failure.
const Json& by_id(const std::vector<Json>& messages, const std::string& id) {
  for (const Json& m : messages)
    if (m.at("id") == id) return m;
  throw std::runtime_error("no message " + id);
}

// Every update of a sync round of one account, of one kind.
std::vector<Json> of_kind(const std::vector<Json>& updates, std::string_view kind) {
  // Keeps the order of the updates. The caller passes one element of what sync_until_quiet
  // returns, whose index follows the order in which the drivers were listed in the call.
  std::vector<Json> out;
  for (const Json& u : updates)
    if (u.at("kind") == kind) out.push_back(u);
  return out;
}

// Holds what the story runs against: two homeservers and a folder with one subfolder per profile.
// The drivers are locals of the test body, so they are gone before the servers and the folder are
// taken down.
class DriveStory : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_clock_offset(0); }

  // Registers through the driver and checks the answer's form.
  Json register_on(Drive& drive, const RunningServer& server, std::string_view name) {
    const Json answer = drive.ok("register", {{"server", server.url()}, {"name", name}});
    EXPECT_EQ(keys_of(answer), (Keys{"handle", "id", "recovery_words"}));
    const std::string words = answer.at("recovery_words").get<std::string>();
    // Eleven spaces mean twelve words parted by single spaces; a leading, trailing or doubled
    // space would upset the count.
    EXPECT_EQ(std::count(words.begin(), words.end(), ' '), 11) << words;
    // `me` is compared as a whole object, so an extra member would fail here too. It must repeat
    // the handle and id that registration just answered, along with the server's address.
    EXPECT_EQ(
        drive.ok("me"),
        (Json{{"handle", answer.at("handle")}, {"id", answer.at("id")}, {"server", server.url()}}));
    return answer;
  }

  // `asker` adds `answerer` with an invite code of the answerer's; the answerer sees the
  // request and accepts it. Answers the direct chat keys (asker's, answerer's).
  std::pair<std::string, std::string> befriend(Drive& asker, const Json& asker_me, Drive& answerer,
                                               const Json& answerer_me) {
    const std::string invite = answerer.ok("create_invite").get<std::string>();
    EXPECT_TRUE(invite.starts_with("@" + answerer_me.at("handle").get<std::string>() + "::"))
        << invite;
    // The spaces around the code are deliberate: `add` has to accept a code that was pasted with
    // blanks around it.
    const std::string asker_chat =
        asker.ok("add", {{"code", "  " + invite + " "}}).get<std::string>();
    // A direct chat is keyed by the other person's id, so the two sides hold different keys for
    // the same chat. That is why befriend returns a pair, and why each key may be used with its
    // own driver only.
    EXPECT_EQ(asker_chat, "d:" + answerer_me.at("id").get<std::string>());
    const Json pending = chat_entry(asker, asker_chat);
    EXPECT_EQ(keys_of(pending), contact_keys());
    EXPECT_EQ(pending.at("state"), "pending-out");

    // Just the answerer syncs here, so the asker's side stays as it was and asked[0] holds the
    // answerer's updates.
    const auto asked = sync_until_quiet({&answerer});
    const std::vector<Json> requests = of_kind(asked[0], "contact-request");
    // An ASSERT can't be used in a function that returns a value, so the count is a mere
    // expectation and the first element is read only when there is one.
    EXPECT_EQ(requests.size(), 1u);
    if (!requests.empty()) {
      EXPECT_EQ(requests[0].at("handle"), asker_me.at("handle"));
    }
    const std::string answerer_chat = "d:" + asker_me.at("id").get<std::string>();
    const Json incoming = chat_entry(answerer, answerer_chat);
    EXPECT_EQ(incoming.at("state"), "pending-in");
    EXPECT_EQ(incoming.at("chat_ready"), false);

    EXPECT_EQ(answerer.ok("accept", {{"chat", answerer_chat}}), nullptr);
    // Both sides have to sync before either entry is complete. The asker is listed first, so
    // joined[0] is the asker's round and must report the join.
    const auto joined = sync_until_quiet({&asker, &answerer});
    EXPECT_FALSE(of_kind(joined[0], "joined").empty()) << Json(joined[0]).dump();
    // The same checks run for both sides, each paired with the other person's registration answer.
    // With no nickname or profile name set in this story, the title is expected to be the plain
    // handle.
    for (auto [drive, chat, peer] : {std::tuple{&asker, asker_chat, &answerer_me},
                                     std::tuple{&answerer, answerer_chat, &asker_me}}) {
      const Json entry = chat_entry(*drive, chat);
      EXPECT_EQ(keys_of(entry), conversation_keys) << entry.dump();
      EXPECT_EQ(entry.at("kind"), "direct");
      EXPECT_EQ(entry.at("state"), "contact");
      EXPECT_EQ(entry.at("chat_ready"), true);
      EXPECT_EQ(entry.at("needs_restart"), false);
      EXPECT_EQ(entry.at("handle"), peer->at("handle"));
      EXPECT_EQ(entry.at("title"), peer->at("handle"));
      EXPECT_EQ(entry.at("peer"), peer->at("id"));
      EXPECT_EQ(entry.at("group"), nullptr);
    }
    return {asker_chat, answerer_chat};
  }

  TwoServers servers;
  TempDir dir;
};

TEST_F(DriveStory, TwoHomeserversChatThenAGroupComesAndGoes) {
  Drive ann(dir / "ann");
  Drive bob(dir / "bob");
  const Json ann_me = register_on(ann, servers.hs1, "ann");
  const Json bob_me = register_on(bob, servers.hs2, "bob");
  const std::string ann_id = ann_me.at("id").get<std::string>();
  const std::string bob_id = bob_me.at("id").get<std::string>();
  const std::string ann_handle = ann_me.at("handle").get<std::string>();
  const std::string bob_handle = bob_me.at("handle").get<std::string>();

  // with_bob is Ann's key for the chat and with_ann is Bob's. Swapping them would name a chat the
  // driver in question doesn't have.
  const auto [with_bob, with_ann] = befriend(ann, ann_me, bob, bob_me);

  // ---- A text, and Bob's reply to it --------------------------------------------------------
  EXPECT_EQ(ann.ok("send", {{"chat", with_bob}, {"text", "hello bob"}}), nullptr);
  // Bob is listed first, so round[0] holds his updates; the later rounds keep to the same rule.
  auto round = sync_until_quiet({&bob, &ann});
  const std::vector<Json> arrived = of_kind(round[0], "message");
  ASSERT_EQ(arrived.size(), 1u) << Json(round[0]).dump();
  EXPECT_EQ(keys_of(arrived[0]), (Keys{"body", "chat", "from", "kind", "ts"}));
  EXPECT_EQ(arrived[0].at("chat"), with_ann);
  EXPECT_EQ(arrived[0].at("body"), "hello bob");

  std::vector<Json> bob_sees = said(bob, with_ann);
  ASSERT_EQ(bob_sees.size(), 1u);
  const Json hello = bob_sees[0];
  EXPECT_EQ(keys_of(hello), message_keys);
  EXPECT_EQ(hello.at("from"), ann_id);
  EXPECT_EQ(hello.at("from_handle"), ann_handle);
  EXPECT_EQ(hello.at("outgoing"), false);
  EXPECT_EQ(hello.at("reportable"), true);
  EXPECT_EQ(hello.at("add_who"), nullptr);
  EXPECT_EQ(hello.at("add_state"), "");
  const std::string hello_id = hello.at("id").get<std::string>();
  // The id read from Bob's copy is used below for his reply and for Ann's edit, so the story can't
  // go on without it.
  ASSERT_FALSE(hello_id.empty());
  {
    // The newest entry in the chat list must equal the history's message in full, not just in its
    // text. The unread count goes from 1 to 0 once `mark_seen` is sent.
    const Json unread = chat_entry(bob, with_ann);
    EXPECT_EQ(unread.at("unread"), 1);
    EXPECT_EQ(unread.at("last"), hello);
    EXPECT_EQ(bob.ok("mark_seen", {{"chat", with_ann}}), nullptr);
    EXPECT_EQ(chat_entry(bob, with_ann).at("unread"), 0);
  }

  EXPECT_EQ(bob.ok("send", {{"chat", with_ann}, {"text", "hi ann"}, {"reply", hello_id}}), nullptr);
  sync_until_quiet({&ann, &bob});
  std::vector<Json> ann_sees = said(ann, with_bob);
  ASSERT_EQ(ann_sees.size(), 2u);
  // Ann's own copy carries the id that Bob's side reported. Both ends share message ids, which is
  // what lets a reply, reaction, edit or deletion name its target. Her own message is outgoing and
  // can't be reported.
  EXPECT_EQ(ann_sees[0].at("id"), hello_id);
  EXPECT_EQ(ann_sees[0].at("outgoing"), true);
  EXPECT_EQ(ann_sees[0].at("reportable"), false);
  const Json reply = ann_sees[1];
  EXPECT_EQ(reply.at("body"), "hi ann");
  EXPECT_EQ(reply.at("reply"), hello_id);
  EXPECT_EQ(reply.at("from_handle"), bob_handle);
  const std::string reply_id = reply.at("id").get<std::string>();

  // ---- A reaction, an edit and a deletion ---------------------------------------------------
  // The edited text has a line break in it, which the driver's one-line answers must carry.
  EXPECT_EQ(ann.ok("react", {{"chat", with_bob}, {"target", reply_id}, {"emoji", "👍"}}), nullptr);
  EXPECT_EQ(
      ann.ok("edit",
             {{"chat", with_bob}, {"target", hello_id}, {"text", "hello, bob\nhow was the lake?"}}),
      nullptr);
  EXPECT_EQ(ann.ok("send", {{"chat", with_bob}, {"text", "oops, wrong chat"}}), nullptr);
  sync_until_quiet({&bob, &ann});
  // `send` answers null, not the new id, so the id is read from the history. The message is the
  // newest one there, as nothing was said after it.
  const std::string oops_id = said(ann, with_bob).back().at("id").get<std::string>();
  EXPECT_EQ(ann.ok("delete", {{"chat", with_bob}, {"target", oops_id}}), nullptr);
  sync_until_quiet({&bob, &ann});

  for (Drive* drive : {&ann, &bob}) {
    const std::string chat = drive == &ann ? with_bob : with_ann;
    const std::vector<Json> messages = said(*drive, chat);
    SCOPED_TRACE(drive == &ann ? "Ann's history" : "Bob's history");
    // Three were sent and three remain: the reaction and the edit change existing messages without
    // adding any, and the deleted one keeps its place with an empty body.
    ASSERT_EQ(messages.size(), 3u);
    const Json& edited = by_id(messages, hello_id);
    EXPECT_EQ(edited.at("body"), "hello, bob\nhow was the lake?");
    EXPECT_EQ(edited.at("edited"), true);
    const Json& reacted = by_id(messages, reply_id);
    // The list is the same on both sides except for "mine", which is true for Ann alone because
    // she reacted. The extra parentheses keep the commas inside the braces from splitting the
    // macro's arguments.
    EXPECT_EQ(reacted.at("reactions"), (Json::array({{{"count", 1},
                                                      {"emoji", "👍"},
                                                      {"mine", drive == &ann},
                                                      {"who", Json::array({ann_handle})}}})));
    const Json& gone = by_id(messages, oops_id);
    EXPECT_EQ(gone.at("deleted"), true);
    EXPECT_EQ(gone.at("body"), "");
    EXPECT_EQ(gone.at("reportable"), false);
  }

  // ---- A file and a picture -----------------------------------------------------------------
  const Bytes notes = bytes_of("packing list: tent, stove\n");
  const Json files = Json::array(
      {{{"name", "list.txt"}, {"mime", "text/plain"}, {"data", standard_base64(notes)}},
       {{"name", "dot.png"}, {"mime", "image/png"}, {"data", standard_base64(one_pixel_png)}}});
  EXPECT_EQ(
      ann.ok("send_files", {{"chat", with_bob}, {"caption", "for the trip"}, {"files", files}}),
      nullptr);
  sync_until_quiet({&bob, &ann});
  const Json with_files = said(bob, with_ann).back();
  EXPECT_EQ(with_files.at("body"), "for the trip");
  const Json items = with_files.at("files");
  ASSERT_EQ(items.size(), 2u) << with_files.dump();
  // The size counts the file's own bytes, 26 here, not the longer base64 text that was sent.
  EXPECT_EQ(
      items[0],
      (Json{{"index", 0}, {"mime", "text/plain"}, {"name", "list.txt"}, {"size", notes.size()}}));
  EXPECT_EQ(items[1], (Json{{"index", 1},
                            {"mime", "image/png"},
                            {"name", "dot.png"},
                            {"size", one_pixel_png.size()}}));
  const std::string files_id = with_files.at("id").get<std::string>();
  // Without an "index" the answer is the first file; the next call asks for the picture with index
  // 1.
  EXPECT_EQ(bob.ok("file_data", {{"chat", with_ann}, {"msg", files_id}}),
            (Json{{"data", standard_base64(notes)}, {"mime", "text/plain"}, {"name", "list.txt"}}));
  EXPECT_EQ(
      bob.ok("file_data", {{"chat", with_ann}, {"msg", files_id}, {"index", 1}}),
      (Json{{"data", standard_base64(one_pixel_png)}, {"mime", "image/png"}, {"name", "dot.png"}}));
  EXPECT_EQ(chat_entry(ann, with_bob).at("last"), said(ann, with_bob).back());

  // A page of the history: the newest two of everything, notes included.
  {
    const Json whole = ann.ok("history_page", {{"chat", with_bob}});
    const std::size_t total = whole.at("total").get<std::size_t>();
    // At least the four messages people wrote must be there; notes may bring the total higher, so
    // no exact number is fixed.
    ASSERT_GE(total, 4u);
    EXPECT_EQ(whole.at("start"), 0);
    EXPECT_EQ(whole.at("messages").size(), total);
    const Json page = ann.ok("history_page", {{"chat", with_bob}, {"limit", 2}});
    EXPECT_EQ(page.at("total"), total);
    // A limited page is cut from the end, and "start" is the position of its first message in the
    // whole history. With a total of 6 and a limit of 2 it would start at 4 and hold entries 4 and
    // 5.
    EXPECT_EQ(page.at("start"), total - 2);
    EXPECT_EQ(page.at("messages"),
              Json(std::vector<Json>(whole.at("messages").end() - 2, whole.at("messages").end())));
  }

  // ---- A draft outlives the driver ----------------------------------------------------------
  EXPECT_EQ(ann.ok("set_draft", {{"chat", with_bob}, {"text", "  and the map?"}}), nullptr);
  // Taken before the restart, so the answers afterwards can be compared with them in full.
  const Json ann_history = ann.ok("history_page", {{"chat", with_bob}});
  const Json ann_self = ann.ok("me");
  ann.restart();
  EXPECT_EQ(ann.ok("me"), ann_self);
  EXPECT_EQ(ann.ok("drafts"), (Json{{with_bob, "  and the map?"}}));
  EXPECT_EQ(ann.ok("history_page", {{"chat", with_bob}}), ann_history);
  // A draft of nothing but blanks clears the stored one, whereas the leading spaces of the draft
  // before it were kept as typed.
  EXPECT_EQ(ann.ok("set_draft", {{"chat", with_bob}, {"text", " \n "}}), nullptr);
  EXPECT_EQ(ann.ok("drafts"), Json::object());

  // ---- A group with a third person, renamed, and left ---------------------------------------
  Drive cat(dir / "cat");
  const Json cat_me = register_on(cat, servers.hs2, "cat");
  const std::string cat_handle = cat_me.at("handle").get<std::string>();
  // Cat asks and Ann accepts, so Ann knows both others while Bob and Cat never become contacts.
  // The member list read by Bob relies on this.
  befriend(cat, cat_me, ann, ann_me);

  // Members may be named with or without the leading "@"; one of each is given.
  const std::string group =
      ann.ok("create_group",
             {{"name", "Trip"}, {"members", Json::array({bob_handle, "@" + cat_handle})}})
          .get<std::string>();
  ASSERT_TRUE(group.starts_with("g:")) << group;
  auto joined = sync_until_quiet({&bob, &cat, &ann});
  // Bob and Cat are the first two in the sync call, so indexes 0 and 1 are theirs; Ann made the
  // group and isn't checked for a join.
  for (std::size_t i : {0u, 1u})
    EXPECT_EQ(of_kind(joined[i], "joined").size(), 1u)
        << (i == 0 ? "Bob: " : "Cat: ") << Json(joined[i]).dump();
  for (Drive* drive : {&ann, &bob, &cat}) {
    const Json entry = chat_entry(*drive, group);
    SCOPED_TRACE(entry.dump());
    EXPECT_EQ(keys_of(entry), conversation_keys);
    EXPECT_EQ(entry.at("kind"), "group");
    EXPECT_EQ(entry.at("title"), "Trip");
    EXPECT_EQ(entry.at("handle"), nullptr);
    EXPECT_EQ(entry.at("peer"), nullptr);
    EXPECT_EQ(entry.at("chat_ready"), true);
    ASSERT_TRUE(entry.at("group").is_object());
    EXPECT_EQ(keys_of(entry.at("group")), group_keys);
    EXPECT_EQ(entry.at("group").at("people"), 3);
    EXPECT_EQ(entry.at("group").at("admin"), drive == &ann);
  }
  const Json members = bob.ok("group_members", {{"chat", group}});
  ASSERT_EQ(members.size(), 3u);
  for (const Json& m : members) {
    EXPECT_EQ(keys_of(m), member_keys);
    EXPECT_EQ(m.at("me"), m.at("id") == bob_id);
    EXPECT_EQ(m.at("admin"), m.at("id") == ann_id);
    EXPECT_EQ(m.at("contact"), m.at("id") == ann_id) << "Bob knows only Ann";
  }

  EXPECT_EQ(ann.ok("group_meta", {{"chat", group}, {"name", "Trip to the lake"}}), nullptr);
  sync_until_quiet({&bob, &cat, &ann});
  for (Drive* drive : {&ann, &bob, &cat})
    EXPECT_EQ(chat_entry(*drive, group).at("title"), "Trip to the lake");

  // Bob writes and leaves without a sync between, so the others receive both in one go. His text
  // must still reach them and stay the last thing said.
  EXPECT_EQ(bob.ok("send", {{"chat", group}, {"text", "see you there"}}), nullptr);
  EXPECT_EQ(bob.ok("group_leave", {{"chat", group}}), nullptr);
  sync_until_quiet({&ann, &cat, &bob});
  // Leaving doesn't remove the group from Bob's own list; the entry stays and is marked as left,
  // while the others' count drops from 3 to 2.
  EXPECT_EQ(chat_entry(bob, group).at("left"), true);
  for (Drive* drive : {&ann, &cat}) {
    const Json entry = chat_entry(*drive, group);
    EXPECT_EQ(entry.at("left"), false);
    EXPECT_EQ(entry.at("group").at("people"), 2) << entry.dump();
    const std::vector<Json> messages = said(*drive, group);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().at("body"), "see you there");
    EXPECT_EQ(messages.back().at("from_handle"), bob_handle);
  }
  // A set is used so that the check doesn't depend on the order of the member rows.
  std::set<std::string> remaining;
  for (const Json& m : ann.ok("group_members", {{"chat", group}}))
    remaining.insert(m.at("handle").get<std::string>());
  EXPECT_EQ(remaining, (std::set<std::string>{ann_handle, cat_handle}));

  for (Drive* drive : {&ann, &bob, &cat}) EXPECT_EQ(drive->finish(), 0);
}

}  // namespace
}  // namespace corvane::test
