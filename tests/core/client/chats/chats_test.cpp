/*
 * Checks the operations on a client's chats: finding one from what a user types, paging through
 * its history, adding messages, marking it seen, and telling whether it can be written to. Chats
 * and contacts are put straight into the client's maps, so no server is needed. Writing notes or
 * messages neither saves nor queues events, which is left to the caller, while marking as seen
 * does save; the tests watch state.json to tell the two apart. DeviceChanges builds on the same
 * fixture with a real MLS group, commits to it and reads the notes that the difference in members
 * produces.
 */
#include "core/client/chats/chats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crypto/ed25519.h"
#include "tests/support/error_of.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client::chats {
namespace {

namespace fs = std::filesystem;
using test::error_of;

// Gives the public key as Bytes, the form that both the MLS context and the member identities
// take.
Bytes pub(const crypto::Secret& device) {
  const auto key = crypto::ed25519::public_key(device);
  return Bytes(key.begin(), key.end());
}

// With no group given, chat.group stays unset, which stands for a chat that has no MLS group yet.
Chat group_chat(std::string name, std::optional<Bytes> group = std::nullopt) {
  Chat chat;
  chat.kind = ChatKind::group;
  chat.name = std::move(name);
  chat.group = std::move(group);
  return chat;
}

std::vector<std::string> bodies(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.body);
  return out;
}

class ChatsTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  Client client = test::offline_client(dir / "profile");
};

TEST_F(ChatsTest, ResolveTriesTheKeyThenAUniqueGroupNameThenAContact) {
  const std::string alice = test::fresh_identity_id();
  const std::string team = test::fresh_identity_id();
  client.peers[alice] = Peer{"alice", std::nullopt, PeerState::contact};
  // This contact's handle and the last chat's name are both g:crew, the same as a real key. The
  // key has to win over both.
  client.peers[team] = Peer{"g:crew", std::nullopt, PeerState::contact};
  client.chats["g:crew"] = group_chat("Crew");
  client.chats["g:team1"] = group_chat("Team");
  client.chats["g:team2"] = group_chat("Team");
  client.chats["g:nameless"] = group_chat("");
  client.chats["g:looks-like-a-key"] = group_chat("g:crew");

  struct Case {
    const char* name;
    std::string argument;
    std::string key;    // empty: an error
    // The tries run in order and fall through. Two groups named Team match neither, so the
    // argument goes on to the contacts, where it loses its leading @ signs and its capitals; that
    // is why the error says team. For an empty argument nothing is left to name, hence the two
    // spaces in its error.
    std::string error;  // when no key
  } cases[] = {
      {"an existing key, though a group and a contact also bear it", "g:crew", "g:crew", ""},
      {"a unique group name", "Crew", "g:crew", ""},
      {"group names compare byte for byte", "crew", "", "no contact crew (run sync first?)"},
      {"two groups of one name pick neither", "Team", "", "no contact team (run sync first?)"},
      {"a handle, every leading @ and the case dropped", "@@Alice", "d:" + alice, ""},
      {"a contact without a chat yet", "ALICE", "d:" + alice, ""},
      {"an empty argument never matches an unnamed group", "", "", "no contact  (run sync first?)"},
      {"nobody", "@zed", "", "no contact zed (run sync first?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.key.empty()) {
      EXPECT_EQ(error_of([&] { resolve_chat(client, c.argument); }), c.error);
    } else {
      EXPECT_EQ(resolve_chat(client, c.argument), c.key);
    }
  }
  EXPECT_FALSE(client.chats.contains("d:" + alice)) << "resolving makes no chat";
}

