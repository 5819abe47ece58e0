// Contacts, invite codes, profile cards and presence on corvane-testserver, driven with the
// signed records Corvane makes.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/identity/identity.h"
#include "core/platform/clock.h"
#include "crypto/random.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"
#include "tests/testserver/support/running_server.h"
#include "tests/testserver/support/stream_client.h"
#include "tests/testserver/support/test_account.h"

namespace corvane::test {
namespace {

// Runs contact, invite, profile and presence scenarios against a server that each test starts for
// itself, with accounts registered on it by name. The helpers build a signed record or a JSON body
// and post it as one account, and the tests then read the effect back through the contact list,
// the inbox notices, the served profile or a stream. A scenario has an order to keep: the
// addressee makes an invite code first, the other side asks with it, and only then can the request
// be accepted, declined or cancelled. Expected failures go through refusal_of, which hands back
// the status and code of the server's answer. The last test runs a table of refused requests and
// compares the database before and after them.
std::string make_invite(TestAccount& a, bool is_public = false,
                        std::optional<std::int64_t> uses = std::nullopt) {
  json::JsonValue body = object({{"public", is_public}});
  // The member is left out when no count is given, which isn't the same as sending 0: a code of no
  // uses is refused with 400.
  if (uses) body.set("uses", *uses);
  return json::get_text(a.api.request("POST", "invites/create", body), "code");
}

// The default time is taken anew at each call, so a record is current unless the caller passes
// another ts. One dated 3600 seconds back is answered with 401 clock-skew.
signed_::SignedRecord request_record(const TestAccount& from, const std::string& to,
                                     const std::string& code, std::uint64_t ts = platform::now()) {
  return contact_request_record(from, to, code, ts);
}

// The request is signed and posted by the same account, the normal case. Tests that need the
// signer, the poster or the body to disagree build the record themselves and post it directly.
void ask(TestAccount& from, const TestAccount& to, const std::string& code) {
  from.api.request("POST", "contacts/request",
                   object({{"request", signed_::to_value(request_record(from, to.id, code))}}));
}

// The op is the last part of the path, so it must be one that takes just an id: accept, cancel,
// remove, block or unblock. Declining needs a signed record and goes through decline_body instead.
void act(TestAccount& a, const char* op, const TestAccount& other) {
  a.api.request("POST", std::string("contacts/") + op, object({{"id", other.id}}));
}

// The directions are those of the answer, not of the request: from is the account that declines
// and signs, to is the one that asked. The digest ties the answer to one particular request, and a
// digest that doesn't match the pending one gets 409 not-pending.
json::JsonValue decline_body(const TestAccount& from, const std::string& to,
                             const signed_::Digest& request) {
  return object({{"decline", signed_::to_value(signed_::sign(
                                 "contact-decline",
                                 object({{"from", from.id},
                                         {"to", to},
                                         {"request", json::JsonValue::bytes(request)},
                                         {"ts", static_cast<std::int64_t>(platform::now())}}),
                                 from.device))}});
}

// The account's contact list as id -> state, and the listed requests.
std::map<std::string, std::string> contacts_of(TestAccount& a) {
  std::map<std::string, std::string> states;
  const json::JsonValue answer = a.api.request("GET", "contacts");
  // Keying by id makes comparisons independent of the order in which the server lists the
  // contacts.
  for (const json::JsonValue& item : json::get_array(answer, "items")) {
    states[json::get_text(item, "id")] = json::get_text(item, "state");
  }
  return states;
}

// Inbox order and repeats are kept, so two requests from the same account show up as two entries.
std::vector<std::string> notice_kinds(TestAccount& a) {
  std::vector<std::string> kinds;
  for (const json::JsonValue& n : inbox_notices(a)) kinds.push_back(json::get_text(n, "t"));
  return kinds;
}

// The id and the signing key are separate parameters so that a test can pair an account's id with
// a key that isn't on the account. The version is part of the signed body, and invite is left out
// of it when there is none.
signed_::SignedRecord card(const std::string& id, const crypto::Secret& device, std::int64_t v,
                           std::optional<std::string> invite = std::nullopt) {
  json::JsonValue body = object({{"id", id},
                                 {"v", v},
                                 {"ts", static_cast<std::int64_t>(platform::now())},
                                 {"name", "Ann Example"},
                                 {"links", json::Array{"https://example.org/ann"}}});
  if (invite) body.set("invite", *invite);
  return signed_::sign("profile", body, device);
}

// The ordinary case: the account's own id, signed with its own device key.
signed_::SignedRecord card(const TestAccount& a, std::int64_t v,
                           std::optional<std::string> invite = std::nullopt) {
  return card(a.id, a.device, v, std::move(invite));
}

// The account that posts is independent of the one the card names, which is how a test tries to
// publish someone else's card.
void publish(TestAccount& a, const signed_::SignedRecord& record) {
  a.api.request("POST", "profile", object({{"profile", signed_::to_value(record)}}));
}

// Googletest builds a new fixture for each test, so every test has its own directory, database and
// server, and names such as "ann" can be registered again in the next one.
class ContactsTest : public ::testing::Test {
 protected:
  // The database is put at a known path because the test of refused requests reads the file
  // directly while the server is running.
  ContactsTest() : server({"--db", (dir / "contacts.db").string()}) {}
  // The clock offset belongs to the process rather than to the fixture, so it is put back to 0
  // here to keep it from reaching the next test.
  void TearDown() override { platform::set_clock_offset(0); }

