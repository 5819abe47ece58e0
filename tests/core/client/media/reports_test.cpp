/*
 * Exercises report() against a stubbed HTTP server: what it refuses before sending, the exact JSON
 * it posts, and how a server's refusal comes back. The fixture gives one client a direct chat, a
 * group chat and a log of signed records, and a chat line and its log record belong together when
 * they carry the same message ID. The tests pick messages by ID, then compare either the start of
 * the error text or the whole posted body. The stub keeps its requests for the length of a test,
 * so table cases that run in a loop share that list.
 */
#include "core/client/media/reports.h"

#include <gtest/gtest.h>

#include <functional>

#include "crypto/ed25519.h"
#include "tests/support/error_of.h"
#include "tests/support/http_stub.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client::media {
namespace {

using json::JsonValue;

using test::error_of;

// Sixteen equal bytes, so a small number can stand for a message ID: cid(1) is the raw form in
// signed records, cid_text(1) the base64url form in chat lines.
Bytes cid(std::uint8_t n) { return Bytes(16, n); }
std::string cid_text(std::uint8_t n) { return json::base64url(cid(n)); }

// The body that is signed for a log record. The "id" inside "c" is the message ID, while the outer
// "id" names the sender, so a test can vary the two independently.
JsonValue app_body(const std::string& sender, std::uint8_t n, std::string_view kind) {
  JsonValue c = JsonValue::object();
  c.set("body", "text " + std::to_string(n));
  c.set("id", JsonValue::bytes(cid(n)));
  c.set("t", kind);
  c.set("ts", 1);
  JsonValue body = JsonValue::object();
  body.set("c", std::move(c));
  body.set("id", sender);
  body.set("ts", 1);
  return body;
}

// The chat line that matches app_body with the same n: same ID, same text, same time. Changing one
// helper without the other breaks the link between chat and log.
Message received(std::uint8_t n, const std::string& from) {
  Message m;
  m.id = cid_text(n);
  m.from = from;
  m.body = "text " + std::to_string(n);
  m.ts = 1;
  return m;
}

class Reports : public ::testing::Test {
 protected:
  // The members declared at the end of the class are already initialised when this body runs, so
  // it can use the identities, chat keys and signed records.
  Reports() {
    stub.set_handler([](const test::StubRequest&) {
      return test::StubResponse{200, "{}", {}, std::nullopt};
    });
    // Bob and Dave are known as peers, Carol only through her chain, so the handle cases cover
    // both sources. Dave gets no chat, which the "contact without a chat" case depends on.
    client.peers[bob] = Peer{"bob.hs1.test", std::nullopt, PeerState::contact};
    client.peers[dave] = Peer{"dave.hs1.test", std::nullopt, PeerState::contact};
    client.chain_handles[carol] = "carol.hs1.test";

    Chat direct;
    direct.peer = bob;
    Message delivered = received(1, bob);
    // Message 1 is the only one with both a delivery ID and a blob; message 2 has neither, so
    // quoting the two together shows both shapes of evidence.
    delivered.delivery = json::base64url(Bytes(16, 0xd1));
    delivered.blob = Bytes(32, 0xb1);
    direct.messages = {delivered, received(2, bob)};
    Message mine = received(3, client.id);
    mine.out = true;
    direct.messages.push_back(mine);
    Message event_line = received(4, bob);  // a line the chat wrote about something Bob did
    event_line.system = true;
    direct.messages.push_back(event_line);
    direct.messages.push_back(received(5, bob));  // never logged on this device
    direct.messages.push_back(received(6, bob));  // only a copy carol signed is logged
    Message bad_delivery = received(7, bob);
    // '*' is outside the base64url alphabet. Message 7 does have an original signed with Bob's key
    // in the log, so the delivery ID is what makes the report fail.
    bad_delivery.delivery = "not*base64";
    direct.messages.push_back(bad_delivery);
    client.chats[direct_key] = direct;

    Chat crew;
    crew.kind = ChatKind::group;
    // These bytes must stay the same as those in group_key, so that the chat and its key name one
    // group.
    crew.group = Bytes(32, 0x47);
    crew.name = "Crew";
    crew.messages = {received(8, bob), received(9, carol)};
    client.chats[group_key] = crew;

    // Newest last. Bob's originals, and lines that look like them but prove nothing about Bob.
    auto& log = client.log[direct_key];
    log.push_back(signed_::to_text(original1));
    log.push_back(signed_::to_text(original2));
    log.push_back(
        signed_::to_text(signed_::sign("app-message", app_body(bob, 7, "text"), bob_key)));
    // Bob's own signature and the right message ID, but a reaction. It is newer than original1, so
    // a search from the newest line that ignored "t" would quote this instead.
    log.push_back(
        signed_::to_text(signed_::sign("app-message", app_body(bob, 1, "react"), bob_key)));
    log.push_back(
        signed_::to_text(signed_::sign("app-message", app_body(carol, 1, "text"), carol_key)));
    signed_::SignedRecord forged =
        signed_::sign("app-message", app_body(carol, 1, "text"), carol_key);
    // The signature was made over Carol's body, so it doesn't fit the replaced one. A search that
    // compared just the ID and sender in the body would stop here, before it reached original1.
    forged.b = json::to_text(app_body(bob, 1, "text"));  // Bob's name on Carol's signature
    log.push_back(signed_::to_text(forged));
    log.push_back(
        signed_::to_text(signed_::sign("app-message", app_body(carol, 6, "text"), carol_key)));
    // The newest line doesn't parse, so a search has to pass over it and go on to the older
    // records instead of failing.
    log.push_back("{not json");
    client.log[group_key].push_back(signed_::to_text(crew8));
    client.log[group_key].push_back(signed_::to_text(crew9));
  }