TEST_F(ChatsTest, HistoryPagesWalkBackFromTheEnd) {
  const ChatKey key = "d:" + test::fresh_identity_id();
  Chat& chat = client.chats[key];
  // Each body is the message's own index, so comparing a body with start + i proves where in the
  // chat a page was cut.
  for (int i = 0; i < 250; ++i) chat.messages.push_back(note_message(std::to_string(i), 1));

  struct Case {
    const char* name;
    std::optional<std::uint64_t> end;
    std::uint64_t limit;
    std::uint64_t start;
    // The end is exclusive and is cut down to the chat's size, and start is end minus limit but at
    // least 0. An end of 150 with limit 100 gives 50 to 149; an end of 50 gives 0 to 49, a short
    // page. An explicit end of 0 is different from no end: it gives an empty page and not the
    // newest one.
    std::size_t count;
  } cases[] = {
      {"the newest page", std::nullopt, 100, 150, 100},
      {"the page before it", 150, 100, 50, 100},
      {"the oldest page is short", 50, 100, 0, 50},
      {"an end past the chat is no end", 1000, 100, 150, 100},
      {"an end exactly at the chat's size", 250, 100, 150, 100},
      {"an end of 0 gives nothing", 0, 100, 0, 0},
      {"a limit larger than the chat", std::nullopt, 1000, 0, 250},
      {"one message", 7, 1, 6, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HistoryPage page = history_page(client, key, c.end, c.limit);
    EXPECT_EQ(page.start, c.start);
    EXPECT_EQ(page.total, 250u);
    ASSERT_EQ(page.messages.size(), c.count);
    for (std::size_t i = 0; i < page.messages.size(); ++i)
      ASSERT_EQ(page.messages[i].body, std::to_string(c.start + i)) << "message " << i;
  }

  // Passing each answer's start as the next end reads the whole history once, in order.
  std::vector<std::string> walked;
  std::optional<std::uint64_t> end;
  // Pages of 64 start at 186, 122, 58 and 0, so four rounds are enough. The bound of ten ends the
  // loop if start should never reach 0.
  for (int pages = 0; pages < 10; ++pages) {
    const HistoryPage page = history_page(client, key, end, 64);
    auto b = bodies(page.messages);
    // Each page is older than those already read, so it goes in front to keep the order.
    walked.insert(walked.begin(), b.begin(), b.end());
    if (page.start == 0) break;
    // Since the end is exclusive, the first message of this page isn't read again in the next one.
    end = page.start;
  }
  EXPECT_EQ(walked, bodies(history(client, key)));
  EXPECT_EQ(walked.size(), 250u);

  // An unknown chat is no error here: the page is empty and both counters are 0.
  const HistoryPage none = history_page(client, "d:nobody", std::nullopt, 100);
  EXPECT_TRUE(none.messages.empty());
  EXPECT_EQ(none.start, 0u);
  EXPECT_EQ(none.total, 0u);
  EXPECT_TRUE(history(client, "d:nobody").empty());
  // The key is taken as given, never resolved.
  client.chats[key].name = "Pals";
  EXPECT_TRUE(history(client, "Pals").empty());
}

TEST_F(ChatsTest, NotesAndMessagesGoOnlyIntoExistingChats) {
  const ChatKey key = "d:" + test::fresh_identity_id();
  // Indexing the map is enough to make an empty chat under this key.
  client.chats[key];
  add_note(client, key, "first");
  Message m;
  m.id = "AAAAAAAAAAAAAAAAAAAAAA";
  m.from = client.id;
  m.out = true;
  m.body = "second";
  push_message(client, key, m);
  add_note(client, "d:nobody", "lost");
  push_message(client, "d:nobody", m);

  EXPECT_EQ(client.chats.size(), 1u) << "no chat is made for a missing key";
  const auto& messages = client.chats.at(key).messages;
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].system);
  EXPECT_EQ(messages[0].body, "first");
  EXPECT_TRUE(messages[0].from.empty());
  EXPECT_TRUE(messages[0].id.empty());
  EXPECT_GT(messages[0].ts, 0u);
  // Compares the whole message, so push_message must store it unchanged, id and time included.
  EXPECT_EQ(messages[1], m);
  EXPECT_TRUE(client.events.empty()) << "the caller queues the events";
  EXPECT_FALSE(fs::exists(client.folder / "state.json")) << "the caller saves";
}

