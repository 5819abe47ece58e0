// The hub of corvane-testserver: commits taken only as the group's next step and receipted,
// messages relayed to every device of the addressed accounts with the session's identity as
// sender, catch-up of missed commits, and refusals that leave no trace.

#include <gtest/gtest.h>

#include <functional>

#include "core/identity/identity.h"
#include "crypto/random.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"
#include "tests/testserver/support/deliveries.h"
#include "tests/testserver/support/running_server.h"
#include "tests/testserver/support/test_account.h"

namespace corvane::test {
namespace {

// Takes the list by value and moves each delivery out of it, so a caller's own vector stays intact
// unless it is moved in. An empty list still gives a "deliveries" member with an empty array, the
// body that RefusedRequestsChangeNothing expects to be refused with 400.
json::JsonValue send_body(std::vector<json::JsonValue> deliveries) {
  json::JsonValue list = json::JsonValue::array();
  for (json::JsonValue& d : deliveries) list.push(std::move(d));
  return object({{"deliveries", std::move(list)}});
}

// Checks a relayed commit's receipt as Corvane does: signed by the key that the hub's server
// document names, over this commit of this group and epoch.
void expect_receipt(api::ApiClient& api, const json::JsonValue& receipt, const TestGroup& group,
                    std::uint64_t epoch, std::string_view data) {
  // The ASSERTs in this helper end only the helper, not the test that called it. They guard what
  // follows them: kid is dereferenced in the loop, and key after it.
  const signed_::SignedRecord record = signed_::parse(receipt);
  ASSERT_TRUE(record.kid);
  const json::JsonValue doc = api.discover();
  // key points at an element inside doc, so doc has to stay alive and unchanged until the last use
  // of key.
  const json::JsonValue* key = nullptr;
  for (const json::JsonValue& k : json::get_array(doc, "keys")) {
    if (json::get_text(k, "kid") == *record.kid) key = &k;
  }
  ASSERT_NE(key, nullptr) << "the receipt's key isn't in the server document";
  EXPECT_NO_THROW(signed_::verify(record, "commit-receipt", json::get_bytes(*key, "pub")));
  // The fields are read from record.b, the bytes the signature covers, and not from anything
  // beside it. The group, epoch and hash compared below are therefore the ones the hub signed.
  const json::JsonValue body = json::parse(record.b);
  EXPECT_EQ(json::get_text(body, "hub"), json::get_text(doc, "name"));
  EXPECT_EQ(json::get_bytes(body, "group"), group.id);
  EXPECT_EQ(json::get_uint(body, "epoch"), epoch);
  // The hash is taken over the commit's bare data, for example the text "commit-0", not over the
  // delivery that carried it. The digest is copied into Bytes because the record's field is read
  // as that type.
  const identity::Digest hash = identity::sha256(data);
  EXPECT_EQ(json::get_bytes(body, "hash"), Bytes(hash.begin(), hash.end()));
}

// The commit delivery re-signed under another key, as a device without the epoch's secrets
// would sign it.
json::JsonValue resigned(json::JsonValue delivery, const crypto::Secret& key) {
  // The request's body is carried over as it was and only the signing key changes. Hash and epoch
  // still fit the delivery, so the hub can object to nothing but the key. The delivery is a copy,
  // which leaves the caller's intact.
  const signed_::SignedRecord request = signed_::parse(*json::get(delivery, "commit"));
  delivery.set("commit",
               signed_::to_value(signed_::sign("commit-request", json::parse(request.b), key)));
  return delivery;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own directory,
// database and server. Names such as "ann" can be registered again in every test without clashing.
class HubTest : public ::testing::Test {
 protected:
  HubTest() : server({"--db", (dir / "hub.db").string()}) {}

  // A refusal comes out of request as an exception, so create can be wrapped in refusal_of as well
  // as called for its effect. The account that creates the group is also registered for it.
  void create(TestAccount& a, const TestGroup& g) {
    a.api.request("POST", "groups/create", g.create_body());
  }

  // The epochs the hub hands out for a catch-up after `after`.
  std::vector<std::uint64_t> epochs_after(TestAccount& a, const TestGroup& g,
                                          std::string_view after) {
    // `after` is passed as text and goes into the query unchanged, which lets tests ask for "-1".
    // The epochs keep the order of the answer, so comparing the result with a list checks the
    // order too. A refusal leaves as an exception, for refusal_of to catch.
    std::vector<std::uint64_t> epochs;
    const json::JsonValue answer = a.api.request(
        "GET", "groups/" + json::base64url(g.id) + "/commits?after=" + std::string(after));
    for (const json::JsonValue& item : json::get_array(answer, "items")) {
      epochs.push_back(json::get_uint(item, "epoch"));
    }
    return epochs;
  }

  // dir must be declared before server: members are initialised in this order, and the server's
  // database path is built from dir. Destruction runs the other way round, so the server is gone
  // before its directory is.
  TempDir dir;
  RunningServer server;
};

TEST_F(HubTest, ACommitIsTakenOnceAndTheSameEpochAgainIsStale) {
  std::vector<TestAccount> ann = register_devices(server, "ann", 2);
  TestAccount bob = register_account(server, "bob");
  TestGroup g;
  create(ann[0], g);

  // The commit is addressed to Ann's account only, the group's members before it. Bob is named in
  // the Welcome instead, and so gets no copy of the commit that adds him.
  const json::JsonValue commit =
      commit_delivery(g, {ann[0].id}, "commit-0", Welcome{{bob.id}, Bytes{'w', '0'}});
  ASSERT_EQ(send_one(ann[0], commit), "sent");
  advance(g);

  // The members before the commit get it with its receipt, the sending device too.
  for (TestAccount& device : ann) {
    // Reading an inbox doesn't empty it, so the counts in these tests are running totals. Ann's
    // second device shows one delivery here and must still show one after the refused rival below.
    const std::vector<json::JsonValue> got = inbox_deliveries(device);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(json::get_text(got[0], "from"), ann[0].id);
    EXPECT_EQ(json::get_text(got[0], "mls"), "commit");
    EXPECT_EQ(json::get_uint(got[0], "epoch"), 0u);
    EXPECT_EQ(json::get_bytes(got[0], "data"), Bytes({'c', 'o', 'm', 'm', 'i', 't', '-', '0'}));
    expect_receipt(device.api, *json::get(got[0], "receipt"), g, 0, "commit-0");
  }
  // The Welcome goes to its recipients only.
  const std::vector<json::JsonValue> welcome = inbox_deliveries(bob);
  ASSERT_EQ(welcome.size(), 1u);
  EXPECT_EQ(json::get_text(welcome[0], "mls"), "welcome");
  EXPECT_EQ(json::get_bytes(welcome[0], "group"), g.id);
  EXPECT_EQ(json::get_bytes(welcome[0], "data"), Bytes({'w', '0'}));
  // json::get gives a null pointer for a member that is absent, so this checks that the Welcome
  // carries no epoch at all, rather than an epoch of 0.
  EXPECT_EQ(json::get(welcome[0], "epoch"), nullptr);

  // Another commit for epoch 0, signed with epoch 0's key, comes too late.
  g.epoch = 0;
  // The helper takes epoch and key from g at the moment of the call, so g is set back to 0 for
  // this line only. The finished delivery isn't touched by the return to 1, which the later
  // commit-1 needs.
  const json::JsonValue rival = commit_delivery(g, {ann[0].id}, "rival-0");
  g.epoch = 1;
  const api::ApiError stale = refusal_of([&] { send_one(ann[0], rival); });
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.code, "stale-epoch");
  EXPECT_EQ(inbox_deliveries(ann[1]).size(), 1u);

  // The group moved on with the key the first commit announced.
  EXPECT_EQ(send_one(ann[1], commit_delivery(g, {ann[0].id, bob.id}, "commit-1")), "sent");
  // The two are the Welcome from before and commit-1, which now names Bob among its recipients.
  // The rival in between added nothing.
  EXPECT_EQ(inbox_deliveries(bob).size(), 2u);
}

TEST_F(HubTest, CatchUpHandsOutTheCommitsAfterAnEpochUntilTheyAreTrimmed) {
  TestAccount ann = register_account(server, "ann");
  TestGroup g;
  create(ann, g);
  // Each commit has to be taken before advance moves g on, because the next one is built for g's
  // new epoch. The loop leaves commits for epochs 0, 1 and 2, with the text "commit-" and the
  // epoch as their data.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(send_one(ann, commit_delivery(g, {ann.id}, "commit-" + std::to_string(i))), "sent");
    advance(g);
  }
  const json::JsonValue answer =
      ann.api.request("GET", "groups/" + json::base64url(g.id) + "/commits?after=0");
  const json::Array& items = json::get_array(answer, "items");
  // `after` is exclusive: of the epochs 0, 1 and 2, after=0 leaves 1 and 2.
  ASSERT_EQ(items.size(), 2u);
  for (const json::JsonValue& item : items) {
    // The expected data is derived from the item's own epoch, so an item that paired epoch 1 with
    // the data of commit-2 would fail here, and its receipt is checked against the same pair.
    const std::uint64_t e = json::get_uint(item, "epoch");
    const std::string data = "commit-" + std::to_string(e);
    EXPECT_EQ(json::get_bytes(item, "data"), Bytes(data.begin(), data.end()));
    expect_receipt(ann.api, *json::get(item, "receipt"), g, e, data);
  }