  std::string stream_url() {
    const std::string base = server.client_base();
    return "ws://" + base.substr(std::string("http://").size()) + "stream";
  }

  // Must stay declared before server: members are built in this order and destroyed in reverse, so
  // the directory exists when the server gets its path and outlives the server.
  TempDir dir;
  RunningServer server;
};

using States = std::map<std::string, std::string>;
using Kinds = std::vector<std::string>;

TEST_F(ContactsTest, ARequestWithTheAddresseesInviteIsAcceptedByThem) {
  TestAccount ann = register_account(server, "ann");
  TestAccount bob = register_account(server, "bob");
  TestAccount cid = register_account(server, "cid");
  // A private code with exactly one use. Ann's request spends it, which the refusal at the end of
  // the test depends on.
  const std::string code = make_invite(bob, false, 1);
  // Kept in a variable, because what Bob is shown later has to equal this very record, not just
  // one with the same members.
  const signed_::SignedRecord record = request_record(ann, bob.id, code);
  ann.api.request("POST", "contacts/request", object({{"request", signed_::to_value(record)}}));

  EXPECT_EQ(contacts_of(ann), (States{{bob.id, "pending-out"}}));
  EXPECT_EQ(contacts_of(bob), (States{{ann.id, "pending-in"}}));
  const json::JsonValue listed = bob.api.request("GET", "contacts");
  EXPECT_EQ(signed_::parse(*json::get(json::get_array(listed, "items").at(0), "request")), record);

  // Bob hears of it with the request as signed and Ann's chain, which names her.
  const std::vector<json::JsonValue> notices = inbox_notices(bob);
  // Stops the test on a wrong count, as the lines below index the first notice.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(json::get_text(notices[0], "t"), "contact-request");
  EXPECT_EQ(signed_::parse(*json::get(notices[0], "request")), record);
  identity::Chain chain;
  for (const json::JsonValue& e : json::get_array(notices[0], "chain")) {
    chain.push_back(signed_::parse(e));
  }
  // The id comes out of the chain itself, so the comparison shows that the notice carried Ann's
  // chain and not merely her name.
  EXPECT_EQ(identity::validate_steps(chain).id, ann.id);

  act(bob, "accept", ann);
  EXPECT_EQ(contacts_of(ann), (States{{bob.id, "contact"}}));
  EXPECT_EQ(contacts_of(bob), (States{{ann.id, "contact"}}));

  // The code had one use.
  const api::ApiError used = refusal_of([&] { ask(cid, bob, code); });
  EXPECT_EQ(used.status, 403);
  EXPECT_EQ(used.code, "bad-invite");
  EXPECT_TRUE(contacts_of(cid).empty());
  // Reading the inbox earlier didn't empty it: this is still Ann's request, and Cid's refused one
  // added nothing.
  EXPECT_EQ(inbox_notices(bob).size(), 1u);
}

// Each case starts with Ann's pending request to Bob and ends with both sides' lists and the
// notices Ann got.
TEST_F(ContactsTest, EachAnswerMovesBothSides) {
  struct Case {
    const char* name;
    std::function<void(TestAccount& ann, TestAccount& bob, const std::string& code)> steps;
    const char* ann_side;  // Ann's state for Bob; "" for none
    const char* bob_side;
    // The full list in order, so an empty one means that Ann is told nothing. That is the case for
    // accept, remove and block; of the answers here only a decline sends her a notice.
    Kinds ann_notices;
    std::size_t bob_requests;  // contact-request notices Bob got
  };
  // Takes the request from Bob's own list, since the steps are given only the code and not the
  // record. The first item is the right one because Bob has no other contact in these cases.
  auto decline = [](TestAccount& ann, TestAccount& bob, const std::string&) {
    const json::JsonValue answer = bob.api.request("GET", "contacts");
    const signed_::SignedRecord request =
        signed_::parse(*json::get(json::get_array(answer, "items").at(0), "request"));
    bob.api.request("POST", "contacts/decline",
                    decline_body(bob, ann.id, signed_::digest(request)));
  };
  // Asking twice leaves one pending entry on each side but gives Bob a second notice, hence the 2
  // in the last case.
  const Case cases[] = {
      {"Bob declines", decline, "", "", {"contact-declined"}, 1},
      {"Ann cancels",
       [](TestAccount& a, TestAccount& b, auto&) { act(a, "cancel", b); },
       "",
       "",
       {},
       1},
      {"accepted, then Ann removes Bob",
       [](TestAccount& a, TestAccount& b, auto&) {
         act(b, "accept", a);
         act(a, "remove", b);
       },
       "",
       "",
       {},
       1},
      {"accepted, then Bob blocks Ann",
       [](TestAccount& a, TestAccount& b, auto&) {
         // Blocking an accepted contact ends it on both sides: Ann's list becomes empty, while
         // Bob's keeps her as blocked.
         act(b, "accept", a);
         act(b, "block", a);
       },
       "",
       "blocked",
       {},
       1},
      {"Bob blocks Ann, who asks again",
       [](TestAccount& a, TestAccount& b, const std::string& code) {
         // From Ann's side the second request looks like any other, pending-out with no error,
         // while Bob stays at "blocked" and gets no second notice. The block is therefore not
         // revealed to her.
         act(b, "block", a);
         ask(a, b, code);
       },
       "pending-out",
       "blocked",
       {},
       1},
      {"Bob blocks and unblocks Ann",
       [](TestAccount& a, TestAccount& b, auto&) {
         // Unblocking doesn't bring back the request that was pending before the block; both lists
         // end up empty.
         act(b, "block", a);
         act(b, "unblock", a);
       },
       "",
       "",
       {},
       1},
      {"Ann asks twice",
       [](TestAccount& a, TestAccount& b, const std::string& code) { ask(a, b, code); },
       "pending-out",
       "pending-in",
       {},
       2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one server, so each takes new names, ann0 and bob0, then ann1 and bob1, and
    // starts without contacts or notices.
    const std::string suffix = std::to_string(n++);
    TestAccount ann = register_account(server, "ann" + suffix);
    TestAccount bob = register_account(server, "bob" + suffix);
    // Made without a use count, because some cases ask a second time with the same code.
    const std::string code = make_invite(bob);
    ask(ann, bob, code);
    c.steps(ann, bob, code);
    // An empty state stands for an empty list. Comparing whole maps also catches an entry for any
    // account that shouldn't be there.
    const States ann_expected = *c.ann_side ? States{{bob.id, c.ann_side}} : States{};
    const States bob_expected = *c.bob_side ? States{{ann.id, c.bob_side}} : States{};
    EXPECT_EQ(contacts_of(ann), ann_expected);
    EXPECT_EQ(contacts_of(bob), bob_expected);
    EXPECT_EQ(notice_kinds(ann), c.ann_notices);
    // Builds that many copies of the one kind: a count of 2 gives two "contact-request" entries,
    // so a notice of another kind fails the comparison too.
    EXPECT_EQ(notice_kinds(bob), Kinds(c.bob_requests, "contact-request"));
  }
}

TEST_F(ContactsTest, AProfileCardOnlyEverGoesUpInVersion) {
  TestAccount ann = register_account(server, "ann");
  TestAccount bob = register_account(server, "bob");
  // A client without a session, as the profile is served to anyone who asks for it.
  api::ApiClient anyone(server.url(), "");
  const std::string path = "profile/" + ann.id + "?home=hs1.test";
  // Before the first card the account exists but has no profile, which has a code of its own.
  EXPECT_EQ(refusal_of([&] { anyone.request("GET", path); }).code, "no-profile");

  const signed_::SignedRecord v1 = card(ann, 1);
  publish(ann, v1);
  EXPECT_EQ(signed_::parse(*json::get(anyone.request("GET", path), "profile")), v1);

  struct Case {
    const char* name;
    std::int64_t v;
    std::uint16_t status;  // 0: taken
    const char* code;
  };
  const Case cases[] = {
      {"the same version again", 1, 409, "stale-version"},
      {"a lower version", 0, 409, "stale-version"},
      {"the next version", 2, 0, ""},
      {"a jump ahead", 7, 0, ""},
      {"back below the jump", 6, 409, "stale-version"},
  };
  // The version that should be served after each case. It moves only when a card is taken, so over
  // the five cases it goes 1, 1, 2, 7, 7.
  std::int64_t held = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new card is signed for every case, so the repeat of version 1 is judged as a newly made
    // record and still refused.
    const signed_::SignedRecord record = card(ann, c.v);
    if (c.status == 0) {
      EXPECT_NO_THROW(publish(ann, record));
      held = c.v;
    } else {
      const api::ApiError e = refusal_of([&] { publish(ann, record); });
      EXPECT_EQ(e.status, c.status);
      EXPECT_EQ(e.code, c.code);
    }
    const json::JsonValue served = anyone.request("GET", path);
    // The version sits inside the signed body, which is JSON text within the record, so it takes a
    // second parse to reach it.
    EXPECT_EQ(json::get_uint(json::parse(signed_::parse(*json::get(served, "profile")).b), "v"),
              static_cast<std::uint64_t>(held));
  }
  // Another account's card can't be published from this one.
  EXPECT_EQ(refusal_of([&] { publish(bob, card(ann, 9)); }).code, "wrong-account");
}

TEST_F(ContactsTest, ACardCarriesOnlyTheAccountsLivePublicInvite) {
  TestAccount ann = register_account(server, "ann");
  const std::string private_code = make_invite(ann);
  // The code is live and Ann's own, but not public, and that alone makes the card stale-invite.
  EXPECT_EQ(refusal_of([&] { publish(ann, card(ann, 1, private_code)); }).code, "stale-invite");
  const std::string first = make_invite(ann, true);
  // Version 1 is still free, because the refused card before it didn't use the number up.
  EXPECT_NO_THROW(publish(ann, card(ann, 1, first)));
  // A new public code replaces the old one, which then stops working.
  const std::string second = make_invite(ann, true);
  EXPECT_EQ(refusal_of([&] { publish(ann, card(ann, 2, first)); }).code, "stale-invite");
  // The same version 2 that was just refused with the old code, so the invite was the only
  // obstacle.
  EXPECT_NO_THROW(publish(ann, card(ann, 2, second)));
  TestAccount bob = register_account(server, "bob");
  // The replaced code fails for requests as well, though under another name: bad-invite here,
  // stale-invite on a card.
  EXPECT_EQ(refusal_of([&] { ask(bob, ann, first); }).code, "bad-invite");
  EXPECT_NO_THROW(ask(bob, ann, second));
}

TEST_F(ContactsTest, InviteCodesAreWhatCorvaneReadsAfterTheDoubleColon) {
  TestAccount ann = register_account(server, "ann");
  for (int i = 0; i < 20; ++i) {
    // Even turns make public codes and odd turns private ones, ten of each, so both kinds are held
    // to the same alphabet and length.
    const std::string code = make_invite(ann, i % 2 == 0);
    ASSERT_GE(code.size(), 1u);
    ASSERT_LE(code.size(), 64u);
    for (char c : code) {
      // The cast matters: isalnum is undefined for a negative char.
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-') << code;
    }
  }
}

// A presence goes to the streams of the account's contacts, and to no one else: each stream
// answers a ping after the presence was handled, so a frame for it would come first.
TEST_F(ContactsTest, PresenceReachesTheStreamsOfContactsOnly) {
  TestAccount ann = register_account(server, "ann");
  TestAccount bob = register_account(server, "bob");
  TestAccount cid = register_account(server, "cid");
  ask(ann, bob, make_invite(bob));
  act(bob, "accept", ann);
  // Version 3 rather than 1, so that the pv in the presence frame can be recognised as the version
  // of this card.
  publish(ann, card(ann, 3));

  StreamClient bob_stream(stream_url()), cid_stream(stream_url());
  // Each stream must authenticate first and see "ready" before anything else is read. The pairs
  // hold pointers so that the loop works on the two streams themselves.
  for (auto [stream, account] : {std::pair{&bob_stream, &bob}, std::pair{&cid_stream, &cid}}) {
    stream->send(object({{"t", "auth"}, {"token", *account->api.token()}}));
    ASSERT_EQ(json::get_text(*stream->next(), "t"), "ready");
  }
  // Bob's pending contact request comes first; the pong says it all arrived.
  bob_stream.send(object({{"t", "ping"}, {"n", 1}}));
  // Skips the items already waiting for Bob. An empty result ends the loop as well, and the
  // assertion after it then fails instead of reading a missing frame.
  std::optional<json::JsonValue> frame = bob_stream.next();
  while (frame && json::get_text(*frame, "t") == "item") frame = bob_stream.next();
  ASSERT_TRUE(frame);
  ASSERT_EQ(json::get_text(*frame, "t"), "pong");

  // Sent only after Bob's pong, when his backlog has been read, so his next frame has to be this
  // presence.
  ann.api.request("POST", "presence", object({{"state", "away"}, {"status", "at lunch"}}));
  frame = bob_stream.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(json::get_text(*frame, "t"), "presence");
  EXPECT_EQ(json::get_text(*frame, "id"), ann.id);
  EXPECT_EQ(json::get_text(*frame, "state"), "away");
  EXPECT_EQ(json::get_text(*frame, "status"), "at lunch");
  EXPECT_EQ(json::get_uint(*frame, "pv"), 3u);
  EXPECT_GT(json::get_uint(*frame, "ts"), 0u);

  // Bob already has his frame, so the presence has been handled by now. A ping sent earlier could
  // be answered before it and would prove nothing.
  cid_stream.send(object({{"t", "ping"}, {"n", 2}}));
  EXPECT_EQ(json::get_text(*cid_stream.next(), "t"), "pong");
}

// Every refused contact, invite, profile or presence request gets its 4xx and leaves the
// database as it was.
TEST_F(ContactsTest, RefusedRequestsChangeNothing) {
  TestAccount ann = register_account(server, "ann");
  TestAccount bob = register_account(server, "bob");
  TestAccount cid = register_account(server, "cid");
  const std::string bobs = make_invite(bob);
  const std::string cids = make_invite(cid);
  ask(cid, ann, make_invite(ann));  // Ann holds a request from Cid
  // A key pair that is never added to an account, for records that are well formed but signed by
  // the wrong device.
  auto [stranger, stranger_pub] = new_device();

  // The path and body are copied into the returned function, which runs only later from the table;
  // the account is held by reference and has to outlive it.
  auto post = [](TestAccount& a, std::string path, json::JsonValue body) {
    return [&a, path, body] { a.api.request("POST", path, body); };
  };
  auto request_of = [](const signed_::SignedRecord& r) {
    return object({{"request", signed_::to_value(r)}});
  };
  // Keeps the body valid and changes only the signing key, so not-a-device is the one thing left
  // to refuse.
  auto resigned = [&](const json::JsonValue& body) {
    return signed_::sign("contact-request", body, stranger);
  };
  const std::uint64_t now = platform::now();
  const json::JsonValue good = json::parse(request_record(ann, bob.id, bobs).b);
  // Starts from a valid body, replaces or adds one member and signs again with Ann's key. The
  // signature is therefore good, and the refusal must come from the changed member.
  auto changed = [&](const char* key, json::JsonValue value) {
    json::JsonValue b = good;
    b.set(key, std::move(value));
    return signed_::sign("contact-request", b, ann.device);
  };
  signed_::SignedRecord broken = request_record(ann, bob.id, bobs);
  // Flips one bit of the signature and leaves the body alone, so the record still parses but no
  // longer verifies.
  broken.s[3] ^= 1;

  struct Case {
    const char* name;
    std::function<void()> call;
    std::uint16_t status;
    const char* code;
  };
  // Each row is meant to break one rule. Several share an answer: not-pending covers accepting
  // without a request, cancelling from the receiving side and declining with a digest that doesn't
  // match.
  const Case cases[] = {
      {"a request with another account's code", [&] { ask(ann, bob, cids); }, 403, "bad-invite"},
      {"a request with an unknown code", [&] { ask(ann, bob, "nope"); }, 403, "bad-invite"},
      {"a request to an account nobody has",
       post(ann, "contacts/request",
            request_of(request_record(ann, "qd:aaaaaaaaaaaaaaaaaaaaaaaa", bobs))),
       404, "no-account"},
      {"a request to oneself", post(ann, "contacts/request", request_of(changed("to", ann.id))),
       400, "bad-request"},
      {"a request for another account", post(bob, "contacts/request", request_of(changed("to", cid.id))),
       403, "wrong-account"},
      {"a request signed by a key not on the account",
       post(ann, "contacts/request", request_of(resigned(good))), 403, "not-a-device"},
      {"a request with a broken signature", post(ann, "contacts/request", request_of(broken)), 400,
       "bad-record"},
      {"a request an hour old",
       post(ann, "contacts/request",
            request_of(request_record(ann, bob.id, bobs, now - 3600))),
       401, "clock-skew"},
      {"a request without a nonce",
       post(ann, "contacts/request",
            request_of(signed_::sign(
                "contact-request",
                object({{"from", ann.id}, {"to", bob.id}, {"invite", bobs}, {"ts", now}}),
                ann.device))),
       400, "bad-request"},
      {"a request with an extra member",
       post(ann, "contacts/request", request_of(changed("note", "hi"))), 400, "bad-request"},
      {"a request of another record type",
       post(ann, "contacts/request",
            request_of(signed_::sign("profile", good, ann.device))),
       400, "bad-record"},
      {"a request beside an unknown member",
       post(ann, "contacts/request",
            object({{"request", signed_::to_value(request_record(ann, bob.id, bobs))},
                    {"x", 1}})),
       400, "bad-request"},
      {"accepting without a request", post(bob, "contacts/accept", object({{"id", ann.id}})), 409,
       "not-pending"},
      {"cancelling someone else's request", post(ann, "contacts/cancel", object({{"id", cid.id}})),
       409, "not-pending"},
      {"declining with the digest of another request",
       post(ann, "contacts/decline", decline_body(ann, cid.id, signed_::Digest{})), 409,
       "not-pending"},
      {"removing a stranger", post(ann, "contacts/remove", object({{"id", bob.id}})), 404,
       "no-contact"},
      {"unblocking someone not blocked", post(ann, "contacts/unblock", object({{"id", cid.id}})),
       409, "not-blocked"},
      {"blocking oneself", post(ann, "contacts/block", object({{"id", ann.id}})), 400,
       "bad-request"},
      {"blocking what isn't an identity ID", post(ann, "contacts/block", object({{"id", "bob"}})),
       400, "bad-request"},
      {"an invite of no uses", post(ann, "invites/create", object({{"public", false}, {"uses", 0}})),
       400, "bad-request"},
      {"an invite without public", post(ann, "invites/create", json::JsonValue::object()), 400,
       "bad-request"},
      {"a card for another account", [&] { publish(ann, card(bob, 1)); }, 403, "wrong-account"},
      {"a card signed by a key not on the account",
       [&] { publish(ann, card(ann.id, stranger, 1)); }, 403, "not-a-device"},
      {"a card with a plain http link",
       post(ann, "profile",
            object({{"profile", signed_::to_value(signed_::sign(
                                    "profile",
                                    object({{"id", ann.id},
                                            {"v", 1},
                                            {"ts", now},
                                            {"links", json::Array{"http://example.org"}}}),
                                    ann.device))}})),
       400, "bad-request"},
      {"a card with a name of 65 characters",
       post(ann, "profile",
            object({{"profile", signed_::to_value(signed_::sign(
                                    "profile",
                                    object({{"id", ann.id},
                                            {"v", 1},
                                            {"ts", now},
                                            {"name", std::string(65, 'a')}}),
                                    ann.device))}})),
       400, "bad-request"},
      {"a card without a version",
       post(ann, "profile",
            object({{"profile", signed_::to_value(signed_::sign(
                                    "profile", object({{"id", ann.id}, {"ts", now}}),
                                    ann.device))}})),
       400, "bad-request"},
      {"a presence state with a capital",
       post(ann, "presence", object({{"state", "Away"}})), 400, "bad-request"},
      {"a status of 129 characters",
       post(ann, "presence", object({{"state", "busy"}, {"status", std::string(129, 's')}})), 400,
       "bad-request"},
      {"a profile of what isn't an identity ID",
       [&] { ann.api.request("GET", "profile/bob?home="); }, 400, "bad-request"},
      {"a profile at a server nobody knows",
       [&] { ann.api.request("GET", "profile/qd:aaaaaaaaaaaaaaaaaaaaaaaa?home=hs9.test"); }, 404,
       "unknown-server"},
      {"the contact list without a session",
       [&] {
         api::ApiClient anonymous(server.url(), "");
         anonymous.request("GET", "contacts");
       },
       401, "no-session"},
  };
  // The returned dump is the database after the setup above, which the refusals have to leave as
  // it is.
  const std::string before =
      expect_refused_unchanged(cases, dir / "contacts.db", [] { platform::set_clock_offset(0); });
  // The same pair and code that the refused requests used now succeed, so none of them spent the
  // code or left something in the way.
  EXPECT_NO_THROW(ask(ann, bob, bobs));
  // Shows that the dump does change when a request is taken; without this, the comparison above
  // could pass on a dump that misses contacts.
  EXPECT_NE(db_dump(dir / "contacts.db"), before);
}

}  // namespace
}  // namespace corvane::test
