// The main road of messaging: two people, one of them with two devices, become contacts, get
// their direct chat, and talk in it through the hub, by polling and by pushed items.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "core/client/contacts/contacts.h"
#include "core/client/contacts/invites.h"
#include "core/client/content/content.h"
#include "core/client/inbox.h"
#include "core/client/media/media.h"
#include "core/client/signin.h"
#include "core/client/store/store.h"
#include "core/client/sync/items.h"
#include "core/client/verify/verify.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"
#include "tests/testserver/support/test_account.h"

namespace corvane::client {
namespace {

using json::JsonValue;
namespace fs = std::filesystem;

using test::bodies;

template <class E>
std::size_t count_of(const std::vector<ClientEvent>& events) {
  return std::count_if(events.begin(), events.end(),
                       [](const ClientEvent& e) { return std::holds_alternative<E>(e); });
}

std::vector<std::string> notes_in(const std::vector<ClientEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (auto* n = std::get_if<event::Note>(&e)) out.push_back(n->text);
  return out;
}

// Members are built in declaration order: `ann` registers through `dir` and `server`, so both must
// stand above her, and on teardown the clients go before the server and the folder they use. `bob`
// starts empty and is filled in SetUp.
class Messaging : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    bob = test::multi_device(server, dir.path(), "bob", 2);
    // Ann adds Bob with his invite; Bob's first device accepts, which makes the direct chat
    // with every device of both.
    test::become_contacts(ann.client, bob[0], {&bob[1]});
    // A direct chat is keyed by the other person's account id, so one conversation has a different
    // key on each side: Ann looks it up under Bob's id, and both of Bob's devices under Ann's.
    ann_key = "d:" + bob[0].id;
    bob_key = "d:" + ann.id;
  }

  // One polling pass on every device; answers the events of each.
  std::vector<std::vector<ClientEvent>> sync_all() {
    // The results keep the polling order: index 0 is Ann, 1 is Bob's first device, 2 is his
    // second. Ann polls first, so whatever a device of Bob's sends during a pass reaches her in
    // the next one at the earliest.
    std::vector<std::vector<ClientEvent>> out;
    for (Client* c : {&ann.client, &bob[0], &bob[1]}) out.push_back(sync_inbox(*c, true));
    return out;
  }

  test::TempDir dir;
  test::RunningServer server{{"--name", "hs1.test"}};
  Registration ann = register_account(dir / "ann", server.url(), "ann", std::nullopt);
  std::vector<Client> bob;
  std::string ann_key, bob_key;
};

