// Application messages through a real hub, and starting a direct chat over in a new group.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "core/client/chats/direct.h"
#include "core/client/chats/send.h"
#include "core/client/contacts/contacts.h"
#include "core/client/contacts/invites.h"
#include "core/client/content/content.h"
#include "core/client/signin.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "crypto/random.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/inbox.h"
#include "tests/e2e/support/server_proxy.h"
#include "tests/support/error_of.h"
#include "tests/support/http_stub.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::client {
namespace {

using json::JsonValue;

using test::error_of;

// Ann's server as she sees it: what she sends is kept, and while an answer for POST "send" is
// set, that answer is given instead and the server never sees the delivery.
class Proxy : public test::ServerProxy {
 public:
  explicit Proxy(const test::RunningServer& server) : ServerProxy(server) {
    set_before([this](const test::StubRequest& r) -> std::optional<test::StubResponse> {
      std::lock_guard lock(mutex_);
      if (!r.target.ends_with("/send") || !send_answer_) return std::nullopt;
      return test::StubResponse{
          200, *send_answer_, {{"Content-Type", "application/quendary+json"}}, std::nullopt};
    });
  }
  std::size_t request_count() const { return requests().size(); }
  // The bodies of every POST "send", oldest first.
  std::vector<JsonValue> sends() const {
    std::vector<JsonValue> bodies;
    for (const auto& r : requests())
      if (r.method == "POST" && r.target.ends_with("/send")) bodies.push_back(json::parse(r.body));
    return bodies;
  }
  void answer_sends_with(std::optional<std::string> body) {
    std::lock_guard lock(mutex_);
    send_answer_ = std::move(body);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> send_answer_;
};

std::set<std::string> people(Client& c, const Bytes& group) {
  std::set<std::string> ids;
  for (const auto& m : mls::group_members(c.mls, group)) ids.insert(m.identity_id);
  return ids;
}

JsonValue text_content(std::string body) {
  JsonValue c = JsonValue::object();
  c.set("t", "text");
  c.set("id", JsonValue::bytes(crypto::random_bytes(16)));
  c.set("ts", platform::now());
  c.set("body", std::move(body));
  return c;
}

// Ann talks to the server through a proxy that shows what she posts; Bob asked her to be a
// contact and she accepted, which made their direct chat. Bob has joined it.
class Send : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    contacts::send_request(bob.client, contacts::create_invite(ann.client, std::nullopt, false));
    test::sync_once(ann.client);
    contacts::accept_request(ann.client, bob.id);
    group = *ann.client.chats.at(key).group;
    test::sync_once(bob.client);
    ASSERT_EQ(bob.client.chats.at(bobs_key).group, group);
  }

  Registration make(std::string_view name, const std::string& url) {
    return register_account(dir / std::string(name), url, name, std::nullopt);
  }

  // The only "app" delivery in Bob's inbox, taken by his inbox pass: what it kept of it in his
  // log, which the pass only does for a message whose MLS sender is Ann.
  signed_::SignedRecord bobs_message() {
    std::vector<JsonValue> apps;
    for (const auto& item : test::inbox_items(bob.client))
      if (const JsonValue* d = json::get(item, "delivery"); d && json::get_text(*d, "mls") == "app")
        apps.push_back(*d);
    if (apps.size() != 1) {
      ADD_FAILURE() << apps.size() << " application deliveries for Bob";
      return {};
    }
    EXPECT_EQ(json::get_text(apps[0], "from"), ann.id);
    EXPECT_EQ(json::get_bytes(apps[0], "group"), group);
    EXPECT_EQ(json::get_uint(apps[0], "epoch"), 1u);
    const std::size_t logged = bob.client.log[bobs_key].size();
    const auto notes = test::notes_of(test::sync_once(bob.client));
    EXPECT_TRUE(notes.empty()) << notes.front();
    const auto& lines = bob.client.log[bobs_key];
    if (lines.size() != logged + 1) {
      ADD_FAILURE() << "the delivery wasn't taken as Ann's application message";
      return {};
    }
    return signed_::parse_text(lines.back());
  }

  // The delivery of the latest POST "send" through the proxy.
  JsonValue last_delivery() {
    const auto bodies = proxy.sends();
    if (bodies.empty()) return JsonValue::object();
    const auto& deliveries = json::get_array(bodies.back(), "deliveries");
    EXPECT_EQ(deliveries.size(), 1u);
    return deliveries.front();
  }