// The seen counter saves only when it changes, and a failed save keeps the new value.
TEST_F(ChatsTest, MarkSeenSavesOnlyAChange) {
  const ChatKey key = "d:" + test::fresh_identity_id();
  Chat& chat = client.chats[key];
  for (int i = 0; i < 3; ++i) chat.messages.push_back(note_message("m", 1));
  const fs::path state = client.folder / "state.json";

  // The steps build on each other. The first moves seen from 0 to 3; the second finds it at 3
  // already and has nothing to save. The last two aim at keys that don't exist and must leave the
  // real chat's counter alone.
  struct Step {
    const char* name;
    std::string key;
    bool saves;
  } steps[] = {
      {"the first mark", key, true},
      {"a second mark in a row", key, false},
      {"a chat that doesn't exist", "d:nobody", false},
      {"a chat's name is not its key", "Pals", false},
  };
  client.chats[key].name = "Pals";
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Removing the file before each step means that its presence afterwards shows a save by this
    // very step.
    fs::remove(state);
    mark_seen(client, s.key);
    EXPECT_EQ(fs::exists(state), s.saves);
    EXPECT_EQ(client.chats.at(key).seen, 3u);
  }
  EXPECT_EQ(client.chats.size(), 1u);

  // A folder that can't be made: the save's error comes out, the counter stays marked.
  client.chats.at(key).messages.push_back(note_message("m", 2));
  // A plain file stands where the parent folder should be, so the profile folder can't be created
  // below it and the save has to fail.
  std::ofstream(dir / "a-file") << "x";
  client.folder = dir / "a-file" / "profile";
  EXPECT_NE(error_of([&] { mark_seen(client, key); }), "");
  // The new value is set before the save is tried and isn't rolled back, so memory says 4 although
  // nothing was written.
  EXPECT_EQ(client.chats.at(key).seen, 4u);
}