  using Epochs = std::vector<std::uint64_t>;
  struct Case {
    const char* after;
    Epochs epochs;
  };
  // "-1" is the way to ask from the very first commit, since "0" already skips epoch 0. Asking
  // after the newest epoch, or far beyond it as with "7", gives an empty list and not an error.
  const Case before_trim[] = {{"-1", {0, 1, 2}}, {"0", {1, 2}}, {"2", {}}, {"7", {}}};
  for (const Case& c : before_trim) {
    SCOPED_TRACE(c.after);
    EXPECT_EQ(epochs_after(ann, g, c.after), c.epochs);
  }

  // "below" is exclusive as well: trimming below 2 drops the commits of epochs 0 and 1 and keeps
  // that of epoch 2.
  ASSERT_EQ(
      server.admin("trim", object({{"group", json::JsonValue::bytes(g.id)}, {"below", 2}})).first,
      200);
  // After 1 the next commit needed is that of epoch 2, which is still there, so the trim doesn't
  // show to this caller.
  const Case after_trim[] = {{"1", {2}}, {"2", {}}};
  for (const Case& c : after_trim) {
    SCOPED_TRACE(c.after);
    EXPECT_EQ(epochs_after(ann, g, c.after), c.epochs);
  }
  // These callers would need epoch 0 or 1 next, which were trimmed. The hub answers 410 instead of
  // handing out a list that starts with a gap.
  for (const char* gone : {"-1", "0"}) {
    SCOPED_TRACE(gone);
    const api::ApiError e = refusal_of([&] { epochs_after(ann, g, gone); });
    EXPECT_EQ(e.status, 410);
    EXPECT_EQ(e.code, "gone");
  }
}

TEST_F(HubTest, MessagesReachEveryDeviceOfEachAddressedAccountFromTheSession) {
  std::vector<TestAccount> ann = register_devices(server, "ann", 2);
  TestAccount bob = register_account(server, "bob");
  TestAccount cid = register_account(server, "cid");
  TestGroup g;
  create(bob, g);
  // Ann is never registered for this group here. Her devices get the messages because the "to"
  // list names her account, which is what the relay goes by.
  json::JsonValue typing = message_delivery(g, {ann[0].id, bob.id}, "typing");
  typing.set("ephemeral", true);
  const json::JsonValue body =
      send_body({message_delivery(g, {ann[0].id, bob.id}, "hello"),
                 message_delivery(g, {ann[0].id}, "leave", "proposal"), typing});
  const json::JsonValue answer = bob.api.request("POST", "send", body);
  for (const json::JsonValue& r : json::get_array(answer, "results")) {
    EXPECT_EQ(json::get_text(r, "status"), "sent");
  }

  for (TestAccount& device : ann) {
    const std::vector<json::JsonValue> got = inbox_deliveries(device);
    ASSERT_EQ(got.size(), 3u);
    // The inbox keeps the order of the request: "hello", "leave", "typing". The ephemeral one
    // arrives like the others and with the kind "app". The ASSERT on the size above keeps i within
    // this array.
    const char* kinds[] = {"app", "proposal", "app"};
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(json::get_text(got[i], "from"), bob.id);
      EXPECT_EQ(json::get_text(got[i], "kind"), "mls");
      EXPECT_EQ(json::get_text(got[i], "mls"), kinds[i]);
      EXPECT_EQ(json::get_bytes(got[i], "group"), g.id);
      EXPECT_EQ(json::get_uint(got[i], "epoch"), 0u);
      // The delivery ID a report of the message names: the 16-byte ID of the delivery.
      EXPECT_EQ(json::from_base64url(json::get_text(got[i], "id")).size(), 16u);
    }
  }
  // Bob is addressed by "hello" and "typing" but not by "leave", which makes two. Being the sender
  // doesn't exclude him from getting his own messages.
  EXPECT_EQ(inbox_deliveries(bob).size(), 2u);
  EXPECT_TRUE(inbox_deliveries(cid).empty());
}