  test::TempDir dir;
  test::RunningServer server{{"--name", "hs1.test"}};
  Proxy proxy{server};
  Registration ann = make("ann", proxy.url());
  Registration bob = make("bob", server.url());
  std::string key = "d:" + bob.id;
  std::string bobs_key = "d:" + ann.id;
  Bytes group;
};

TEST_F(Send, ATextReachesBobAsSignedAndStaysInAnnsLog) {
  const JsonValue content = text_content("hello Bob");
  chats::send_app_message(ann.client, group, content, false);

  const JsonValue delivery = last_delivery();
  EXPECT_EQ(json::get_text(delivery, "kind"), "mls");
  EXPECT_EQ(json::get_text(delivery, "mls"), "app");
  EXPECT_EQ(json::get_bytes(delivery, "group"), group);
  EXPECT_EQ(json::get_uint(delivery, "epoch"), 1u);
  EXPECT_EQ(json::get_bytes(delivery, "id").size(), 16u);
  EXPECT_EQ(json::get(delivery, "ephemeral"), nullptr) << "only ephemeral messages say so";
  std::vector<std::string> to;
  for (const auto& id : json::get_array(delivery, "to")) to.push_back(*id.as_text());
  std::vector<std::string> both{ann.id, bob.id};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(to, both);

  const signed_::SignedRecord record = bobs_message();
  EXPECT_EQ(signed_::verify_self(record, "app-message"), signed_::PublicKey(ann.client.device_key));
  const JsonValue body = json::parse(record.b);
  EXPECT_EQ(json::get_text(body, "id"), ann.id);
  EXPECT_EQ(json::get_bytes(body, "group"), group);
  EXPECT_LE(json::get_uint(body, "ts"), platform::now());
  EXPECT_EQ(json::to_text(*json::get(body, "c")), json::to_text(content));

  // Ann's log holds exactly what Bob got.
  EXPECT_EQ(ann.client.log[key], std::vector<std::string>{signed_::to_text(record)});
}

TEST_F(Send, AnEphemeralMessageIsDeliveredButNotLogged) {
  JsonValue typing = JsonValue::object();
  typing.set("t", "text");  // a kind the log would keep: only the flag keeps it out
  typing.set("id",
             JsonValue::bytes(crypto::random_bytes(16)));  // Bob's side takes only whole texts
  typing.set("ts", platform::now());
  typing.set("body", "gone soon");
  chats::send_app_message(ann.client, group, typing, true);

  const JsonValue delivery = last_delivery();
  const JsonValue* flag = json::get(delivery, "ephemeral");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(json::to_text(*flag), "true");
  EXPECT_EQ(json::to_text(*json::get(json::parse(bobs_message().b), "c")), json::to_text(typing));
  EXPECT_FALSE(ann.client.log.contains(key));
}

TEST_F(Send, ARefusedMessageFailsAndNeitherStaysToGoAgainNorJoinsTheLog) {
  struct Case {
    std::string name, answer, error;
  } cases[] = {
      {"refused with a reason", R"({"results":[{"status":"refused","error":"no-group"}]})",
       "send rejected: no-group"},
      {"refused without a reason", R"({"results":[{"status":"refused"}]})", "send rejected: "},
      {"a reason that isn't text", R"({"results":[{"status":"refused","error":4}]})",
       "send rejected: "},
      {"only the first result counts",
       R"({"results":[{"status":"sent"},{"status":"refused","error":"x"}]})", ""},
  };
  for (const auto& c : cases) {
    proxy.answer_sends_with(c.answer);
    const std::size_t logged = ann.client.log[key].size();
    EXPECT_EQ(error_of([&] { chats::send_app_message(ann.client, group, text_content(c.name), false); }),
              c.error)
        << c.name;
    EXPECT_TRUE(ann.client.outbox.empty()) << c.name << ": a refusal is final";
    EXPECT_EQ(ann.client.log[key].size(), logged + (c.error.empty() ? 1 : 0))
        << c.name << ": only what the hub took is on record";
    EXPECT_EQ(mls::group_epoch(ann.client.mls, group), 1u) << c.name;
  }
  proxy.answer_sends_with(cases[0].answer);
  try {
    chats::send_app_message(ann.client, group, text_content("again"), false);
    ADD_FAILURE() << "a refused message was taken as sent";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is_composed()) << "the hub's refusal is a refusal to the callers";
  }
}

