/*
 * Checks the JSON list that chats_json builds for the interface: conversations first, then the
 * contacts that have none. The tests write straight into the maps of an offline client (chats,
 * peers, profiles, rounds and so on), ask for the list again and compare single fields or whole
 * objects, so no server is involved. Most go through the fixture's entry(), which rebuilds the
 * list on every call and therefore sees changes made between two calls. A second fixture puts real
 * MLS groups into the client's store, because people, admins and hub are read from there and not
 * from the chat record.
 */
#include "core/app/chat_list.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/app/messages.h"
#include "crypto/ed25519.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::app {
namespace {

using client::Chat;
using client::ChatKind;
using client::Message;
using client::Peer;
using client::PeerState;

// Collects the names into a set, so comparing two results ignores order and fails on an extra key
// as well as on a missing one.
std::set<std::string> keys_of(const Json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// The exact keys of a contact without a conversation. A field added to or dropped from the answer
// has to change here and also in the full object that ContactsWithoutAConversation expects.
const std::set<std::string> contact_keys = {"ask_receipts",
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
                                            "verified",
                                            "verifying"};

// A conversation has the same keys as a contact plus "unread"; the shared set is copied first, so
// it stays as it is for the contact checks.
std::set<std::string> conversation_keys() {
  auto keys = contact_keys;
  keys.insert("unread");
  return keys;
}

// The flags are positional: msg(false, false, true) is an incoming deleted message, and msg(false,
// false, false, true) an incoming one that asks for a receipt. A system message gets neither an ID
// nor a sender, and an outgoing one has an empty sender.
Message msg(bool out, bool system = false, bool deleted = false, bool ask = false) {
  Message m;
  if (!system) {
    m.id = "AAAAAAAAAAAAAAAAAAAAAA";
    m.from = out ? "" : "someone";
  }
  m.out = out;
  m.system = system;
  m.deleted = deleted;
  m.ask_receipt = ask;
  m.body = "x";
  return m;
}

Chat direct(const std::string& peer) {
  Chat chat;
  chat.kind = ChatKind::direct;
  chat.peer = peer;
  return chat;
}

class ChatList : public ::testing::Test {
 protected:
  // The entry of `key` in the answer; fails the test when there is none or more than one.
  Json entry(const std::string& key) {
    // The whole list is searched instead of stopping at the first match, so a chat listed both as
    // a conversation and as a contact is noticed. A wrong count doesn't end the test: the caller
    // goes on with null or with the last match.
    const Json list = chats_json(client);
    Json found;
    int count = 0;
    for (const Json& o : list)
      if (o["chat"] == key) {
        found = o;
        ++count;
      }
    EXPECT_EQ(count, 1) << key;
    return found;
  }

  // Must stay declared before the client, whose profile lies inside it: members are built in this
  // order and destroyed in reverse, so the folder exists for as long as the client does.
  test::TempDir dir;
  client::Client client = test::offline_client(dir / "profile");
  const std::string bob = test::fresh_identity_id();
  const std::string carol = test::fresh_identity_id();
};

TEST_F(ChatList, NoChatsAndNoContactsIsAnEmptyArray) { EXPECT_EQ(chats_json(client).dump(), "[]"); }

TEST_F(ChatList, ConversationsInKeyOrderThenContactsWithoutOne) {
  // IDs chosen so the contact list's order differs from the order of insertion.
  const std::string a = "qd:aaaa" + bob.substr(7);
  // "qd:bbbb" is seven characters long and replaces the first seven of a real ID, so the made-up
  // ID keeps the full length and differs from its siblings only in those four letters.
  const std::string b = "qd:bbbb" + bob.substr(7);
  const std::string c = "qd:cccc" + bob.substr(7);
  const std::string d = "qd:dddd" + bob.substr(7);
  // Inserted as d, b, a, c but expected as a, b, d after the two conversations. c is missing from
  // that tail because "d:" + c already is a conversation, and a blocked or pending peer is listed
  // like any other.
  client.peers[d] = Peer{"dee", std::nullopt, PeerState::blocked};
  client.peers[b] = Peer{"bea", std::nullopt, PeerState::contact};
  client.peers[a] = Peer{"abe", std::nullopt, PeerState::pending_in};
  client.peers[c] = Peer{"cyd", std::nullopt, PeerState::pending_out};
  client.chats["g:zz"].kind = ChatKind::group;
  client.chats["d:" + c] = direct(c);

  const Json list = chats_json(client);
  std::vector<std::string> order;
  for (const Json& o : list) order.push_back(o["chat"]);
  EXPECT_EQ(order, (std::vector<std::string>{"d:" + c, "g:zz", "d:" + a, "d:" + b, "d:" + d}));
  EXPECT_EQ(keys_of(list[0]), conversation_keys());
  EXPECT_EQ(keys_of(list[1]), conversation_keys());
  for (std::size_t i = 2; i < list.size(); ++i)
    EXPECT_EQ(keys_of(list[i]), contact_keys) << "contacts have no unread count: " << order[i];
  EXPECT_EQ(list[0]["state"], "pending-out") << "a conversation takes its peer's state";
}

TEST_F(ChatList, ContactsWithoutAConversation) {
  struct Case {
    PeerState state;
    const char* word;
    bool needs_restart;
  };
  const std::vector<Case> cases = {{PeerState::pending_out, "pending-out", false},
                                   {PeerState::pending_in, "pending-in", false},
                                   {PeerState::contact, "contact", true},
                                   {PeerState::blocked, "blocked", false}};
  for (const auto& c : cases) {
    // Without this the list would still hold one entry, but only because each case reuses bob's
    // ID; clearing keeps the size check below true if a case gets another peer.
    client.peers.clear();
    client.peers[bob] = Peer{"bob.hs1.test", std::nullopt, c.state};
    const Json list = chats_json(client);
    ASSERT_EQ(list.size(), 1u) << c.word;
    // The complete object is compared, so this also fixes the value of every field nobody has set:
    // null for verified, nickname, presence and last, but empty text for topic and frozen, and 0
    // for profile_v. Apart from the state word, only needs_restart varies, and it is true just for
    // an accepted contact.
    const Json want = {{"chat", "d:" + bob},
                       {"kind", "direct"},
                       {"title", "bob.hs1.test"},
                       {"handle", "bob.hs1.test"},
                       {"state", c.word},
                       {"chat_ready", false},
                       {"needs_restart", c.needs_restart},
                       {"last", nullptr},
                       {"ask_receipts", false},
                       {"send_receipts", nullptr},
                       {"receipt_question", false},
                       {"verified", nullptr},
                       {"verifying", false},
                       {"nickname", nullptr},
                       {"topic", ""},
                       {"left", false},
                       {"stuck", false},
                       {"frozen", ""},
                       {"group", nullptr},
                       {"peer", bob},
                       {"presence", nullptr},
                       {"profile_name", nullptr},
                       {"has_avatar", false},
                       {"profile_v", 0}};
    EXPECT_EQ(list[0], want) << c.word;
  }
}

TEST_F(ChatList, AContactsOwnDetailsShowBeforeItHasAConversation) {
  client.peers[bob] = Peer{"bob.hs1.test", std::nullopt, PeerState::contact};
  // Nickname, presence and profile card are all stored under the peer's bare ID, without the "d:"
  // of the chat key, which is why they can show before any chat exists.
  client.account.nicknames[bob] = "Bobby";
  client.contact_presence[bob] = client::ContactPresence{"away", "lunch", 1'800'000'000};
  client::profiles::ProfileCard card;
  card.name = "Bob B.";
  card.v = 12;
  // An empty object is enough: has_avatar tells whether the card carries an avatar at all, not
  // whether its contents are usable.
  card.avatar = json::JsonValue::object();
  client.profiles[bob] = card;
  const Json o = entry("d:" + bob);
  EXPECT_EQ(o["nickname"], "Bobby");
  EXPECT_EQ(o["presence"], (Json{{"state", "away"}, {"status", "lunch"}, {"ts", 1'800'000'000}}));
  EXPECT_EQ(o["profile_name"], "Bob B.");
  EXPECT_EQ(o["has_avatar"], true);
  EXPECT_EQ(o["profile_v"], 12);
  EXPECT_EQ(o["title"], "bob.hs1.test") << "a contact's title is its stored handle";
}

TEST_F(ChatList, StateAndHandleOfConversations) {
  client.peers[bob] = Peer{"bob", std::nullopt, PeerState::blocked};
  client.chats["d:" + bob] = direct(bob);
  client.chats["d:" + carol] = direct(carol);  // carol is in no contact list
  Chat group;
  group.kind = ChatKind::group;
  group.peer = bob;  // a stray peer on a group chat still makes no direct chat of it
  client.chats["g:grp"] = group;
  // A direct chat without a peer must still be listed. There is no ID to look anything up by, so
  // the handle and every detail of the person come out null, while the state falls back to
  // "contact" as it does for carol and the group.
  Chat nobody;
  nobody.kind = ChatKind::direct;
  client.chats["d:nobody"] = nobody;

  const Json b = entry("d:" + bob);
  EXPECT_EQ(b["state"], "blocked");
  EXPECT_EQ(b["handle"], "bob");
  EXPECT_EQ(b["title"], "bob");
  EXPECT_EQ(b["kind"], "direct");
  EXPECT_EQ(b["needs_restart"], false) << "only an accepted contact's chat needs a restart";
  const Json c = entry("d:" + carol);
  EXPECT_EQ(c["state"], "contact");
  EXPECT_EQ(c["handle"], carol) << "no handle known: the ID stands in";
  EXPECT_EQ(c["peer"], carol);
  const Json g = entry("g:grp");
  EXPECT_EQ(g["state"], "contact");
  EXPECT_EQ(g["handle"], nullptr);
  EXPECT_EQ(g["kind"], "group");
  EXPECT_EQ(g["title"], "Group chat");
  EXPECT_EQ(g["chat_ready"], false);
  EXPECT_EQ(g["needs_restart"], true) << "a group chat without its group";
  const Json n = entry("d:nobody");
  EXPECT_EQ(n["state"], "contact");
  EXPECT_EQ(n["handle"], nullptr);
  EXPECT_EQ(n["peer"], nullptr);
  EXPECT_EQ(n["verified"], nullptr);
  EXPECT_EQ(n["nickname"], nullptr);
  EXPECT_EQ(n["presence"], nullptr);
  EXPECT_EQ(n["profile_name"], nullptr);
  // Listed once as a conversation, never again as a contact.
  EXPECT_EQ(chats_json(client).size(), 4u);
}

// The seen mark is a number of messages counted from the start of the chat: with three stored and
// a mark of 1, two are unread. A mark of 7 with two stored must give 0; both numbers are unsigned,
// so a plain subtraction would wrap round to a huge count. In the last case five messages lose the
// outgoing, the system and the deleted one, which leaves 2.
TEST_F(ChatList, UnreadCountsOnlyOtherPeoplesLiveMessagesAfterTheSeenMark) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::uint64_t seen;
    std::uint64_t unread;
  };
  const std::vector<Case> cases = {
      {"nothing stored", {}, 0, 0},
      {"all unseen", {msg(false), msg(false), msg(false)}, 0, 3},
      {"seen equals count", {msg(false), msg(false)}, 2, 0},
      {"seen beyond count", {msg(false), msg(false)}, 7, 0},
      {"only after the mark", {msg(false), msg(false), msg(false)}, 1, 2},
      {"outgoing, system and deleted don't count",
       {msg(false), msg(true), msg(false, true), msg(false, false, true), msg(false)},
       0,
       2},
  };
  for (const auto& c : cases) {
    Chat chat = direct(bob);
    chat.messages = c.messages;
    chat.seen = c.seen;
    client.chats["d:" + bob] = chat;
    EXPECT_EQ(entry("d:" + bob)["unread"], c.unread) << c.name;
  }
}

// Two conditions must hold together: the user hasn't decided yet (send_receipts is unset) and an
// incoming message asked. The first case has a request too, but on an outgoing message, so it
// raises no question.
TEST_F(ChatList, ReceiptQuestionOnlyWhileUnsetAndAnIncomingMessageAsked) {
  struct Case {
    const char* name;
    std::optional<bool> send_receipts;
    std::vector<Message> messages;
    bool question;
  };
  const std::vector<Case> cases = {
      {"unset, nothing asked", std::nullopt, {msg(false), msg(true, false, false, true)}, false},
      {"unset, incoming asked", std::nullopt, {msg(false), msg(false, false, false, true)}, true},
      {"set false", false, {msg(false, false, false, true)}, false},
      {"set true", true, {msg(false, false, false, true)}, false},
  };
  for (const auto& c : cases) {
    Chat chat = direct(bob);
    chat.send_receipts = c.send_receipts;
    // Set in every case, including those that expect no question: asking others for receipts is a
    // separate setting and must not influence whether the user is asked about sending them.
    chat.ask_receipts = true;
    chat.messages = c.messages;
    client.chats["d:" + bob] = chat;
    const Json o = entry("d:" + bob);
    EXPECT_EQ(o["receipt_question"], c.question) << c.name;
    // Unset has to arrive as null and not as false, since false is a decision already made and
    // would end the question.
    EXPECT_EQ(o["send_receipts"], c.send_receipts ? Json(*c.send_receipts) : Json(nullptr))
        << c.name;
    EXPECT_EQ(o["ask_receipts"], true) << c.name;
  }
}

TEST_F(ChatList, LastIsTheLastStoredMessageWhateverItsKind) {
  Chat chat = direct(bob);
  // The note comes after an ordinary message, so a list that skipped notes when choosing the last
  // message would return the first one and fail here.
  chat.messages = {msg(false), client::note_message("a note", 77)};
  client.chats["d:" + bob] = chat;
  EXPECT_EQ(entry("d:" + bob)["last"], message_json(client, chat.messages.back()));
  client.chats["d:" + bob].messages.clear();
  EXPECT_EQ(entry("d:" + bob)["last"], nullptr);
}

// A chat the user is still leaving already shows as left, so the expected value is left or
// leaving. Topic and frozen text pass through unchanged in all four combinations, and a frozen
// text that isn't empty also sets stuck.
TEST_F(ChatList, LeftTopicAndFrozen) {
  struct Case {
    const char* name;
    bool left, leaving;
    bool shown;
  };
  const std::vector<Case> cases = {{"neither", false, false, false},
                                   {"left", true, false, true},
                                   {"leaving only", false, true, true},
                                   {"both", true, true, true}};
  for (const auto& c : cases) {
    Chat chat;
    chat.kind = ChatKind::group;
    chat.left = c.left;
    chat.leaving = c.leaving;
    chat.topic = "plans";
    chat.frozen = "rule broken";
    client.chats["g:x"] = chat;
    const Json o = entry("g:x");
    EXPECT_EQ(o["left"], c.shown) << c.name;
    EXPECT_EQ(o["topic"], "plans") << c.name;
    EXPECT_EQ(o["frozen"], "rule broken") << c.name;
    EXPECT_EQ(o["stuck"], true) << "a frozen group is stuck: " << c.name;
  }
}

// Verified has three answers: null without a record, "yes" with one, and "changed" once the record
// is flagged. Verifying depends on the outcome of the chat's round: a code to compare or a failed
// attempt counts, while a round that has no result yet reads the same as no round.
TEST_F(ChatList, VerifiedAndVerifying) {
  client.peers[bob] = Peer{"bob", std::nullopt, PeerState::contact};
  client.chats["d:" + bob] = direct(bob);
  EXPECT_EQ(entry("d:" + bob)["verified"], nullptr);
  client.verified[bob] = client::VerifiedDevices{{}, 5, false};
  EXPECT_EQ(entry("d:" + bob)["verified"], "yes");
  client.verified[bob].changed = true;
  EXPECT_EQ(entry("d:" + bob)["verified"], "changed");

  struct Case {
    const char* name;
    std::optional<client::verify::VerifyOutcome> outcome;
    bool verifying;
  };
  const std::vector<Case> cases = {
      {"no round", std::nullopt, false},
      {"round still running", client::verify::VerifyOutcome{}, false},
      {"a code to compare", client::verify::Code{"12 34 56"}, true},
      {"a failed attempt", client::verify::Failed{"the codes didn't match"}, true},
  };
  for (const auto& c : cases) {
    // Needed because emplace leaves an existing entry alone: without clearing, the failed attempt
    // would never replace the code stored by the case before it.
    client.rounds.clear();
    if (c.outcome) {
      client::verify::VerifyState state;
      state.outcome = *c.outcome;
      client.rounds.emplace("d:" + bob, std::move(state));
    }
    EXPECT_EQ(entry("d:" + bob)["verifying"], c.verifying) << c.name;
  }
}

TEST_F(ChatList, PictureOfTheChatOutranksThePeersCard) {
  client::profiles::ProfileCard card;
  card.v = 7;
  card.avatar = json::JsonValue::object();
  client.profiles[bob] = card;
  // A card without an avatar still has a version, so profile_v must come out as 3 although
  // has_avatar is false.
  client::profiles::ProfileCard plain;
  plain.v = 3;
  client.profiles[carol] = plain;
  client.chats["d:" + bob] = direct(bob);
  client.chats["d:" + carol] = direct(carol);

  const Json with_card = entry("d:" + bob);
  EXPECT_EQ(with_card["has_avatar"], true);
  EXPECT_EQ(with_card["profile_v"], 7);
  const Json without_avatar = entry("d:" + carol);
  EXPECT_EQ(without_avatar["has_avatar"], false);
  EXPECT_EQ(without_avatar["profile_v"], 3);

  // SHA-256("abc") begins ba 78 16 bf.
  client.chats["d:" + bob].picture = client::GroupPicture{"image/png", Bytes{'a', 'b', 'c'}};
  const Json pictured = entry("d:" + bob);
  EXPECT_EQ(pictured["has_avatar"], true);
  // The first four bytes of the picture's hash, read with the highest byte first, replace the
  // card's version 7. As a number that is 3128432319, more than a signed 32-bit integer holds, so
  // the type is checked as well: it must stay unsigned and not turn negative.
  EXPECT_EQ(pictured["profile_v"], 0xba7816bfu);
  EXPECT_TRUE(pictured["profile_v"].is_number_unsigned());
}

// A group of three held in this device's MLS store: this account, an admin, bob and carol.
class GroupChatList : public ChatList {
 protected:
  // Leaves a group in the store with this account and the given people, or bob and carol when none
  // are given. The order matters: the group must exist before members can be committed, and the
  // commit takes effect here only once it is merged; before that the group would still count one
  // person.
  void add_group(const Bytes& group_id, mls::GroupExtension extension,
                 const std::vector<std::string>& people = {}) {
    std::vector<Bytes> packages;
    for (const std::string& id : people.empty() ? std::vector{bob, carol} : people)
      packages.push_back(package(id));
    mls::create_group(client.mls, group_id, extension);
    mls::commit_members(client.mls, group_id, packages, {}, extension);
    mls::merge_pending_commit(client.mls, group_id);
  }

  // Makes a fresh device key for each call, so the same ID can be added to several groups as
  // different devices. The context is dropped on return: the person exists just as a member in
  // this client's store and doesn't join from their side.
  Bytes package(const std::string& id) {
    const crypto::Secret device = crypto::ed25519::generate();
    const auto key = crypto::ed25519::public_key(device);
    auto ctx = mls::new_context(id, device, key);
    return mls::new_key_package(ctx, false);
  }

  mls::GroupExtension extension(std::string kind, std::string hub,
                                std::vector<std::string> admins) {
    mls::GroupExtension e;
    e.kind = std::move(kind);
    e.hub = std::move(hub);
    e.admins = std::move(admins);
    return e;
  }
};

TEST_F(GroupChatList, GroupObjectOfAGroupChat) {
  struct Case {
    const char* name;
    std::string hub;
    bool own_admin;
    bool hub_is_mine;
  };
  const std::vector<Case> cases = {
      {"own hub, admin", "hs1.test", true, true},
      {"other hub, not admin", "hs2.test", false, false},
      // Byte for byte: a hub differing only in case is another server.
      {"hub in other case", "HS1.test", true, false},
  };
  // The store and the chats live on through all cases, so each needs a group ID of its own: 32
  // bytes of 0x40, then 0x41, then 0x42. The chat key is derived from the ID and differs with it.
  std::uint8_t fill = 0x40;
  for (const auto& c : cases) {
    const Bytes group_id(32, fill++);
    std::vector<std::string> admins = {bob};
    if (c.own_admin) admins.push_back(client.id);
    add_group(group_id, extension("group", c.hub, admins));
    const std::string key = "g:" + json::base64url(group_id);
    Chat chat;
    chat.kind = ChatKind::group;
    chat.group = group_id;
    chat.name = "Team";
    client.chats[key] = chat;
    const Json o = entry(key);
    EXPECT_EQ(o["chat_ready"], true) << c.name;
    EXPECT_EQ(o["needs_restart"], false) << c.name;
    EXPECT_EQ(o["title"], "Team") << c.name;
    EXPECT_EQ(o["group"], (Json{{"people", 3},
                                {"admin", c.own_admin},
                                {"hub", c.hub},
                                {"hub_is_mine", c.hub_is_mine},
                                {"successor", nullptr}}))
        << c.name;
  }
}

TEST_F(GroupChatList, ExtensionsOfAnotherKindOrUnreadableGiveNoGroupObject) {
  const Bytes direct_group(32, 0x21);
  add_group(direct_group, extension("direct", "hs1.test", {client.id}));
  Chat chat = direct(bob);
  chat.group = direct_group;
  // Bob has to be an accepted contact for the needs_restart check to mean something: such a
  // contact without a group would report true, and the group in the store is what makes it false.
  client.peers[bob] = Peer{"bob", std::nullopt, PeerState::contact};
  client.chats["d:" + bob] = chat;
  const Json o = entry("d:" + bob);
  EXPECT_EQ(o["group"], nullptr) << "the extension reads fine but is no group's";
  EXPECT_EQ(o["chat_ready"], true);
  EXPECT_EQ(o["needs_restart"], false);

  Chat lost;
  lost.kind = ChatKind::group;
  lost.group = Bytes(32, 0x99);  // no such group in the store
  client.chats["g:lost"] = lost;
  const Json l = entry("g:lost");
  EXPECT_EQ(l["group"], nullptr);
  // A chat counts as ready as soon as it names a group, even one the store doesn't hold. That the
  // group is gone shows in needs_restart, so the two can be true together.
  EXPECT_EQ(l["chat_ready"], true);
  EXPECT_EQ(l["needs_restart"], true);
}

TEST_F(GroupChatList, SuccessorOfARecreatedGroup) {
  client.peers[bob] = Peer{"bob", std::nullopt, PeerState::contact};
  client.peers[carol] = Peer{"carol", std::nullopt, PeerState::contact};
  const Bytes old_group(32, 0x31);
  const Bytes new_group(32, 0x32);
  add_group(old_group, extension("group", "hs1.test", {client.id}));
  // The new group is made with bob alone, so carol, a member of the old one, is expected under
  // "missing". The admins go from this account to bob and this account, which sets admins_changed.
  add_group(new_group, extension("group", "hs1.test", {bob, client.id}), {bob});
  const std::string old_key = "g:" + json::base64url(old_group);
  const std::string new_key = "g:" + json::base64url(new_group);
  Chat old;
  old.kind = ChatKind::group;
  old.group = old_group;
  old.successor = client::Successor{new_key, bob};
  client.chats[old_key] = old;
  Chat next;
  next.kind = ChatKind::group;
  next.group = new_group;
  client.chats[new_key] = next;

  // The chats and extensions hold IDs, but the answer names people by handle: "bob" and "carol"
  // come from the peers entries above, and this account's name from client.handle.
  EXPECT_EQ(entry(old_key)["group"]["successor"],
            (Json{{"chat", new_key},
                  {"by", "bob"},
                  {"missing", Json::array({"carol"})},
                  {"admins", Json::array({"bob", client.handle})},
                  {"admins_changed", true}}));
  EXPECT_EQ(entry(old_key)["group"]["people"], 3);
  // The link points one way: the replacement doesn't mention the group it came from, and each chat
  // counts the people of its own group.
  EXPECT_EQ(entry(new_key)["group"]["successor"], nullptr);
  EXPECT_EQ(entry(new_key)["group"]["people"], 2);
}

}  // namespace
}  // namespace corvane::app