TEST_F(Messaging, EveryKindOfContentArrivesOnEveryDeviceInOrderAndOnce) {
  EXPECT_EQ(ann.client.peers.at(bob[0].id).state, PeerState::contact);
  EXPECT_EQ(bob[1].peers.at(ann.id).state, PeerState::contact);
  // The keys differ by side, so the shared group id is what shows that all three devices hold the
  // same chat.
  EXPECT_EQ(ann.client.chats.at(ann_key).group, bob[0].chats.at(bob_key).group);
  EXPECT_EQ(bob[1].chats.at(bob_key).group, bob[0].chats.at(bob_key).group);

  content::send_text(ann.client, ann_key, "hello bob");
  content::send_text(ann.client, ann_key, "are you there?");
  auto events = sync_all();
  EXPECT_EQ(count_of<event::Message>(events[1]), 2u);
  EXPECT_EQ(count_of<event::Message>(events[2]), 2u);
  for (const Client* c : {&bob[0], &bob[1]})
    EXPECT_EQ(bodies(*c, bob_key), (std::vector<std::string>{"hello bob", "are you there?"}));

  // Despite its name this is the latest message, "are you there?". The id is copied out because
  // the next send adds to the list it is read from.
  const std::string first = bob[0].chats.at(bob_key).messages.back().id;
  content::send_text(bob[0], bob_key, "yes, here", first);
  content::react(bob[0], bob_key, first, "👍", false);
  content::typing(bob[0], bob_key, true);
  events = sync_all();
  // Bob sent a reply, a reaction and a typing signal, but only the reply counts as a message for
  // Ann.
  EXPECT_EQ(count_of<event::Message>(events[0]), 1u);
  EXPECT_EQ(count_of<event::Typing>(events[0]), 1u);
  EXPECT_EQ(count_of<event::Sent>(events[2]), 1u) << "Bob's other device sees what he sent";
  EXPECT_EQ(count_of<event::Typing>(events[2]), 0u) << "his own typing isn't shown to him";
  for (const Client* c : {&ann.client, &bob[0], &bob[1]}) {
    const std::string key = c == &ann.client ? ann_key : bob_key;
    EXPECT_EQ(bodies(*c, key),
              (std::vector<std::string>{"hello bob", "are you there?", "yes, here"}));
    const Message& reply = c->chats.at(key).messages.back();
    EXPECT_EQ(reply.reply, first);
    // The reply is outgoing on both of Bob's devices, including the one that didn't send it.
    EXPECT_EQ(reply.out, c != &ann.client);
    const Message* reacted = find_message(first, c->chats.at(key).messages);
    ASSERT_NE(reacted, nullptr);
    // Reactions are kept by account id, not by device.
    EXPECT_EQ(reacted->reactions.at("👍"), std::set<std::string>{bob[0].id});
  }

  // This is "hello bob", Ann's opening message. The edit applies to it, while the delete below
  // takes "are you there?", the one Bob answered.
  const std::string mine = ann.client.chats.at(ann_key).messages.front().id;
  content::edit(ann.client, ann_key, mine, "hello, bob");
  content::delete_message(ann.client, ann_key, first);
  events = sync_all();
  // The deleted message keeps its place with an empty text, so the list still has three entries
  // and the reply to it stays.
  for (const Client* c : {&bob[0], &bob[1]})
    EXPECT_EQ(bodies(*c, bob_key),
              (std::vector<std::string>{"hello, bob (edited)", " (deleted)", "yes, here"}));

  // Nothing arrives twice: another pass changes nothing.
  events = sync_all();
  for (const auto& e : events) EXPECT_EQ(count_of<event::Message>(e), 0u);
  EXPECT_EQ(bodies(bob[1], bob_key).size(), 3u);
}

TEST_F(Messaging, ALinkPreviewTravelsWithItsPicture) {
  const Bytes picture = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 0};
  // The link has to occur in the text for the preview to go along, so the same preview serves for
  // both the sending and the withheld case.
  content::PreviewToSend preview{"https://example.org/a", "A page", "About it",
                                 std::make_pair(std::string("image/png"), picture)};
  content::send_text(ann.client, ann_key, "look: https://example.org/a", {}, preview);
  // A preview whose link isn't in the text stays behind.
  content::send_text(ann.client, ann_key, "no link here", {}, preview);
  sync_all();
  const auto& messages = bob[0].chats.at(bob_key).messages;
  ASSERT_EQ(messages.size(), 2u);
  ASSERT_EQ(messages[0].previews.size(), 1u);
  EXPECT_EQ(json::get_text(messages[0].previews[0], "title"), "A page");
  EXPECT_TRUE(messages[1].previews.empty());
  const media::FileData shown = media::preview_image(bob[0], bob_key, messages[0].id, 0);
  EXPECT_EQ(shown.mime, "image/png");
  EXPECT_EQ(shown.data, picture);
}

// A verification round started on one side: the other side joins it, both reveal, and both
// end with the same code.
TEST_F(Messaging, AVerificationRoundEndsWithTheSameCodeOnBothSides) {
  const Bytes group = *ann.client.chats.at(ann_key).group;
  verify::send_commit(ann.client, ann_key, group, false, 0);
  // The round needs several messages back and forth. Ann's answers can be read by Bob later in the
  // same pass, but his wait for her next one, so a single pass can't complete it.
  for (int pass = 0; pass < 4; ++pass) sync_all();
  // Gives a readable text for every way of having no code, so a failed comparison prints the
  // reason instead of throwing.
  auto code_of = [](const Client& c, const std::string& key) -> std::string {
    auto it = c.rounds.find(key);
    if (it == c.rounds.end()) return "(no round)";
    if (auto* code = std::get_if<verify::Code>(&it->second.outcome)) return code->text;
    if (auto* failed = std::get_if<verify::Failed>(&it->second.outcome))
      return "failed: " + failed->text;
    return "(no outcome)";
  };
  const std::string anns = code_of(ann.client, ann_key);
  // Equality alone would also hold if neither side had a round. The length rules that out: a code
  // has 9 characters, "(no round)" has 10 and "(no outcome)" 12.
  EXPECT_EQ(anns.size(), 9u) << anns;
  EXPECT_EQ(code_of(bob[0], bob_key), anns);
}