// An answer that can't be read may come from a hub that took the message: a text waits in the
// outbox, on disk, showing it is on its way, and the next pass posts exactly the bytes that went
// the first time, so Bob reads it once and no generation of Ann's keys is used twice.
TEST_F(Send, AnAnswerThatCantBeReadLeavesTheSealedMessageForTheNextPass) {
  struct Case {
    std::string name, answer;
  } cases[] = {
      {"no results", R"({"results":[]})"},
      {"no results array", R"({})"},
      {"a result without a status", R"({"results":[{"error":"x"}]})"},
  };
  for (const auto& c : cases) {
    proxy.answer_sends_with(c.answer);
    content::send_text(ann.client, key, c.name, "", std::nullopt);
    EXPECT_EQ(ann.client.chats.at(key).messages.back().send_state, SendState::sending) << c.name;
    const JsonValue first = last_delivery();
    ASSERT_EQ(ann.client.outbox.size(), 1u) << c.name;
    EXPECT_EQ(json::to_text(ann.client.outbox.front().delivery), json::to_text(first)) << c.name;
    const Client reloaded = store::load_profile(dir / "ann");
    ASSERT_EQ(reloaded.outbox.size(), 1u) << c.name << ": it is on disk";
    EXPECT_EQ(json::to_text(reloaded.outbox.front().delivery), json::to_text(first)) << c.name;

    proxy.answer_sends_with(std::nullopt);
    std::vector<ClientEvent> events;
    chats::flush_outbox(ann.client, events);
    EXPECT_EQ(json::to_text(last_delivery()), json::to_text(first))
        << c.name << ": the same bytes, not a new encryption";
    EXPECT_TRUE(ann.client.outbox.empty()) << c.name;
    EXPECT_EQ(ann.client.chats.at(key).messages.back().send_state, SendState::sent) << c.name;
    const signed_::SignedRecord record = bobs_message();
    EXPECT_EQ(json::get_text(*json::get(json::parse(record.b), "c"), "body"), c.name);
    EXPECT_EQ(ann.client.log[key].back(), signed_::to_text(record))
        << c.name << ": on record once the hub took it";
  }
}

// What has no message to show its state (a reaction, an edit, group settings) and failed is
// not sent later behind the user's back: the command said it failed.
TEST_F(Send, AFailedSendWithoutAMessageOfItsOwnIsNotKeptToGoLater) {
  proxy.answer_sends_with(R"({})");
  EXPECT_EQ(error_of([&] { chats::send_app_message(ann.client, group, text_content("x"), false); }),
            R"(missing array field "results")");
  EXPECT_TRUE(ann.client.outbox.empty());
  EXPECT_TRUE(store::load_profile(dir / "ann").outbox.empty());
}

// A message sent while an older one waits goes behind it, so the chat reads in order.
TEST_F(Send, AMessageWaitsBehindAnOlderOneWhoseOutcomeIsOpen) {
  const std::size_t before = proxy.sends().size();
  proxy.answer_sends_with(R"({})");
  content::send_text(ann.client, key, "one", "", std::nullopt);
  content::send_text(ann.client, key, "two", "", std::nullopt);
  ASSERT_EQ(ann.client.outbox.size(), 2u);
  const auto posts = proxy.sends();
  ASSERT_EQ(posts.size(), before + 2) << "the second send tried the older one again, not its own";
  EXPECT_EQ(json::to_text(posts[before]), json::to_text(posts[before + 1]));

  proxy.answer_sends_with(std::nullopt);
  content::send_text(ann.client, key, "three", "", std::nullopt);
  EXPECT_TRUE(ann.client.outbox.empty());
  for (const auto& m : ann.client.chats.at(key).messages) {
    if (!m.system) {
      EXPECT_EQ(m.send_state, SendState::sent) << m.body;
    }
  }
  test::sync_once(bob.client);
  std::vector<std::string> bodies;
  for (const auto& m : bob.client.chats.at(bobs_key).messages)
    if (!m.system) bodies.push_back(m.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two", "three"}));
}

// A text shows its own send: sending while the hub's answer is open (also after a restart),
// not sent with the hub's reason when it was refused, sent once the hub took it.
TEST_F(Send, ATextShowsWhereItsSendStandsAcrossARestart) {
  const auto last = [](const Client& c, const std::string& k) { return c.chats.at(k).messages.back(); };

  proxy.answer_sends_with(R"({"results":[{"status":"refused","error":"no-group"}]})");
  content::send_text(ann.client, key, "refused", "", std::nullopt);
  EXPECT_EQ(last(ann.client, key).send_state, SendState::not_sent);
  EXPECT_EQ(last(ann.client, key).send_error, "send rejected: no-group");

  proxy.answer_sends_with(R"({})");
  content::send_text(ann.client, key, "open", "", std::nullopt);
  EXPECT_EQ(last(ann.client, key).send_state, SendState::sending);
  {
    const Client reloaded = store::load_profile(dir / "ann");
    const auto& messages = reloaded.chats.at(key).messages;
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2].send_state, SendState::not_sent);
    EXPECT_EQ(messages[messages.size() - 2].send_error, "send rejected: no-group");
    EXPECT_EQ(messages.back().send_state, SendState::sending);
    EXPECT_EQ(reloaded.outbox.size(), 1u);
  }

  // The next pass, here after a restart, sends it and says so to the interface.
  Client ann2 = store::load_profile(dir / "ann");
  proxy.answer_sends_with(std::nullopt);
  const auto events = test::sync_once(ann2);
  EXPECT_EQ(last(ann2, key).send_state, SendState::sent);
  EXPECT_TRUE(ann2.outbox.empty());
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const ClientEvent& e) {
    const auto* changed = std::get_if<event::ChatEvent>(&e);
    return changed && changed->chat == key;
  }));
  EXPECT_EQ(store::load_profile(dir / "ann").chats.at(key).messages.back().send_state,
            SendState::sent);

  test::sync_once(bob.client);
  std::vector<std::string> bodies;
  for (const auto& m : bob.client.chats.at(bobs_key).messages)
    if (!m.system) bodies.push_back(m.body);
  EXPECT_EQ(bodies, std::vector<std::string>{"open"}) << "the refused one never reached Bob";
}

