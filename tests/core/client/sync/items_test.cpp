// The inbox dispatcher on items that need no server: every notice kind it handles, the
// failures that become notes, and what it passes over without a word.
#include <gtest/gtest.h>

#include "core/client/inbox.h"
#include "core/client/sync/items.h"
#include "core/identity/identity.h"
#include "core/identity/recovery.h"
#include "crypto/random.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client {
namespace {

using json::JsonValue;

JsonValue parse(std::string_view text) { return json::parse(text); }

// A record signed by a key nobody knows, whose body is `body`.
JsonValue signed_value(std::string_view type, const JsonValue& body) {
  // The key is new on each call, so the signature fits the record but belongs to no account in the
  // test.
  return signed_::to_value(signed_::sign(type, body, crypto::Secret(crypto::random_bytes(32))));
}

// Turns an event into one line so that whole results compare as lists of strings. Kinds without a
// branch here still yield a line, so an unexpected event fails a comparison instead of going
// unseen.
std::string describe(const ClientEvent& e) {
  if (const auto* n = std::get_if<event::Note>(&e)) return "note: " + n->text;
  if (const auto* a = std::get_if<event::AccountAlert>(&e))
    return "alert " + a->level + ": " + a->text;
  return "another event";
}

// Each test starts with a fresh offline client that has no chain of its own until own_chain runs.
// `chain` is the test's working copy: entry_after builds on it, while the handler reads the one in
// client.chains. Tests may therefore swap `chain` for a while without changing what the client
// knows.
class Dispatch : public ::testing::Test {
 protected:
  // Runs one item through the dispatcher and returns what it reported. A failing item comes back
  // as a "skipped an item" note in this list, and an empty list means that the item passed
  // silently.
  std::vector<std::string> dispatch(const JsonValue& item) {
    std::vector<std::string> out;
    for (const auto& e : sync::handle_items(client, json::Array{item})) out.push_back(describe(e));
    return out;
  }
  // An inbox item holding `notice`.
  static JsonValue notice(JsonValue body) {
    JsonValue item = JsonValue::object();
    item.set("cursor", "7");
    item.set("notice", std::move(body));
    return item;
  }

  // Gives this account a chain of its own, stored here: the genesis by this device, committed
  // to the recovery code's first key, and `entries` more entries by this device.
  void own_chain(std::size_t entries) {
    chain = {identity::genesis_entry(client.device, "Desk", "hs1.test", "me.hs1.test",
                                     identity::recovery_commitment(recovery, 1), 1000)};
    // The id is derived from the genesis text, so this call gives the client a new id. Anything
    // that names client.id, including the store below, has to come after it.
    client.id = identity::id_of(signed_::to_text(chain[0]));
    // Each new entry follows all those before it. With `entries` at 2 the chain is the genesis, an
    // entry adding key {0} and one adding key {1}.
    for (std::size_t i = 0; i < entries; ++i)
      chain.push_back(
          entry_after(chain.size(), client.device,
                      {identity::op::add_device(identity::DeviceKey{std::uint8_t(i)}, "Old")}));
    client.chains[client.id] = chain;
  }
  // An entry that follows the first `at` entries of the own chain, signed by `signer`.
  signed_::SignedRecord entry_after(std::size_t at, const crypto::Secret& signer, json::Array ops) {
    // `at` counts entries and must not exceed chain.size(). On a chain of three, 3 gives the next
    // entry, while 1 gives a rival to chain[1], that is, a fork right after the genesis.
    const identity::Chain prefix(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(at));
    const identity::ChainState state = identity::validate_steps(prefix);
    identity::ChainEntry entry;
    entry.seq = state.seq + 1;
    entry.ts = state.ts + 10;
    entry.ops = std::move(ops);
    // The id ties the entry to its account and `prev` to the exact entry before it. Only the
    // prefix is validated here, not the new entry or its signer, so tests can also build entries
    // that the chain must refuse.
    entry.id = state.id;
    entry.prev = state.digest;
    return identity::sign_entry(entry, signer);
  }
  // The level is outside the signed entry, so one entry can be wrapped as an alarm or as a notice.
  static JsonValue alert(std::string level, const signed_::SignedRecord& entry) {
    JsonValue n = JsonValue::object();
    n.set("t", "chain-alert");
    n.set("level", std::move(level));
    n.set("entry", signed_::to_value(entry));
    return n;
  }