TEST_F(HubTest, AnAccountNoServerHasIsReportedToTheSender) {
  TestAccount ann = register_account(server, "ann");
  TestGroup g;
  create(ann, g);
  const std::string nobody = "qd:aaaaaaaaaaaaaaaaaaaaaaaa";
  // The ID has the form of an identity ID, so the hub accepts the delivery. That nobody has the
  // account is told later, by a notice, and doesn't change the "sent" answer.
  ASSERT_EQ(send_one(ann, message_delivery(g, {ann.id, nobody}, "hi")), "sent");
  const std::vector<json::JsonValue> notices = inbox_notices(ann);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(json::get_text(notices[0], "t"), "delivery-failed");
  // The notice lists just the recipient that failed. Ann was in the same "to" list and must not
  // appear in it.
  EXPECT_EQ(*json::get(notices[0], "to"), json::JsonValue(json::Array{nobody}));
}

TEST_F(HubTest, OneSendAnswersEachDelivery) {
  TestAccount ann = register_account(server, "ann");
  TestGroup g, unknown;
  create(ann, g);
  // With two deliveries the request itself succeeds and each result has its own status, in the
  // order sent. A lone refused delivery comes back as an error of the whole request instead, as
  // the cases in RefusedRequestsChangeNothing rely on.
  const json::JsonValue answer = ann.api.request(
      "POST", "send",
      send_body({message_delivery(g, {ann.id}, "a"), message_delivery(unknown, {ann.id}, "b")}));
  const json::Array& results = json::get_array(answer, "results");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(json::get_text(results[0], "status"), "sent");
  EXPECT_EQ(json::get_text(results[1], "status"), "rejected");
  EXPECT_EQ(json::get_text(results[1], "error"), "no-group");
  EXPECT_EQ(inbox_deliveries(ann).size(), 1u);
}