TEST_F(Messaging, ReadReceiptsReachTheSender) {
  content::set_ask_receipts(ann.client, ann_key, true);
  content::send_text(ann.client, ann_key, "read me");
  sync_all();
  // Bob turns receipts on only after the message has arrived, and from his second device. Ann
  // polls first in the next pass, so the receipt must be at the server before that pass starts.
  content::set_receipts(bob[1], bob_key, true);
  sync_all();
  const Message& sent = ann.client.chats.at(ann_key).messages.back();
  // The reader is recorded as Bob's account, whichever device reported it.
  EXPECT_EQ(sent.read_by, std::set<std::string>{bob[0].id});
}

TEST_F(Messaging, PushedItemsGiveTheSameChatsAsPolling) {
  content::send_text(ann.client, ann_key, "one");
  content::send_text(ann.client, ann_key, "two");
  // Bob's first device polls; his second gets the same items as the stream would push them.
  sync_inbox(bob[0], true);
  const JsonValue inbox = bob[1].api.request("GET", "inbox");
  // `items` refers into `inbox`, which has to stay alive while the items are processed.
  const auto& items = json::get_array(inbox, "items");
  const PushedResult pushed = process_pushed_items(bob[1], items);
  ASSERT_TRUE(pushed.ack.has_value());
  // One cursor, that of the last item, acknowledges the batch.
  EXPECT_EQ(*pushed.ack, json::get_text(items.back(), "cursor"));
  EXPECT_EQ(count_of<event::Message>(pushed.events), 2u);
  EXPECT_EQ(bodies(bob[1], bob_key), bodies(bob[0], bob_key));
  const StreamAddress address = stream_url(bob[1]);
  EXPECT_TRUE(address.url.starts_with("ws://127.0.0.1:")) << address.url;
  EXPECT_TRUE(address.url.ends_with("/client/v1/stream")) << address.url;
}

// A device stopped after it took a batch from the server, before its profile was saved or
// after that but before the batch was acknowledged, gets the batch again and ends with every
// message once.
TEST_F(Messaging, ADeviceKilledMidPassGetsTheBatchAgainAndKeepsEachMessageOnce) {
  // The second turn builds on the first, since the device and its profile carry over. The tags "u"
  // and "s" keep the messages of the two turns apart.
  for (const bool saved : {false, true}) {
    SCOPED_TRACE(saved ? "killed after saving" : "killed before saving");
    const std::string tag = saved ? "s" : "u";
    for (int i = 0; i < 3; ++i) content::send_text(ann.client, ann_key, tag + std::to_string(i));
    const fs::path folder = bob[1].folder;
    const pid_t child = ::fork();
    if (child == 0) {
      // The child starts from the profile on disk, as a restarted program would, not from the copy
      // of `bob[1]` it got by forking. It handles the items without acknowledging them, and
      // SIGKILL ends it before any destructor or test code can run.
      Client c = store::load_profile(folder);
      const JsonValue inbox = c.api.request("GET", "inbox");
      std::vector<ClientEvent> events = sync::handle_items(c, json::get_array(inbox, "items"));
      if (saved) store::save_profile(c);
      ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Death by a signal shows the child got as far as its own kill rather than exiting early.
    ASSERT_TRUE(WIFSIGNALED(status));
    Client again = store::load_profile(folder);
    const auto events = sync_inbox(again, true);
    EXPECT_TRUE(notes_in(events).empty()) << testing::PrintToString(notes_in(events));
    sync_inbox(again, true);
    // The first turn expects u0, u1, u2; the second expects those followed by s0, s1, s2.
    std::vector<std::string> expected;
    for (const char* t : {"u", "s"}) {
      if (std::string(t) == "s" && !saved) break;
      for (int i = 0; i < 3; ++i) expected.push_back(t + std::to_string(i));
    }
    EXPECT_EQ(bodies(again, bob_key), expected);
    // Loading the profile afresh checks that the polling passes themselves saved the result, as
    // nothing here saves it.
    EXPECT_EQ(bodies(store::load_profile(folder), bob_key), expected);
    bob[1] = std::move(again);
  }
}

}  // namespace
}  // namespace corvane::client