  // Builds one expected evidence item. A missing delivery ID leaves its key out, but "blob" is
  // written even when the message has none, as empty bytes.
  JsonValue evidence(const signed_::SignedRecord& r, std::optional<Bytes> delivery, Bytes blob) {
    JsonValue item = JsonValue::object();
    item.set("blob", JsonValue::bytes(blob));
    if (delivery) item.set("delivery", JsonValue::bytes(*delivery));
    item.set("msg", signed_::to_value(r));
    return item;
  }
  // Builds the expected request. Without items there is no "evidence" key, and "forward" appears
  // only when true; the tests compare whole texts, so a "forward": false in the request would
  // count as a difference.
  std::string body(const std::string& reported, const std::string& reason,
                   std::optional<json::Array> items, bool forward) {
    JsonValue report = JsonValue::object();
    if (items) report.set("evidence", std::move(*items));
    report.set("reason", reason);
    report.set("reported", reported);
    report.set("reporter", client.id);
    JsonValue b = JsonValue::object();
    if (forward) b.set("forward", true);
    b.set("report", std::move(report));
    return json::to_text(b);
  }

  test::HttpStub stub;
  test::TempDir dir;
  // Order matters among these members: the client is built from the stub's address and the
  // directory, and the keys and identities must exist before the chat keys and records made from
  // them. Destruction runs in reverse, so the client goes before its directory and server.
  Client client = test::offline_client(dir.path(), "me.hs1.test", stub.url());
  std::string bob = test::fresh_identity_id(), carol = test::fresh_identity_id(),
              dave = test::fresh_identity_id();
  crypto::Secret bob_key = crypto::ed25519::generate(), carol_key = crypto::ed25519::generate();
  ChatKey direct_key = "d:" + bob;
  ChatKey group_key = "g:" + json::base64url(Bytes(32, 0x47));
  signed_::SignedRecord original1 = signed_::sign("app-message", app_body(bob, 1, "text"), bob_key);
  signed_::SignedRecord original2 = signed_::sign("app-message", app_body(bob, 2, "file"), bob_key);
  signed_::SignedRecord crew8 = signed_::sign("app-message", app_body(bob, 8, "text"), bob_key);
  signed_::SignedRecord crew9 = signed_::sign("app-message", app_body(carol, 9, "text"), carol_key);
};

TEST_F(Reports, ChecksRunBeforeAnythingIsSent) {
  const std::string no_original =
      "this device doesn't have the signed original of that message, so it can't be proven";
  struct Case {
    std::string name, chat;
    std::vector<std::string> ids;
    std::optional<std::string> who;
    std::string reason, error;
  };
  // The white-space reason ends in U+2003, so trimming has to know more than ASCII blanks. Handles
  // keep their letter case, which is why BOB.hs1.test isn't found although bob.hs1.test is a
  // contact, and an error shows a single @ even if two were typed.
  const Case cases[] = {
      {"a chat nobody has", "zed.hs1.test", {}, bob, "spam", "no contact"},
      {"a reason of white space, before the chat is looked up",
       "dave.hs1.test",
       {},
       bob,
       " \t\xE2\x80\x83",
       "say what's wrong, for the admin"},
      {"a contact without a chat", "dave.hs1.test", {}, bob, "spam", "no such chat"},
      {"a handle nobody has",
       direct_key,
       {},
       "@@zed.hs1.test",
       "spam",
       "no one called @zed.hs1.test here"},
      {"a handle in other letters",
       direct_key,
       {},
       "BOB.hs1.test",
       "spam",
       "no one called @BOB.hs1.test here"},
      {"a message the chat doesn't have",
       direct_key,
       {cid_text(42)},
       std::nullopt,
       "spam",
       "no such message"},
      {"an own message",
       direct_key,
       {cid_text(3)},
       std::nullopt,
       "spam",
       "you can only report messages other people sent"},
      {"a line the chat wrote itself",
       direct_key,
       {cid_text(4)},
       std::nullopt,
       "spam",
       "you can only report messages other people sent"},
      {"messages of two people",
       group_key,
       {cid_text(8), cid_text(9)},
       std::nullopt,
       "spam",
       "a report is about one person: pick messages from only one"},
      {"someone named and another's message",
       group_key,
       {cid_text(9)},
       bob,
       "spam",
       "a report is about one person: pick messages from only one"},
      {"a message never logged here", direct_key, {cid_text(5)}, std::nullopt, "spam", no_original},
      {"a message whose only logged copy someone else signed",
       direct_key,
       {cid_text(6)},
       std::nullopt,
       "spam",
       no_original},
      {"a delivery ID that isn't base64url",
       direct_key,
       {cid_text(7)},
       std::nullopt,
       "spam",
       "bad base64url: "},
      {"nobody at all", direct_key, {}, std::nullopt, "spam", "who are you reporting?"},
      {"oneself", direct_key, {}, client.id, "spam", "that's you"},
  };
  for (const auto& c : cases) {
    const std::string error =
        error_of([&] { report(client, c.chat, c.ids, c.who, c.reason, false); });
    // Comparing by prefix lets a case leave out a changing tail, as "bad base64url: " does. A
    // report that went through would give an empty string and fail here.
    EXPECT_TRUE(!error.empty() && error.starts_with(c.error)) << c.name << ": " << error;
  }
  EXPECT_TRUE(stub.requests().empty()) << "a refused report reached the server";
}

TEST_F(Reports, TheReportQuotesTheSendersSignedOriginals) {
  struct Case {
    std::string name, chat;
    std::vector<std::string> ids;
    std::optional<std::string> who;
    std::string reason;
    bool forward;
    std::string body;
  };
  // Outer blanks are trimmed from names and reasons while inner ones stay: "\n spam about boats
  // \xE2\x80\x83" is sent as "spam about boats". Where nobody is named, the reported person is the
  // sender of the picked messages, here Bob.
  const Case cases[] = {
      {"an account named by its ID, no messages",
       direct_key,
       {},
       "  " + carol,
       "rude",
       false,
       body(carol, "rude", std::nullopt, false)},
      {"a contact's handle with leading @s",
       direct_key,
       {},
       "@@bob.hs1.test",
       "rude",
       true,
       body(bob, "rude", std::nullopt, true)},
      {"a handle of a known chain",
       direct_key,
       {},
       "carol.hs1.test",
       "rude",
       false,
       body(carol, "rude", std::nullopt, false)},
      {"messages in the order given, each with its own original",
       direct_key,
       {cid_text(2), cid_text(1)},
       std::nullopt,
       "\n spam about boats \xE2\x80\x83",
       false,
       body(bob, "spam about boats",
            json::Array{evidence(original2, std::nullopt, {}),
                        evidence(original1, Bytes(16, 0xd1), Bytes(32, 0xb1))},
            false)},
      {"a group member named and quoted",
       group_key,
       {cid_text(8)},
       "bob.hs1.test",
       "spam",
       true,
       body(bob, "spam", json::Array{evidence(crew8, std::nullopt, {})}, true)},
  };
  for (const auto& c : cases) {
    // Requests from earlier cases are still in the list, so each case has to add exactly one to
    // the count taken here.
    const std::size_t before = stub.requests().size();
    const std::string error =
        error_of([&] { report(client, c.chat, c.ids, c.who, c.reason, c.forward); });
    EXPECT_EQ(error, "") << c.name;
    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    EXPECT_EQ(requests.back().method, "POST") << c.name;
    EXPECT_EQ(requests.back().target, "/client/v1/report") << c.name;
    // Parsing the body and writing it again puts both sides through the same writer, so spacing
    // alone can't cause a mismatch.
    EXPECT_EQ(json::to_text(json::parse(requests.back().body)), c.body) << c.name;
  }
}

TEST_F(Reports, TheServersRefusalIsTheResult) {
  // Message 1 passes every local check, so the error can only come from this queued answer, which
  // takes the place of the handler's 200.
  stub.queue({403, R"({"error":"wrong-account","msg":"not yours"})", {}, std::nullopt});
  const std::string error =
      error_of([&] { report(client, direct_key, {cid_text(1)}, std::nullopt, "spam", false); });
  EXPECT_NE(error.find("wrong-account"), std::string::npos) << error;
}

}  // namespace
}  // namespace corvane::client::media