TEST_F(HubTest, TheStaleEpochSwitchRefusesTheNextSends) {
  TestAccount ann = register_account(server, "ann");
  TestGroup g;
  create(ann, g);
  // The count matches the two sends of the loop below. A larger one would also refuse the commit
  // after the loop, which has to go through.
  ASSERT_EQ(server.admin("stale-epoch", object({{"count", 2}})).first, 200);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const api::ApiError e = refusal_of([&] { send_one(ann, commit_delivery(g, {ann.id}, "c")); });
    EXPECT_EQ(e.status, 409);
    EXPECT_EQ(e.code, "stale-epoch");
  }
  // Nothing of the refused ones stuck: the group still takes a commit for epoch 0.
  EXPECT_EQ(send_one(ann, commit_delivery(g, {ann.id}, "c")), "sent");
  // Three sends were made and one delivery arrived, so the two refused commits weren't relayed
  // either.
  EXPECT_EQ(inbox_deliveries(ann).size(), 1u);
}

TEST_F(HubTest, GroupRegistrations) {
  TestAccount ann = register_account(server, "ann");
  TestAccount bob = register_account(server, "bob");
  TestGroup g;
  create(ann, g);
  const json::JsonValue group = object({{"group", json::JsonValue::bytes(g.id)}});
  // A Welcome's recipient registers, even twice, and may leave again once.
  EXPECT_NO_THROW(bob.api.request("POST", "groups/register", group));
  // Registrations aren't counted. After registering twice, one unregister takes Bob out, and the
  // second is refused with "not-registered".
  EXPECT_NO_THROW(bob.api.request("POST", "groups/register", group));
  EXPECT_NO_THROW(bob.api.request("POST", "groups/unregister", group));
  EXPECT_EQ(refusal_of([&] { bob.api.request("POST", "groups/unregister", group); }).code,
            "not-registered");
  // The creator is registered by the creation.
  EXPECT_NO_THROW(ann.api.request("POST", "groups/unregister", group));
}