// A chat the list can't offer for writing yet: an accepted contact's chat, or a group chat,
// whose MLS group isn't here.
TEST_F(ChatsTest, NotReadyFlag) {
  const Bytes group_id(32, 0x5a);
  mls::GroupExtension extension;
  extension.kind = "group";
  extension.hub = "hs1.test";
  extension.admins = {client.id};
  // Only group_id gets a group in the client's MLS state. The id in missing_group is valid in form
  // but has nothing stored behind it, so a chat can carry a group id and still be unready.
  mls::create_group(client.mls, group_id, extension);
  const Bytes missing_group(32, 0x5b);

  struct Case {
    const char* name;
    std::optional<PeerState> peer_state;  // none: the peer is no contact
    ChatKind kind;
    bool has_peer;
    std::optional<Bytes> group;
    // For a direct chat the flag needs both an accepted contact and a missing group: pending,
    // blocked or unknown peers give false even without a group. A group chat has no peer to wait
    // for, so there the missing group alone decides.
    bool unready;
  } cases[] = {
      {"a direct chat without a peer", std::nullopt, ChatKind::direct, false, std::nullopt, false},
      {"a direct chat with someone not in the contacts", std::nullopt, ChatKind::direct, true,
       std::nullopt, false},
      {"a pending contact without a group", PeerState::pending_out, ChatKind::direct, true,
       std::nullopt, false},
      {"an incoming request without a group", PeerState::pending_in, ChatKind::direct, true,
       std::nullopt, false},
      {"a blocked contact without a group", PeerState::blocked, ChatKind::direct, true,
       std::nullopt, false},
      {"an accepted contact without a group", PeerState::contact, ChatKind::direct, true,
       std::nullopt, true},
      {"an accepted contact whose group isn't stored", PeerState::contact, ChatKind::direct, true,
       missing_group, true},
      {"an accepted contact with its group", PeerState::contact, ChatKind::direct, true, group_id,
       false},
      {"a group chat without a group", std::nullopt, ChatKind::group, false, std::nullopt, true},
      {"a group chat whose group isn't stored", std::nullopt, ChatKind::group, false, missing_group,
       true},
      {"a group chat with its group", std::nullopt, ChatKind::group, false, group_id, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each case keeps the contact state and the chat of earlier cases out of this
    // one.
    const std::string peer = test::fresh_identity_id();
    if (c.peer_state) client.peers[peer] = Peer{"p", std::nullopt, *c.peer_state};
    Chat chat;
    chat.kind = c.kind;
    if (c.has_peer) chat.peer = peer;
    chat.group = c.group;
    // The prefix is neither d: nor g:, so the answer has to come from the chat's own fields.
    const ChatKey key = "x:" + peer;
    client.chats[key] = chat;
    EXPECT_EQ(chat_unready(client, key), c.unready);
  }
  EXPECT_FALSE(chat_unready(client, "d:nobody")) << "a chat that doesn't exist is ready";
}

// A group with the own device and two of Bob's and one of Carol's, in a chat; each case makes
// one commit and reads the notes it gives.
class DeviceChanges : public ChatsTest {
 protected:
  void SetUp() override {
    client.peers[bob] = Peer{"bob", std::nullopt, PeerState::contact};
    client.peers[carol] = Peer{"carol", std::nullopt, PeerState::contact};
    mls::GroupExtension extension;
    extension.kind = "group";
    extension.hub = "hs1.test";
    extension.admins = {client.id};
    mls::create_group(client.mls, group_id, extension);
    // Fills the group before the chat exists, so the chat starts without notes. A test takes its
    // own member list later and sees only the changes made after this point.
    commit({package(bob, bob1), package(bob, bob2), package(carol, carol1)}, {});
    // A second chat tied to a different group. It must stay empty, which shows that notes go to
    // the chat of the changed group and not to just any group chat.
    client.chats["g:other"] = group_chat("Other", Bytes(32, 0x77));
    client.chats[key] = group_chat("Crew", group_id);
  }

  // Makes a key package as the other device would. That device's context ends with this call,
  // which is enough: the tests need it as a member in the group, not as a client that reads
  // messages.
  Bytes package(const std::string& id, const crypto::Secret& device) {
    auto ctx = mls::new_context(id, device, pub(device));
    return mls::new_key_package(ctx, false);
  }

  // A commit stays pending until it is merged, and the member list shows the change only after
  // that. Without the merge the lists before and after would be the same and no notes would come
  // out.
  void commit(const std::vector<Bytes>& packages, const std::vector<mls::MemberIdentity>& gone) {
    mls::commit_members(client.mls, group_id, packages, gone, std::nullopt);
    mls::merge_pending_commit(client.mls, group_id);
  }

  // The ids are new for each test, so whether Bob's sorts before or after the client's own differs
  // from run to run. Expected note orders have to allow for both.
  const std::string bob = test::fresh_identity_id();
  const std::string carol = test::fresh_identity_id();
  const crypto::Secret bob1 = crypto::ed25519::generate(), bob2 = crypto::ed25519::generate(),
                       bob3 = crypto::ed25519::generate(), bob4 = crypto::ed25519::generate(),
                       carol1 = crypto::ed25519::generate(), own2 = crypto::ed25519::generate(),
                       own3 = crypto::ed25519::generate();
  const Bytes group_id = Bytes(32, 0x42);
  // Derived from group_id, which must therefore be declared above it.
  const ChatKey key = "g:" + json::base64url(group_id);
};

TEST_F(DeviceChanges, NotesNameWhoseDevicesChanged) {
  const auto everyone = [](const std::string&) { return true; };
  const auto own_id = client.id;
  struct Case {
    const char* name;
    std::function<std::vector<Bytes>()> added;
    std::vector<mls::MemberIdentity> removed;
    std::function<bool(const std::string&)> filter;
    std::function<std::vector<std::string>()> notes;  // in the order written
  };
  // All cases work on one group, so their order matters. Bob starts with devices 1 and 2. The
  // first case leaves him 2, the second swaps that for 3, the third adds 4, and the fourth removes
  // 3 and 4, so a device removed in one case is there only because of an earlier one.
  const std::vector<Case> cases = {
      {"two own devices added and one of Bob's removed",
       [&] {
         return std::vector<Bytes>{package(own_id, own2), package(own_id, own3)};
       },
       {{bob, pub(bob1)}},
       everyone,
       [&] {
         std::vector<std::string> notes = {"A device of @bob's was removed",
                                           "2 new devices were added to your account"};
         // Notes come out in the order of the account ids. If the client's own id is the smaller
         // one, its note is the first.
         if (own_id < bob) std::swap(notes[0], notes[1]);
         return notes;
       }},
      {"one device each way, and the singular texts",
       [&] { return std::vector<Bytes>{package(bob, bob3)}; },
       {{own_id, pub(own2)}, {bob, pub(bob2)}},
       everyone,
       [&] {
         std::vector<std::string> notes = {"A device of @bob's was removed",
                                           "@bob has a new device",
                                           "A device was removed from your account"};
         // For one account the removal is written before the addition. Rotating by two moves the
         // own account's note to the front and keeps Bob's two in that order, which a swap of the
         // ends wouldn't do.
         if (own_id < bob) std::rotate(notes.begin(), notes.begin() + 2, notes.end());
         return notes;
       }},
      {"the filter keeps out whom the caller's own notes cover",
       [&] { return std::vector<Bytes>{package(bob, bob4)}; },
       {{carol, pub(carol1)}},
       [&](const std::string& id) { return id != bob; },
       [&] { return std::vector<std::string>{"A device of @carol's was removed"}; }},
      {"all devices of an account gone, and several at once",
       [] { return std::vector<Bytes>{}; },
       {{own_id, pub(own3)}, {bob, pub(bob3)}, {bob, pub(bob4)}},
       everyone,
       [&] {
         // Several devices of one account that change the same way share one note with a count.
         std::vector<std::string> notes = {"2 of @bob's devices were removed",
                                           "A device was removed from your account"};
         if (own_id < bob) std::swap(notes[0], notes[1]);
         return notes;
       }},
      {"a commit that changes no device of an accepted identity",
       [&] { return std::vector<Bytes>{package(bob, bob1)}; },
       {},
       [](const std::string&) { return false; },
       [] { return std::vector<std::string>{}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The member list has to be taken before the commit, because device_change_notes compares it
    // with the group as it is now.
    const auto before = mls::group_members(client.mls, group_id);
    commit(c.added(), c.removed);
    // The chat keeps the notes of earlier cases, so the count before the call marks where this
    // case's notes begin.
    const std::size_t had = client.chats.at(key).messages.size();
    const auto got = device_change_notes(client, group_id, before, c.filter);
    const auto want = c.notes();
    const auto& messages = client.chats.at(key).messages;
    ASSERT_GE(messages.size(), had);
    EXPECT_EQ(bodies({messages.begin() + static_cast<std::ptrdiff_t>(had), messages.end()}), want);
    // The key is returned only when something was written, which tells the caller whether the chat
    // changed. The last case gives no note and so no key.
    EXPECT_EQ(got, want.empty() ? std::nullopt : std::optional<ChatKey>(key));
    for (std::size_t i = had; i < messages.size(); ++i) EXPECT_TRUE(messages[i].system);
  }
  EXPECT_TRUE(client.chats.at("g:other").messages.empty());
  EXPECT_FALSE(fs::exists(client.folder / "state.json")) << "the caller saves";
}

TEST_F(DeviceChanges, NoChatOrNoGroupMakesNoNotes) {
  const auto before = mls::group_members(client.mls, group_id);
  // A real change, so that the missing notes below are due to the missing chat and not to equal
  // member lists.
  commit({package(bob, bob3)}, {});
  const auto everyone = [](const std::string&) { return true; };

  client.chats.erase(key);
  EXPECT_EQ(device_change_notes(client, group_id, before, everyone), std::nullopt);
  EXPECT_TRUE(client.chats.at("g:other").messages.empty());

  // Puts the chat back, empty, so that the checks at the end can show that the failing call wrote
  // nothing here either.
  client.chats[key] = group_chat("Crew", group_id);
  const Bytes unknown(32, 0x01);
  client.chats["g:unknown"] = group_chat("Unknown", unknown);
  // Here the chat exists but the client has no MLS group under this id. That is reported as an
  // error, unlike a missing chat, which gives nullopt, and it comes before any note is written.
  EXPECT_NE(error_of([&] { device_change_notes(client, unknown, before, everyone); }), "");
  EXPECT_TRUE(client.chats.at("g:unknown").messages.empty());
  EXPECT_TRUE(client.chats.at(key).messages.empty());
}

TEST_F(ChatsTest, NoChatErrorNamesTheChatTitle) {
  const std::string alice = test::fresh_identity_id();
  client.peers[alice] = Peer{"alice", std::nullopt, PeerState::contact};
  client.chats["g:crew"] = group_chat("Crew");
  EXPECT_EQ(err_no_chat(client, "g:crew").message(), "no chat with Crew yet");
  // No chat with Alice exists, so the title comes from her contact entry, found by the id after
  // the d: prefix.
  EXPECT_EQ(err_no_chat(client, "d:" + alice).message(), "no chat with alice yet");
}

}  // namespace
}  // namespace corvane::client::chats