  // Declared before `client`, which is given its path, so it outlives the client.
  test::TempDir dir;
  Client client = test::offline_client(dir.path(), "me.hs1.test");
  std::string ann = test::fresh_identity_id();
  std::string bob = test::fresh_identity_id();
  crypto::Secret recovery = crypto::Secret(crypto::random_bytes(32));
  identity::Chain chain;
};

TEST_F(Dispatch, EachNoticeKindBecomesItsEventOrNote) {
  // The failed-delivery texts take their handles from these peers.
  client.peers[ann] = Peer{"ann.hs1.test", std::nullopt, PeerState::contact};
  client.peers[bob] = Peer{"bob.hs2.test", std::nullopt, PeerState::contact};
  own_chain(1);
  // Follows the genesis and the single added device, so key {0} is there to be removed. Its two
  // operations come out as one sentence in the alert.
  const signed_::SignedRecord entry =
      entry_after(2, client.device,
                  {identity::op::add_device(identity::DeviceKey{9}, "Laptop"),
                   identity::op::remove_device(identity::DeviceKey{0})});
  // `extra` is the text of further JSON members. The kind is set after parsing, so an empty
  // `extra` still gives a valid notice.
  auto failed = [&](std::string extra) {
    JsonValue n = parse("{" + extra + "}");
    n.set("t", "delivery-failed");
    return n;
  };
  // The 4 between the ids isn't text; the expected alerts leave it out and still name both
  // contacts.
  const std::string to_both = "\"to\":[\"" + ann + "\",4,\"" + bob + "\"]";
  // In the failed deliveries, "expired" and "wrong-home" each add an explanation, while an unknown
  // reason such as "lost" gives the plain sentence. When `to` is absent, empty or not a list, the
  // text says "a contact" instead of naming handles.
  struct Case {
    std::string name;
    JsonValue notice;
    std::vector<std::string> events;
  } cases[] = {
      {"a chain alert",
       alert("alarm", entry),
       {"alert alarm: A new device was added (Laptop), and a device was removed. Not you? Use "
        "your recovery code within 72 hours to undo it."}},
      {"a chain notice",
       alert("notice", entry),
       {"alert notice: A new device was added (Laptop), and a device was removed. Not you? "
        "Remove it under Your devices."}},
      {"a failed delivery to two",
       failed(to_both),
       {"alert notice: A message to @ann.hs1.test, @bob.hs2.test couldn't be delivered."}},
      {"an expired delivery",
       failed(to_both + ",\"reason\":\"expired\""),
       {"alert notice: A message to @ann.hs1.test, @bob.hs2.test couldn't be delivered: their "
        "server was unreachable for 72 hours."}},
      {"a delivery to a stale home",
       failed("\"to\":[],\"reason\":\"wrong-home\""),
       {"alert notice: A message to a contact couldn't be delivered: their server has an "
        "out-of-date copy of your account. If you moved servers recently, re-sign the move "
        "with your recovery code."}},
      {"a failed delivery to nobody named",
       failed(""),
       {"alert notice: A message to a contact couldn't be delivered."}},
      {"another reason",
       failed("\"to\":\"x\",\"reason\":\"lost\""),
       {"alert notice: A message to a contact couldn't be delivered."}},
      {"an unknown kind", parse(R"({"t":"hello"})"), {"note: notice hello"}},
      {"a known kind in other letters",
       parse(R"({"t":"Chain-Update","id":"x"})"),
       {"note: notice Chain-Update"}},
      {"no kind",
       parse(R"({"level":"alarm"})"),
       {"note: skipped an item: missing text field \"t\""}},
      {"an alert without its entry",
       parse(R"({"t":"chain-alert","level":"alarm"})"),
       {"note: skipped an item: entry"}},
      {"a request without its record",
       parse(R"({"t":"contact-request","chain":[]})"),
       {"note: skipped an item: request"}},
      {"a decline without its record",
       parse(R"({"t":"contact-declined"})"),
       {"note: skipped an item: decline"}},
  };
  // One client serves all the cases in turn. The same entry is reported as an alarm and then again
  // as a notice, so reporting it once doesn't silence it.
  for (const auto& c : cases) EXPECT_EQ(dispatch(notice(c.notice)), c.events) << c.name;
  EXPECT_TRUE(client.chats.empty());
}

// The server writes the alert, so what it says about the account counts only when its entry
// is one the own chain allows, signed by one of the account's devices or its recovery key;
// anything else would let a server push the user into a recovery that signs out every other
// device.
TEST_F(Dispatch, AChainAlertCountsOnlyForAnEntryTheOwnChainAllows) {
  // Three entries in all, the genesis included: entry_after(3) gives the next one, and
  // entry_after(1) forks off before both added devices.
  own_chain(2);
  const crypto::Secret stranger(crypto::random_bytes(32));
  const json::Array laptop = {identity::op::add_device(identity::DeviceKey{9}, "Laptop")};
  // The genesis commits to the code's first key, so a recovery is signed with key 1 and commits
  // the account to key 2.
  const json::Array recovered = {
      identity::op::set_recovery(identity::recovery_commitment(recovery, 2))};
  const std::string used_code =
      "alert alarm: Your recovery code was used to sign in on a new device. Your other devices "
      "were signed out. Not you? Recover your account now with your 12 words.";
  const std::string added =
      "alert alarm: A new device was added (Laptop). Not you? Use your recovery code within 72 "
      "hours to undo it.";
  // Begins as a valid next entry, so the altered link is the only thing wrong with it.
  signed_::SignedRecord unlinked = entry_after(3, client.device, laptop);
  {
    JsonValue body = json::parse(unlinked.b);
    body.set("prev", JsonValue::bytes(Bytes(32, 7)));
    // Signed again because the body changed; with the old signature the entry could be refused for
    // that alone, and the case would say nothing about the link.
    unlinked = signed_::sign("chain-entry", body, client.device);
  }
  signed_::SignedRecord no_seq;
  {
    JsonValue body = json::parse(entry_after(3, client.device, laptop).b);
    // Takes out the whole member rather than setting it to null or zero, so the entry names no
    // place at all. It too is signed again by this device.
    std::erase_if(*body.as_object(), [](const auto& member) { return member.first == "seq"; });
    no_seq = signed_::sign("chain-entry", body, client.device);
  }
  // entry_after builds on `chain`, so another account's genesis takes its place for one call. The
  // handle is the same, but the genesis is signed by the stranger and so has another id. Without
  // putting `mine` back, the entries below would be built on the wrong chain.
  const identity::Chain mine = chain;
  chain = {identity::genesis_entry(stranger, "Desk", "hs1.test", "me.hs1.test",
                                   identity::recovery_commitment(recovery, 1), 1000)};
  const signed_::SignedRecord of_another_account = entry_after(1, stranger, laptop);
  chain = mine;

  // An empty list means the alert is dropped silently, without even a note. The two stranger cases
  // reuse operations that do raise an alert when an allowed key signs them, so the signer alone
  // makes the difference. Of the entries already stored, the last, chain[2], is still reported,
  // while the older chain[1] isn't.
  struct Case {
    std::string name;
    signed_::SignedRecord entry;
    std::vector<std::string> events;
  } cases[] = {
      {"the next entry, by this device", entry_after(3, client.device, laptop), {added}},
      {"a fork signed by the recovery key",
       entry_after(1, identity::recovery_signing_key(recovery, 1), recovered),
       {used_code}},
      {"the newest entry known here",
       chain[2],
       {"alert alarm: A new device was added (Old). Not you? Use your recovery code within 72 "
        "hours to undo it."}},
      {"an older entry played again", chain[1], {}},
      {"recovery ops signed by a key the chain doesn't hold",
       entry_after(1, stranger, recovered),
       {}},
      {"the next entry signed by a key the chain doesn't hold",
       entry_after(3, stranger, laptop),
       {}},
      {"an entry that doesn't link to the chain", unlinked, {}},
      {"an entry of another account's chain", of_another_account, {}},
      {"an entry without its place in the chain", no_seq, {}},
      {"the genesis", chain[0], {}},
      // Past the copy here; the chain can't be read again (the server is unreachable).
      {"an entry beyond the chain known here",
       [&] {
         // The client holds three entries. `far` is built on four, so it would be the fifth and
         // the fourth is unknown to the client. This device signs it, so the gap is what keeps it
         // from counting. `chain` is put back before returning because the loop below compares the
         // stored chain with it.
         identity::Chain longer = chain;
         longer.push_back(entry_after(3, client.device, laptop));
         const identity::Chain keep = chain;
         chain = longer;
         auto far = entry_after(4, client.device, recovered);
         chain = keep;
         return far;
       }(),
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dispatch(notice(alert("alarm", c.entry))), c.events) << c.name;
    // Even an alert that counts only informs the user: its entry isn't added to the stored chain.
    // Each case therefore meets the same three entries, whatever ran before it.
    EXPECT_EQ(client.chains.at(client.id), chain) << c.name << ": the stored chain stays";
  }
}

// Both records go from Ann to Bob, and this client is neither. Their signing keys are unknown and
// the request's chain is empty, yet the error names the address, so the recipient is checked
// before those can fail.
TEST_F(Dispatch, RecordsAddressedToSomeoneElseAreRefused) {
  JsonValue request = JsonValue::object();
  request.set("t", "contact-request");
  request.set("request", signed_value("contact-request",
                                      parse("{\"from\":\"" + ann + "\",\"to\":\"" + bob + "\"}")));
  request.set("chain", json::Array{});
  JsonValue decline = JsonValue::object();
  decline.set("t", "contact-declined");
  decline.set("decline", signed_value("contact-decline",
                                      parse("{\"from\":\"" + ann + "\",\"to\":\"" + bob + "\"}")));
  EXPECT_EQ(
      dispatch(notice(request)),
      std::vector<std::string>{"note: skipped an item: contact request addressed to someone else"});
  EXPECT_EQ(dispatch(notice(decline)),
            std::vector<std::string>{"note: skipped an item: a decline addressed to someone else"});
  EXPECT_TRUE(client.peers.empty());
}

TEST_F(Dispatch, AChainUpdateQueuesTheAccountForADeviceSyncAtOnce) {
  // Set to something other than 0 so that the last check passes only if the handler resets it.
  client.device_sync_at = 1234;
  JsonValue n = JsonValue::object();
  n.set("t", "chain-update");
  // Ann isn't among the peers here; the update queues her account all the same.
  n.set("id", ann);
  EXPECT_TRUE(dispatch(notice(n)).empty());
  EXPECT_TRUE(client.device_sync.contains(ann));
  EXPECT_EQ(client.device_sync_at, 0u);
}

// A copy of the chain fetched afresh in the very second the change was made may predate it; the
// next device check after the notice (a commit adding the new device) must fetch again.
TEST_F(Dispatch, AChainUpdateMakesTheNextDeviceCheckFetchAfresh) {
  client.device_cache[ann] = 4'000'000'000;
  // Bob starts with the same value as Ann, so his surviving entry shows that the update drops only
  // the account it names and doesn't empty the cache.
  client.device_cache[bob] = 4'000'000'000;
  JsonValue n = JsonValue::object();
  n.set("t", "chain-update");
  n.set("id", ann);
  EXPECT_TRUE(dispatch(notice(n)).empty());
  EXPECT_FALSE(client.device_cache.contains(ann));
  EXPECT_TRUE(client.device_cache.contains(bob));
}

TEST_F(Dispatch, ItemsThatAreNothingOrNotForThisDevicePassWithoutATrace) {
  // Builds an item with a delivery and no notice. For a link bundle the sender decides: from this
  // account it passes silently while no link waits, from Ann it leaves a note.
  auto delivery = [&](std::string from, std::string kind) {
    JsonValue d = JsonValue::object();
    d.set("from", from);
    d.set("kind", kind);
    d.set("data", JsonValue::bytes(Bytes{1, 2, 3}));
    JsonValue item = JsonValue::object();
    item.set("delivery", d);
    return item;
  };
  // This delivery has its data and a group id, but the client has no chat for that group. It
  // passes silently, whereas the delivery that lacks its data is reported as skipped.
  JsonValue unknown_group = JsonValue::object();
  {
    JsonValue body = parse(R"({"kind":"mls","mls":"commit","epoch":3})");
    body.set("from", ann);
    body.set("data", JsonValue::bytes(Bytes{1}));
    body.set("group", JsonValue::bytes(Bytes(32, 9)));
    unknown_group.set("delivery", body);
  }
  // Two of the cases do expect a note: a link bundle sent by another account and a delivery with a
  // missing field. The rest must yield no event at all.
  struct Case {
    std::string name;
    JsonValue item;
    std::vector<std::string> events;
  } cases[] = {
      {"not an object", parse("[1]"), {}},
      {"an empty object", parse("{}"), {}},
      {"neither notice nor delivery", parse(R"({"cursor":"1","other":{}})"), {}},
      {"a link bundle while no link waits", delivery(client.id, "link"), {}},
      {"a link bundle from someone else",
       delivery(ann, "link"),
       {"note: skipped an item: a link bundle from another account"}},
      {"a delivery without data",
       parse(R"({"delivery":{"from":"x","kind":"mls"}})"),
       {"note: skipped an item: missing byte field \"data\""}},
      {"a commit for a group without a chat", unknown_group, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch(c.item), c.events) << c.name;
}

}  // namespace
}  // namespace corvane::client