// A message the hub refused is nobody's but this device's: it can't be edited (that would
// point at nothing), and deleting it takes it out here without sending anything.
TEST_F(Send, ANotSentMessageIsRemovedLocallyAndCantBeEdited) {
  proxy.answer_sends_with(R"({"results":[{"status":"refused","error":"no-group"}]})");
  content::send_text(ann.client, key, "refused", "", std::nullopt);
  proxy.answer_sends_with(std::nullopt);
  const std::string id = ann.client.chats.at(key).messages.back().id;
  const std::size_t count = ann.client.chats.at(key).messages.size();
  ann.client.chats.at(key).seen = count;
  const std::size_t posts = proxy.sends().size();

  EXPECT_EQ(error_of([&] { content::edit(ann.client, key, id, "better"); }),
            "that message wasn't sent");
  content::delete_message(ann.client, key, id);
  const Chat& chat = ann.client.chats.at(key);
  EXPECT_EQ(chat.messages.size(), count - 1);
  EXPECT_EQ(find_message(id, chat.messages), nullptr);
  EXPECT_EQ(chat.seen, count - 1);
  EXPECT_EQ(proxy.sends().size(), posts) << "nothing went out";
  EXPECT_EQ(find_message(id, store::load_profile(dir / "ann").chats.at(key).messages), nullptr);
}

// A copy of something Bob already read (the sender lost the hub's answer and posted the same
// bytes again, or the server replayed it) is dropped quietly: its generation is spent.
TEST_F(Send, ACopyOfAMessageAlreadyReadIsDroppedWithoutANote) {
  content::send_text(ann.client, key, "once", "", std::nullopt);
  const JsonValue text = last_delivery();
  const std::string id = ann.client.chats.at(key).messages.back().id;
  content::react(ann.client, key, id, "👍", false);
  const JsonValue reaction = last_delivery();
  EXPECT_TRUE(test::notes_of(test::sync_once(bob.client)).empty());

  for (const JsonValue* again : {&text, &reaction})
    EXPECT_EQ(chats::post_delivery(ann.client, *again, Error::literal("no result")), std::nullopt);
  const auto notes = test::notes_of(test::sync_once(bob.client));
  EXPECT_TRUE(notes.empty()) << notes.front();
  std::size_t copies = 0;
  for (const auto& m : bob.client.chats.at(bobs_key).messages) copies += m.body == "once";
  EXPECT_EQ(copies, 1u);
}