// A group its only account registered and then left, with no commit taken, leaves nothing
// behind: the same ID can be created again. One that took a commit stays.
// Bob is a member of the group at its old hub; Ann registers it here to move it.
TEST_F(HubTest, AnUnusedGroupGoesWithItsCreator) {
  TestAccount ann = register_account(server, "ann");
  TestAccount bob = register_account(server, "bob");
  TestGroup g;
  const json::JsonValue group = object({{"group", json::JsonValue::bytes(g.id)}});
  // Bob registers while this server doesn't hub the group yet. Registering doesn't need the group
  // to exist here, and doesn't take its ID either: Ann's creation in the next step still succeeds.
  bob.api.request("POST", "groups/register", group);
  create(ann, g);
  // Another member leaving keeps Ann's registration.
  bob.api.request("POST", "groups/unregister", group);
  EXPECT_EQ(refusal_of([&] { create(bob, g); }).code, "group-exists");
  // Ann withdraws hers, which took no commit: the ID is free, whoever else is in the group.
  bob.api.request("POST", "groups/register", group);
  // Bob has just registered again, so at this point he is still in the group when its creator
  // leaves. The creation that follows shows that his registration doesn't hold the ID.
  ann.api.request("POST", "groups/unregister", group);
  EXPECT_NO_THROW(create(ann, g));
  // A group that took a commit stays, even with nobody left in it.
  EXPECT_EQ(send_one(ann, commit_delivery(g, {ann.id}, "c0")), "sent");
  ann.api.request("POST", "groups/unregister", group);
  bob.api.request("POST", "groups/unregister", group);
  // Both registrations are gone by now, as in a group that was never used. The commit c0 is the
  // only difference, and it keeps the ID taken.
  EXPECT_EQ(refusal_of([&] { create(bob, g); }).code, "group-exists");
}

TEST_F(HubTest, TheCommitLogIsServedToMembersOnly) {
  TestAccount ann = register_account(server, "ann");
  TestAccount bob = register_account(server, "bob");
  TestGroup g;
  create(ann, g);
  ASSERT_EQ(send_one(ann, commit_delivery(g, {ann.id}, "commit-0")), "sent");
  advance(g);
  const json::JsonValue group = object({{"group", json::JsonValue::bytes(g.id)}});
  auto expect_refused = [&](const char* when) {
    SCOPED_TRACE(when);
    // Asking after "-1" covers the whole log, which holds commit-0, so the same request has
    // something to serve once Bob is registered.
    const api::ApiError e = refusal_of([&] { epochs_after(bob, g, "-1"); });
    EXPECT_EQ(e.status, 403);
    EXPECT_EQ(e.code, "not-a-member");
    EXPECT_FALSE(e.msg.empty());
  };
  expect_refused("never in the group");
  // The braces make a list of one element with the value 0, the epoch of commit-0, and not an
  // empty vector.
  EXPECT_EQ(epochs_after(ann, g, "-1"), std::vector<std::uint64_t>{0});
  bob.api.request("POST", "groups/register", group);
  EXPECT_EQ(epochs_after(bob, g, "-1"), std::vector<std::uint64_t>{0});
  bob.api.request("POST", "groups/unregister", group);
  expect_refused("after leaving");
}

