/*
 * Runs an account's move from its old home hs1.test to a new one, hs2.test, against a pair of stub
 * homeservers that keep the requests they get. Each case builds a pair, bends an answer or two,
 * makes a client on the pair's folder and starts the move. The asserts then compare what has to
 * agree afterwards: the client in memory, the profile on disk, the account's chain and the
 * requests received. Answers must be set before the move starts, because it asks for them as it
 * goes. The notice to the new home and the filter for wrapped keys are also tested on their own.
 */
#include "core/client/moving/move.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/account.h"
#include "core/client/store/store.h"
#include "crypto/random.h"
#include "tests/core/client/moving/two_homes.h"
#include "tests/support/error_of.h"
#include "tests/support/offline_client.h"

namespace corvane::client::moving {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;
using test::error_of;
using test::TwoHomes;

// The pending move the saved profile holds, if it can be read at all.
std::optional<PendingMove> saved_move(const fs::path& folder) {
  // A move refused early may have saved no profile at all, so a missing file counts as no pending
  // move instead of a failed load.
  if (!fs::exists(folder / "state.json")) return std::nullopt;
  return store::load_profile(folder).pending_move;
}

// The last chain entry's body of a register request.
JsonValue last_entry_body(const JsonValue& request) {
  // It takes two parses: the outer one reads the signed record, the inner one the JSON text held
  // in it. The chain must have at least one entry, since back() on an empty array is undefined.
  const auto& chain = json::get_array(request, "chain");
  return json::parse(std::string_view(signed_::parse(chain.back()).b));
}

// Compared as canonical text: a parsed byte string is text until it is read as bytes.
std::string text_of(const JsonValue& value) { return json::to_text(value); }

// Every refusal before the move is recorded leaves the account as it was: nothing appended,
// no record of a move in memory or in the profile.
TEST(MoveAccount, RefusalsBeforeTheRecordLeaveNoTrace) {
  // An invite of nullopt means that none was typed, which is a different input from a typed blank;
  // both must fall back to the code the document offers, and fail when it offers none.
  struct Case {
    std::string name;
    std::function<void(TwoHomes&)> setup;
    std::optional<std::string> invite;
    std::string error;  // the whole message, or its start when it ends with ": "
  };
  // The last two cases type no invite and keep the stock document. The code it offers, "door" in
  // the completed move below, takes them past the invite check to the step they are about.
  const std::vector<Case> cases = {
      {"a document that can't be read", [](TwoHomes& h) { h.document_down = true; }, "x",
       "fetching the new server's document: "},
      {"a document without handles",
       [](TwoHomes& h) { h.set_document(R"("name":"hs2.test","invite":"door")"); }, "x",
       "that server doesn't give out handles: "},
      {"a handle domain that isn't a host name",
       [](TwoHomes& h) {
         // The slash can't be part of a host name, so the value is refused and quoted back in the
         // message.
         h.set_document(R"("name":"hs2.test","handles":"hs2.test/x","invite":"door")");
       },
       "x", "\"hs2.test/x\" isn't a server name"},
      {"no invite typed and none offered",
       [](TwoHomes& h) { h.set_document(R"("name":"hs2.test","handles":"hs2.test")"); },
       std::nullopt, "hs2.test needs a registration invite code"},
      {"a blank invite typed and none offered",
       [](TwoHomes& h) { h.set_document(R"("name":"hs2.test","handles":"hs2.test")"); }, " \t ",
       "hs2.test needs a registration invite code"},
      {"a handle the new server already resolves",
       [](TwoHomes& h) {
         // A lookup that answers with another identity means the handle is taken. A lookup that
         // gets no answer is treated differently: a case further down shows the move going on.
         h.resolve = test::json_answer(200, R"({"id":"qd:someoneelse","home":"hs2.test"})");
       },
       std::nullopt, "@ann.hs2.test is taken on hs2.test"},
      {"a check registration the new server refuses",
       [](TwoHomes& h) { h.check_answer = test::refusal(403, "bad-invite"); }, std::nullopt,
       "hs2.test won't take the move, so nothing has changed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own pair of servers, so counts start at zero and one case's bent answers
    // don't reach the next.
    TwoHomes homes;
    c.setup(homes);
    Client client = homes.make_client(homes.dir.path());
    // The thrown message comes back as text, and an empty string means that nothing was thrown.
    const std::string error =
        error_of([&] { move_account(client, homes.new_home.url(), "ann", c.invite); });
    // A message expected by its start must also go on after it: one that stops at "document: "
    // with no cause has the same size as the expected text and fails.
    if (c.error.ends_with(": "))
      EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << error;
    else
      EXPECT_EQ(error, c.error);
    // Memory and disk are checked apart, because a record left in just one of them would still be
    // a trace of the move.
    EXPECT_FALSE(client.pending_move);
    EXPECT_FALSE(saved_move(homes.dir.path()));
    EXPECT_EQ(homes.appends, 0);
    // The one entry is the genesis the chain starts from; an appended move would make it two.
    EXPECT_EQ(homes.chain.chain.size(), 1u);
    EXPECT_EQ(client.server, "hs1.test");
  }
}

// The document served at the other address names hs1.test, so it is the name inside the document
// that decides, not the address typed.
TEST(MoveAccount, MovingToTheCurrentHomeFailsRightAfterTheDocument) {
  TwoHomes homes;
  homes.set_document(R"("name":"hs1.test","handles":"hs1.test","invite":"door")");
  Client client = homes.make_client(homes.dir.path());
  EXPECT_EQ(error_of([&] { move_account(client, homes.new_home.url(), "ann", "x"); }),
            "you're already on hs1.test");
  // The whole list is compared, so a handle lookup or a check registration sent before the refusal
  // would fail here.
  EXPECT_EQ(TwoHomes::asked(homes.new_home),
            std::vector<std::string>{"GET /.well-known/quendary/server"});
  // The old home isn't asked even for the chain: the refusal comes before the move needs it.
  EXPECT_TRUE(homes.old_home.requests().empty());
}

// The handle is the typed name trimmed and lowered, a dot and the server's handle domain; the
// invite is the typed one trimmed, else the one the document offers. Each case stops at the
// check registration, which the test reads.
TEST(MoveAccount, TheHandleAndTheInviteOfTheCheck) {
  // The fields typed and invite go in as a user would type them; handle and code are what the
  // check registration must then carry.
  struct Case {
    std::string name;
    std::string typed;
    std::optional<std::string> invite;
    std::string document;
    bool resolve_breaks;
    std::string handle, code;
  };
  // In the first case "  AnN\t" is trimmed to "AnN" and lowered to "ann", and the handle domain
  // h2.example makes it "ann.h2.example". The server's name, hs2.test, goes into the set-home
  // operation but has no part in the handle.
  const std::vector<Case> cases = {
      {"blanks and capitals", "  AnN\t", "code", R"("name":"hs2.test","handles":"h2.example")",
       false, "ann.h2.example", "code"},
      {"a typed invite trimmed wins over the offered one", "ann", "  mine ",
       R"("name":"hs2.test","handles":"hs2.test","invite":"door")", false, "ann.hs2.test", "mine"},
      {"no typed invite", "ann", std::nullopt,
       R"("name":"hs2.test","handles":"hs2.test","invite":"door")", false, "ann.hs2.test", "door"},
      {"a blank typed invite", "ann", "   ",
       R"("name":"hs2.test","handles":"hs2.test","invite":"door")", false, "ann.hs2.test", "door"},
      {"a handle lookup that gets no answer doesn't stop the move", "ann", std::nullopt,
       R"("name":"hs2.test","handles":"hs2.test","invite":"door")", true, "ann.hs2.test", "door"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoHomes homes;
    homes.set_document(c.document);
    if (c.resolve_breaks) homes.resolve = test::StubResponse{200, "", {}, std::string()};
    // The refusal ends each move at the check, after the stub has kept the request, so the request
    // can be read without a completed move.
    homes.check_answer = test::refusal(403, "stop-here");
    Client client = homes.make_client(homes.dir.path());
    // The refusal is planned and its message isn't looked at; error_of is needed to catch it, or
    // the exception would end the test.
    error_of([&] { move_account(client, homes.new_home.url(), c.typed, c.invite); });
    ASSERT_EQ(homes.checks.size(), 1u);
    const JsonValue& check = homes.checks[0];
    EXPECT_EQ(json::get_text(check, "invite"), c.code);
    // The check carries the chain with the proposed move already at its end, so the new home can
    // judge the entry before the old one is asked to append it.
    const JsonValue entry = last_entry_body(check);
    JsonValue home = JsonValue::object();
    home.set("op", "set-home");
    home.set("home", "hs2.test");
    JsonValue handle = JsonValue::object();
    handle.set("op", "set-handle");
    handle.set("handle", c.handle);
    // Compared as text, so the order counts: set-home comes first, then set-handle.
    EXPECT_EQ(text_of(json::get_array(entry, "ops")), text_of(json::Array{home, handle}));
    const auto asked = TwoHomes::asked(homes.new_home);
    // The list also holds the document request, so the lookup is searched for. It must be there
    // even in the case where it gets no answer.
    EXPECT_NE(std::find(asked.begin(), asked.end(), "GET resolve/" + c.handle), asked.end());
  }
}

// The move record names the contacts the account has or asked for, and the groups of chats it
// hasn't left, in map order; its head is the digest of the chain's last entry.
TEST(MoveAccount, TheNoticeCarriesHeldContactsAndGroups) {
  TwoHomes homes;
  Client client = homes.make_client(homes.dir.path());
  // One peer for each state: the contact and the one this account asked come through, while the
  // incoming request and the blocked peer must not be told to the new home.
  const std::vector<std::pair<std::string, PeerState>> peers = {
      {"qd:aaaaaaaaaaaaaaaaaaaaaaaa", PeerState::contact},
      {"qd:bbbbbbbbbbbbbbbbbbbbbbbb", PeerState::pending_in},
      {"qd:cccccccccccccccccccccccc", PeerState::pending_out},
      {"qd:dddddddddddddddddddddddd", PeerState::blocked},
  };
  for (const auto& [id, state] : peers) client.peers[id] = Peer{"x.hs1.test", std::nullopt, state};
  // Each group is one byte value repeated 32 times. The ones belong to the chat that was left, so
  // they must be missing from the notice.
  const Bytes g1(32, 1), g2(32, 2), g3(32, 3);
  client.chats["a-group"].group = g2;
  client.chats["b-left"].group = g1;
  client.chats["b-left"].left = true;
  // Indexing makes a chat with no group set; it must add nothing to the list of groups, not even
  // an empty value.
  client.chats["c-direct"];
  client.chats["d-group"].group = g3;
  // A chat on its way out still counts until it has been left, so this group is expected in the
  // notice.
  client.chats["d-group"].leaving = true;

  // The last argument makes this a check. When it is false, as further down, the member is left
  // out instead of being written as false.
  const JsonValue request = move_notice(client, homes.chain.chain, "hs2.test", "door", true);
  EXPECT_EQ(json::get_text(request, "invite"), "door");
  EXPECT_EQ(*json::get(request, "check"), JsonValue(true));
  EXPECT_EQ(json::get_array(request, "chain").size(), homes.chain.chain.size());
  const signed_::SignedRecord move = signed_::parse(*json::get(request, "move"));
  // The notice is signed with the key of dev1, a device on the account's chain, and under the kind
  // "move".
  signed_::verify(move, "move", test::pub(homes.chain.dev1));
  const JsonValue body = json::parse(std::string_view(move.b));
  EXPECT_EQ(json::get_text(body, "id"), client.id);
  EXPECT_EQ(json::get_text(body, "server"), "hs2.test");
  const auto head = signed_::digest(homes.chain.chain.back());
  EXPECT_EQ(json::get_bytes(body, "head"), Bytes(head.begin(), head.end()));
  EXPECT_EQ(text_of(json::get_array(body, "contacts")),
            text_of(json::Array{"qd:aaaaaaaaaaaaaaaaaaaaaaaa", "qd:cccccccccccccccccccccccc"}));
  EXPECT_EQ(text_of(json::get_array(body, "groups")),
            text_of(json::Array{JsonValue::bytes(g2), JsonValue::bytes(g3)}));

  // With an empty chain there is no last entry to digest, so the head is 32 zero bytes and the
  // call doesn't fail.
  const JsonValue real = move_notice(client, {}, "hs2.test", "door", false);
  EXPECT_EQ(json::get(real, "check"), nullptr);
  const JsonValue empty = json::parse(std::string_view(signed_::parse(*json::get(real, "move")).b));
  EXPECT_EQ(json::get_bytes(empty, "head"), Bytes(32, 0));
}

// The via picks the path: "passphrase" wraps with passphrase settings, and other values wrap with
// a zeroed commit. Both secrets are random, so two calls never suit a comparison; a test has to
// keep the value it made.
account::WrappedAccountKey wrap(std::string_view via, const std::string& id) {
  const auto key = crypto::random_secret(16);
  const auto wrapping = crypto::random_secret(16);
  if (via == "passphrase")
    return account::wrap_key_with_passphrase(id, via, wrapping.view(), key.view(),
                                             account::new_passphrase_settings());
  account::Commit commit{};
  return account::wrap_key_with_commit(id, via, commit, wrapping.view(), key.view());
}

// Only what reads as a wrapped account key of a known kind goes on to the new home, written
// afresh, and no more than 16 of them.
TEST(CarriedKeys, OnlyWrappedAccountKeysOfKnownKindsGoOn) {
  const std::string id = test::fresh_identity_id();
  const JsonValue recovery = account::wrapped_key_json(wrap("recovery", id));
  const JsonValue next = account::wrapped_key_json(wrap("recovery-next", id));
  const JsonValue passphrase = account::wrapped_key_json(wrap("passphrase", id));
  // Each spoiled value is a sound one with a single member changed, so whatever carried_keys does
  // with it comes down to that member.
  JsonValue extra = recovery;
  extra.set("note", "planted");
  JsonValue other_via = recovery;
  other_via.set("via", "elsewhere");
  JsonValue long_ct = recovery;
  long_ct.set("ct", JsonValue::bytes(Bytes(45, 7)));
  JsonValue bare_passphrase = recovery;
  // Just the kind is changed, so the settings a passphrase key needs are absent.
  bare_passphrase.set("via", "passphrase");
  JsonValue bad_salt = passphrase;
  // This works because the passphrase kind carries its settings; get returns a null pointer for a
  // missing member, so the same line on the recovery key would crash.
  json::get(bad_salt, "argon2")->set("salt", JsonValue::bytes(Bytes(3, 1)));

  struct Case {
    std::string name;
    std::string answer;
    json::Array kept;
  };
  const auto items = [](const json::Array& a) {
    JsonValue v = JsonValue::object();
    v.set("items", a);
    return text_of(v);
  };
  // The parentheses make twenty copies of one key, where braces would make a list of two values.
  // Sixteen are expected back, so equal keys are counted one by one and not merged.
  json::Array many(20, next);
  const std::vector<Case> cases = {
      {"no items member", R"({"keys":[]})", {}},
      {"items not an array", R"({"items":{}})", {}},
      {"the three kinds", items({recovery, next, passphrase}), {recovery, next, passphrase}},
      {"unknown members are dropped", items({extra}), {recovery}},
      {"skipped: not an object, unknown via, wrong size, passphrase without settings, bad salt",
       items({JsonValue("text"), other_via, long_ct, bare_passphrase, bad_salt, passphrase}),
       {passphrase}},
      {"at most 16", items(many), json::Array(16, next)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is parsed from text, so byte strings reach the function in the form a server's
    // answer gives them.
    EXPECT_EQ(text_of(carried_keys(json::parse(c.answer))), text_of(c.kept));
  }
}

// A completed move: the client is on the new home under the new handle, the old home's chain
// ends in the move entry, the wrapped keys that are sound were offered to the new home, every
// chat has the note, and the saved profile holds all of it.
TEST(MoveAccount, ACompletedMoveSwitchesTheClient) {
  TwoHomes homes;
  Client client = homes.make_client(homes.dir.path());
  client.chats["a-chat"];
  // A chat that was left gets the note too: the loop at the end covers this one as well.
  client.chats["b-left"].left = true;
  const JsonValue good = account::wrapped_key_json(wrap("recovery", client.id));
  JsonValue bad = good;
  bad.set("via", "planted");
  // The sound key stands between two bad items, so the filter has to skip the first and still go
  // on to the second.
  homes.keys = test::json_answer(
      200, text_of(JsonValue(json::Object{{"items", json::Array{bad, good, "junk"}}})));

  // The two trailing slashes must be taken off: the server address is compared with the plain one
  // below.
  move_account(client, homes.new_home.url() + "//", "ann", std::nullopt);

  EXPECT_EQ(client.server, "hs2.test");
  EXPECT_EQ(client.handle, "ann.hs2.test");
  EXPECT_EQ(client.api.server(), homes.new_home.url());
  // The token changes together with the server, since the old home's token belongs to the old
  // home.
  EXPECT_EQ(client.api.token(), "new-token");
  EXPECT_FALSE(client.pending_move);
  EXPECT_EQ(homes.chain.state().home, "hs2.test");
  EXPECT_EQ(homes.chain.state().handle, "ann.hs2.test");
  // The check and the real registration are kept in separate lists, so one entry here means the
  // real one was sent once. The assert also guards the indexing that follows.
  ASSERT_EQ(homes.registrations.size(), 1u);
  EXPECT_EQ(json::get(homes.registrations[0], "check"), nullptr);
  EXPECT_EQ(json::get_text(homes.registrations[0], "invite"), "door");
  EXPECT_EQ(text_of(homes.offered_keys), text_of(json::Array{good}));
  EXPECT_EQ(homes.new_key_uploads, 1);
  for (const auto& [key, chat] : client.chats) {
    SCOPED_TRACE(key);
    // This has to stop the test, as back() on an empty list is undefined.
    ASSERT_FALSE(chat.messages.empty());
    EXPECT_TRUE(chat.messages.back().system);
    EXPECT_EQ(chat.messages.back().body, "You moved to hs2.test.");
  }
  // Loaded afresh from disk, this is the client that the next start would see.
  const Client saved = store::load_profile(homes.dir.path());
  EXPECT_EQ(saved.server, "hs2.test");
  EXPECT_EQ(saved.api.server(), homes.new_home.url());
  EXPECT_FALSE(saved.pending_move);
}

// An append whose answer is lost: the old home's chain tells whether it took the entry.
TEST(MoveAccount, AFailedAppendEndsAsTheOldHomesChainSays) {
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "taken" : "not taken");
    TwoHomes homes;
    homes.append = taken ? TwoHomes::Append::take_then_fail : TwoHomes::Append::refuse;
    Client client = homes.make_client(homes.dir.path());
    client.chats["a-chat"];
    const std::string error =
        error_of([&] { move_account(client, homes.new_home.url(), "ann", std::nullopt); });
    // In both outcomes the record of the move is gone from memory and disk, so no later start
    // tries to finish it.
    EXPECT_FALSE(client.pending_move);
    EXPECT_FALSE(saved_move(homes.dir.path()));
    if (taken) {
      // An empty error means that the failed append counted as a success: the chain showed the
      // entry, and the move went on to register.
      EXPECT_EQ(error, "");
      EXPECT_EQ(client.server, "hs2.test");
      EXPECT_EQ(homes.registrations.size(), 1u);
    } else {
      EXPECT_TRUE(error.starts_with("the move didn't happen: ")) << error;
      EXPECT_EQ(client.server, "hs1.test");
      EXPECT_EQ(client.api.server(), homes.old_home.url());
      EXPECT_TRUE(homes.registrations.empty());
      // The chat was made above, so this lookup adds nothing. It has no note, because the move
      // never happened.
      EXPECT_TRUE(client.chats["a-chat"].messages.empty());
    }
  }
}

}  // namespace
}  // namespace corvane::client::moving