TEST_F(Send, RestartMovesTheChatToANewGroupWithEveryone) {
  chats::restart_chat(ann.client, "bob.hs1.test");

  const Chat& chat = ann.client.chats.at(key);
  ASSERT_TRUE(chat.group);
  const Bytes fresh = *chat.group;
  EXPECT_NE(fresh, group);
  EXPECT_EQ(mls::group_epoch(ann.client.mls, fresh), 1u);
  EXPECT_EQ(people(ann.client, fresh), (std::set<std::string>{ann.id, bob.id}));
  ASSERT_FALSE(chat.messages.empty());
  EXPECT_TRUE(chat.messages.back().system);
  EXPECT_EQ(chat.messages.back().body,
            "You restarted this chat. Every device on both sides is in it now.");
  for (const auto& [k, c] : ann.client.chats) EXPECT_NE(c.group, group) << k;
  EXPECT_EQ(mls::group_epoch(ann.client.mls, group), 1u) << "the old group is left as it was";

  const Client reloaded = store::load_profile(dir / "ann");
  EXPECT_EQ(reloaded.chats.at(key).group, fresh);
  EXPECT_EQ(reloaded.chats.at(key).messages.back().body, chat.messages.back().body);

  test::sync_once(bob.client);
  ASSERT_EQ(bob.client.chats.at(bobs_key).group, fresh);
  EXPECT_EQ(mls::group_epoch(bob.client.mls, fresh), 1u);
  chats::send_app_message(ann.client, fresh, text_content("over here now"), false);
  group = fresh;
  EXPECT_EQ(json::get_text(*json::get(json::parse(bobs_message().b), "c"), "body"),
            "over here now");
}

TEST_F(Send, RestartRefusesWhatIsntAnAcceptedContactsDirectChat) {
  Registration cat = make("cat", server.url());
  contacts::send_request(cat.client, contacts::create_invite(ann.client, std::nullopt, false));
  test::sync_once(ann.client);  // Cat's request now waits for Ann
  Chat group_chat;
  group_chat.kind = ChatKind::group;
  group_chat.group = crypto::random_bytes(32);
  const std::string group_key = "g:" + json::base64url(*group_chat.group);
  ann.client.chats[group_key] = group_chat;
  const std::string stranger = test::fresh_identity_id();
  direct_chat(ann.client, stranger);

  struct Case {
    std::string name;
    std::function<void()> before;
    std::string chat, error;
  } cases[] = {
      {"a group chat", {}, group_key, "only direct chats can be restarted this way"},
      {"someone who isn't a contact", {}, "d:" + stranger, stranger + " isn't a contact"},
      {"a request not yet accepted", {}, "cat.hs1.test", "cat.hs1.test isn't a contact yet"},
      {"a blocked contact", [&] { contacts::block(ann.client, bob.id); }, "bob.hs1.test",
       "bob.hs1.test isn't a contact yet"},
  };
  for (const auto& c : cases) {
    if (c.before) c.before();
    const std::size_t requests = proxy.request_count();
    const ChatMap chats = ann.client.chats;
    EXPECT_EQ(error_of([&] { chats::restart_chat(ann.client, c.chat); }), c.error) << c.name;
    EXPECT_EQ(proxy.request_count(), requests) << c.name << ": the server was asked";
    EXPECT_EQ(ann.client.chats, chats) << c.name;
  }
}

TEST_F(Send, AMessageTheServerSaysSomeoneElseSentIsRefused) {
  Registration cat = make("cat", server.url());
  bob.client.peers[cat.id] = Peer{"cat.hs1.test", std::nullopt, PeerState::contact};
  chats::send_app_message(ann.client, group, text_content("from Ann"), false);
  JsonValue delivery;
  for (const auto& item : test::inbox_items(bob.client))
    if (const JsonValue* d = json::get(item, "delivery"); d && json::get_text(*d, "mls") == "app") {
      delivery = *d;
      JsonValue ack = JsonValue::object();
      ack.set("upto", json::get_text(item, "cursor"));
      bob.client.api.request("POST", "inbox/ack", ack);
    }
  ASSERT_TRUE(delivery.as_object());
  delivery.set("from", cat.id);
  JsonValue inject = JsonValue::object();
  inject.set("account", bob.id);
  inject.set("delivery", delivery);
  ASSERT_EQ(server.admin("inject", inject).first, 200);

  EXPECT_EQ(test::notes_of(test::sync_once(bob.client)),
            std::vector<std::string>{"skipped an item: app-message sender or group doesn't match"});
  EXPECT_TRUE(test::bodies(bob.client, bobs_key).empty());
  EXPECT_FALSE(bob.client.log.contains(bobs_key));
}

}  // namespace
}  // namespace corvane::client