// Every malformed or refused hub request gets its 4xx and leaves the database as it was.
TEST_F(HubTest, RefusedRequestsChangeNothing) {
  TestAccount ann = register_account(server, "ann");
  TestGroup g;
  create(ann, g);
  // This puts the group at epoch 1 with one commit in its log. The cases need both: epoch 0 is now
  // stale, and a valid commit has to be signed with the key of epoch 1.
  ASSERT_EQ(send_one(ann, commit_delivery(g, {ann.id}, "c0")), "sent");
  advance(g);
  const std::string gid = json::base64url(g.id);
  const TestGroup stranger;

  // Starts from a message the hub would take and sets a single member, so a refusal can only come
  // from that member.
  auto delivery_with = [&](const char* key, json::JsonValue value) {
    json::JsonValue d = message_delivery(g, {ann.id}, "m");
    d.set(key, std::move(value));
    return d;
  };
  // The change is made after the commit request was signed, so altering "data" or "epoch" in the
  // delivery leaves the signed request naming the old values.
  auto commit_with = [&](std::function<void(json::JsonValue&)> change) {
    json::JsonValue d = commit_delivery(g, {ann.id}, "c1");
    change(d);
    return d;
  };
  // Returns the call instead of making it, since the cases are run later. The lambda keeps its own
  // copy of the delivery because the parameter is gone by then; ann is held by reference and
  // outlives the table.
  auto send = [&](json::JsonValue delivery) {
    return [&ann, delivery] { ann.api.request("POST", "send", send_body({delivery})); };
  };
  auto post = [&](const char* path, json::JsonValue body) {
    return [&ann, path, body] { ann.api.request("POST", path, body); };
  };
  // The path is taken and captured as a std::string because the callers join it from pieces. The
  // plain pointer that post keeps would dangle here; its callers pass literals.
  auto get = [&](std::string path) { return [&ann, path] { ann.api.request("GET", path); }; };
  g.epoch = 0;
  // Built with g back at epoch 0, so it is signed with that epoch's own key and is refused for
  // being late, not for a wrong key. g must return to 1 before the table, whose deliveries are
  // built from it.
  const json::JsonValue stale = commit_delivery(g, {ann.id}, "late");
  g.epoch = 1;

  struct Case {
    const char* name;
    std::function<void()> call;
    std::uint16_t status;
    const char* code;
  };
  const Case cases[] = {
      {"no deliveries", post("send", send_body({})), 400, "bad-request"},
      {"a sender named in the body",
       post("send", object({{"deliveries", json::Array{message_delivery(g, {ann.id}, "m")}},
                            {"from", ann.id}})),
       400, "bad-request"},
      {"an ID of 15 bytes", send(delivery_with("id", json::JsonValue::bytes(Bytes(15)))), 400,
       "bad-request"},
      {"an unknown kind", send(delivery_with("kind", "sms")), 400, "bad-request"},
      {"a Welcome on its own", send(delivery_with("mls", "welcome")), 400, "bad-request"},
      {"nobody to deliver to", send(delivery_with("to", json::Array{})), 400, "bad-request"},
      {"a recipient twice", send(delivery_with("to", json::Array{ann.id, ann.id})), 400,
       "bad-request"},
      {"a recipient that isn't an identity ID", send(delivery_with("to", json::Array{"ann"})), 400,
       "bad-request"},
      {"a member the hub doesn't know", send(delivery_with("colour", "red")), 400, "bad-request"},
      {"an ephemeral flag of false", send(delivery_with("ephemeral", false)), 400, "bad-request"},
      {"a commit request on an application message",
       send(delivery_with("commit", *json::get(commit_delivery(g, {ann.id}, "x"), "commit"))),
       400, "bad-request"},
      {"a group ID of 31 bytes", send(delivery_with("group", json::JsonValue::bytes(Bytes(31)))),
       400, "bad-request"},
      {"a commit without its request",
       send(commit_with([](json::JsonValue& d) {
         // The member is removed altogether, since setting it to some other value would test a
         // malformed request instead of an absent one.
         std::erase_if(*d.as_object(), [](const json::Member& m) { return m.first == "commit"; });
       })),
       400, "bad-request"},
      {"a commit whose request hashes other data",
       send(commit_with([](json::JsonValue& d) { d.set("data", bytes_value("other")); })), 400,
       "bad-commit"},
      {"a commit whose request names another epoch",
       send(commit_with([](json::JsonValue& d) { d.set("epoch", 5); })), 400, "bad-commit"},
      {"a commit request of another type",
       send(commit_with([&](json::JsonValue& d) {
         // Signed with the key of the current epoch, so that the signature's key is right and the
         // record's type is what gets it refused.
         d.set("commit", signed_::to_value(signed_::sign("app-message", json::JsonValue::object(),
                                                         g.keys[1])));
       })),
       400, "bad-record"},
      {"a commit signed without the epoch's key",
       send(resigned(commit_delivery(g, {ann.id}, "c1"), g.keys[0])), 403, "wrong-epoch-key"},
      {"a commit for an epoch the group left", send(stale), 409, "stale-epoch"},
      {"a message for an epoch the group left", send(delivery_with("epoch", 0)), 409,
       "stale-epoch"},
      {"a message for a group the server doesn't hub",
       send(message_delivery(stranger, {ann.id}, "m")), 404, "no-group"},
      {"a hub nobody knows", send(delivery_with("hub", "hs9.test")), 404, "unknown-server"},
      {"send without a session",
       [&] {
         // A separate client, so that the request doesn't run under Ann's session. The delivery
         // itself is a valid one.
         api::ApiClient anonymous(server.url(), "");
         anonymous.request("POST", "send", send_body({message_delivery(g, {ann.id}, "m")}));
       },
       401, "no-session"},
      {"a group ID taken", post("groups/create", g.create_body()), 409, "group-exists"},
      {"a group of an unknown kind", post("groups/create", stranger.create_body("channel")), 400,
       "bad-request"},
      {"an epoch key of 31 bytes",
       post("groups/create", object({{"group", json::JsonValue::bytes(stranger.id)},
                                     {"kind", "group"},
                                     {"epoch-key", json::JsonValue::bytes(Bytes(31))}})),
       400, "bad-request"},
      {"a registration without a group", post("groups/register", json::JsonValue::object()), 400,
       "bad-request"},
      {"leaving a group never joined",
       post("groups/unregister", object({{"group", json::JsonValue::bytes(stranger.id)}})), 404,
       "not-registered"},
      {"catch-up without after", get("groups/" + gid + "/commits"), 400, "bad-request"},
      {"catch-up after a padded number", get("groups/" + gid + "/commits?after=01"), 400,
       "bad-request"},
      {"catch-up after -2", get("groups/" + gid + "/commits?after=-2"), 400, "bad-request"},
      {"catch-up with an unknown parameter", get("groups/" + gid + "/commits?after=0&x=1"), 400,
       "bad-request"},
      {"catch-up of a short group ID", get("groups/AAAA/commits?after=0"), 400, "bad-request"},
      {"catch-up of a group the server doesn't hub",
       get("groups/" + json::base64url(stranger.id) + "/commits?after=0"), 404, "no-group"},
      {"catch-up at a hub nobody knows", get("groups/" + gid + "/commits?after=0&hub=hs9.test"),
       404, "unknown-server"},
  };
  const std::string before = expect_refused_unchanged(cases, dir / "hub.db");
  // Refused deliveries mustn't reach the sender as delayed "delivery-failed" notices either; the
  // error response is the only answer.
  EXPECT_TRUE(inbox_notices(ann).empty());
  // The dump does see a change that is taken.
  ASSERT_EQ(send_one(ann, commit_delivery(g, {ann.id}, "c1")), "sent");
  // The accepted commit is the same c1 that several cases spoiled in one point each. That it goes
  // through also shows the group is still at epoch 1 after all the refusals.
  EXPECT_NE(db_dump(dir / "hub.db"), before);
}

}  // namespace
}  // namespace corvane::test
