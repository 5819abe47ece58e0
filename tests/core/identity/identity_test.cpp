#include "core/identity/identity.h"

#include <gtest/gtest.h>

#include <functional>

#include "crypto/ed25519.h"
#include "tests/support/test_chain.h"

namespace corvane::identity {
namespace {

using json::JsonValue;

constexpr std::uint64_t t0 = 1'700'000'000;

using test::commitment;
using test::pub;

// Keys of one account, and helpers to grow its chain one entry at a time.
struct Account : test::TestChain {
  Account() : TestChain("https://home.example", "alice", t0) {}
};

std::string chain_error(const Chain& chain) {
  try {
    validate_chain(chain);
  } catch (const Error& e) {
    return e.message();
  }
  return "(valid)";
}

TEST(IdentityId, IsTheBase32OfTheGenesisDigest) {
  EXPECT_EQ(id_of(std::string_view("")), "qd:4oymiquy7qobjgx36tejs35z");
  EXPECT_EQ(id_of(std::string_view("abc")), "qd:xj4bnp4pahh6uqkbidpf3lrc");
  Account a;
  const ChainState s = a.state();
  EXPECT_EQ(s.id, id_of(signed_::to_text(a.chain[0])));
  ASSERT_EQ(s.id.size(), 27u);
  EXPECT_EQ(s.id.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 3), std::string::npos);
}

TEST(IdentityChain, ReplaysAValidChain) {
  Account a;
  const ChainState g = a.state();
  EXPECT_EQ(g.seq, 0u);
  EXPECT_EQ(g.home, "https://home.example");
  EXPECT_EQ(g.handle, "alice");
  EXPECT_EQ(g.devices, (std::map<DeviceKey, std::string>{{pub(a.dev1), "laptop"}}));
  EXPECT_EQ(g.recovery, commitment(a.recovery1));
  EXPECT_EQ(g.ts, t0);

  a.append(a.dev1, {op::add_device(pub(a.dev2), "phone")}, t0 + 10);
  a.append(a.dev2, {op::set_home("https://new.example"), op::set_handle("alice2")},
           t0 + 10);                                            // same ts
  a.append(a.dev2, {op::remove_device(pub(a.dev1))}, t0 + 20);  // removes the other device
  JsonValue unnamed = JsonValue::object();
  unnamed.set("op", "add-device");
  unnamed.set("key", JsonValue::bytes(std::span<const std::uint8_t>(pub(a.dev1))));
  // The recovery key may replace every device, and must move the commitment on.
  a.append(a.recovery1,
           {unnamed, op::remove_device(pub(a.dev2)), op::set_recovery(commitment(a.recovery2))},
           t0 + 30);
  a.append(a.dev1, {op::add_device(pub(a.dev1), "renamed")}, t0 + 40);

  const auto steps = validate_chain(a.chain);
  ASSERT_EQ(steps.size(), 6u);
  const std::vector<bool> recovery_signed = {false, false, false, false, true, false};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(steps[i].state.seq, i);
    EXPECT_EQ(steps[i].recovery_signed, recovery_signed[i]);
    EXPECT_EQ(steps[i].state.digest, signed_::digest(a.chain[i]));
    EXPECT_EQ(steps[i].state.id, g.id);
  }
  EXPECT_EQ(steps[4].signer, pub(a.recovery1));
  const ChainState& last = steps.back().state;
  EXPECT_EQ(last.home, "https://new.example");
  EXPECT_EQ(last.handle, "alice2");
  EXPECT_EQ(last.devices, (std::map<DeviceKey, std::string>{{pub(a.dev1), "renamed"}}));
  EXPECT_EQ(last.recovery, commitment(a.recovery2));
  EXPECT_EQ(last.recoveries, 1u);
  EXPECT_EQ(validate_steps(a.chain), last);
}

// Each case starts from a one-entry chain and breaks one rule.
TEST(IdentityChain, RefusesEveryBrokenRule) {
  using Make = std::function<Chain(Account&)>;
  auto genesis_with = [](const std::function<void(JsonValue&)>& edit,
                         const crypto::Secret* signer = nullptr) {
    return [edit, signer](Account& a) {
      JsonValue body = json::parse(a.chain[0].b);
      edit(body);
      return Chain{signed_::sign("chain-entry", body, signer ? *signer : a.dev1)};
    };
  };
  auto next = [](auto ops_fn, std::function<void(JsonValue&)> edit = {}, std::uint64_t dt = 1,
                 const crypto::Secret Account::*signer = &Account::dev1) {
    return [=](Account& a) {
      a.append(a.*signer, ops_fn(a), t0 + dt, edit);
      return a.chain;
    };
  };
  auto no_ops = [](Account&) { return json::Array{}; };
  auto add_dev2 = [](Account& a) { return json::Array{op::add_device(pub(a.dev2), "phone")}; };
  auto raw_op = [](std::initializer_list<json::Member> members) {
    return [op = JsonValue(json::Object(members))](Account&) { return json::Array{op}; };
  };

  struct Case {
    const char* name;
    Make make;
    std::string message;
  };
  const Case cases[] = {
      {"empty chain", [](Account&) { return Chain{}; }, "empty chain"},
      {"genesis named by kid",
       [](Account& a) {
         Chain c = a.chain;
         c[0].k.reset();
         c[0].kid = "dev";
         return c;
       },
       "signed: k isn't a public key"},
      {"genesis with a changed body",
       [](Account& a) {
         Chain c = a.chain;
         c[0].b = "{\"seq\":0}";
         return c;
       },
       "signed: bad signature"},
      {"genesis of another type",
       [](Account& a) { return Chain{signed_::sign("app-message", json::parse(a.chain[0].b), a.dev1)}; },
       "signed: type \"app-message\", want \"chain-entry\""},
      {"genesis with id null", genesis_with([](JsonValue& b) { b.set("id", nullptr); }),
       "genesis must have seq 0 and no id or prev"},
      {"genesis with prev", genesis_with([](JsonValue& b) { b.set("prev", "AA"); }),
       "genesis must have seq 0 and no id or prev"},
      {"genesis with seq 1", genesis_with([](JsonValue& b) { b.set("seq", 1); }),
       "genesis must have seq 0 and no id or prev"},
      {"genesis with negative seq", genesis_with([](JsonValue& b) { b.set("seq", -1); }),
       "field \"seq\" isn't a uint"},
      {"genesis committing to zero",
       genesis_with([](JsonValue& b) {
         (*json::get(b, "ops")->as_array())[3] = op::set_recovery(Digest{});
       }),
       "genesis needs set-home, set-handle, and set-recovery"},
      {"genesis with an empty handle",
       genesis_with([](JsonValue& b) {
         JsonValue h = JsonValue::object();
         h.set("op", "set-handle");
         (*json::get(b, "ops")->as_array())[2] = h;
       }),
       "genesis needs set-home, set-handle, and set-recovery"},
      {"genesis signed by a stranger",
       [](Account& a) { return Chain{signed_::sign("chain-entry", json::parse(a.chain[0].b), a.stranger)}; },
       "genesis must be signed by the device it adds"},
      {"genesis without ts",
       genesis_with([](JsonValue& b) {
         json::Object& m = *b.as_object();
         std::erase_if(m, [](const json::Member& x) { return x.first == "ts"; });
       }),
       "missing uint field \"ts\""},
      {"entry with seq 2", next(no_ops, [](JsonValue& b) { b.set("seq", 2); }),
       "entry 1 doesn't continue the chain"},
      {"entry with a 31-byte prev",
       next(no_ops, [](JsonValue& b) { b.set("prev", JsonValue::bytes(Bytes(31, 0))); }),
       "entry 1 doesn't continue the chain"},
      {"entry with another prev",
       next(no_ops, [](JsonValue& b) { b.set("prev", JsonValue::bytes(Bytes(32, 7))); }),
       "entry 1 doesn't continue the chain"},
      {"entry with prev not bytes", next(no_ops, [](JsonValue& b) { b.set("prev", 5); }),
       "missing byte field \"prev\""},
      {"entry of another identity", next(no_ops, [](JsonValue& b) { b.set("id", "qd:other"); }),
       "entry 1 doesn't continue the chain"},
      {"entry without id",
       next(no_ops,
            [](JsonValue& b) {
              std::erase_if(*b.as_object(), [](const json::Member& x) { return x.first == "id"; });
            }),
       "missing text field \"id\""},
      {"ts going backwards", next(no_ops, {}, static_cast<std::uint64_t>(-1)), "ts goes backwards"},
      {"entry signed by a stranger", next(add_dev2, {}, 1, &Account::stranger),
       "entry 1 signed by an unauthorized key"},
      {"unexpected body member", next(no_ops, [](JsonValue& b) { b.set("extra", 1); }),
       "unexpected member \"extra\""},
      {"ops not an array", next(no_ops, [](JsonValue& b) { b.set("ops", 1); }),
       "missing array field \"ops\""},
      {"add-device holding home",
       next(raw_op({{"op", "add-device"}, {"key", JsonValue::bytes(Bytes(32, 1))}, {"home", "x"}})),
       "unexpected member \"home\""},
      {"op without a name", next(raw_op({{"key", "x"}})), "missing text field \"op\""},
      {"unknown op", next(raw_op({{"op", "rename"}})), "unknown op \"rename\""},
      {"short device key", next(raw_op({{"op", "add-device"}, {"key", JsonValue::bytes(Bytes(31, 1))}})),
       "key size"},
      {"device key not bytes", next(raw_op({{"op", "remove-device"}, {"key", 3}})),
       "missing byte field \"key\""},
      {"short commitment", next(raw_op({{"op", "set-recovery"}, {"next", JsonValue::bytes(Bytes(33, 1))}})),
       "commitment size"},
      {"set-home without home", next(raw_op({{"op", "set-home"}})), "missing text field \"home\""},
      {"removing a device that isn't current",
       next([](Account& a) { return json::Array{op::remove_device(pub(a.dev2))}; }),
       "remove-device of a device that isn't current"},
      {"removing the last device",
       next([](Account& a) { return json::Array{op::remove_device(pub(a.dev1))}; }),
       "no devices left"},
      {"a device changing the commitment",
       next([](Account& a) { return json::Array{op::set_recovery(commitment(a.recovery2))}; }),
       "set-recovery must be signed by the recovery key"},
      {"recovery-signed without a new commitment", next(no_ops, {}, 1, &Account::recovery1),
       "a recovery-signed entry must commit to the next recovery key"},
      {"recovery-signed leaving no device",
       next([](Account& a) {
         return json::Array{op::remove_device(pub(a.dev1)), op::set_recovery(commitment(a.recovery2))};
       }, {}, 1, &Account::recovery1),
       "no devices left"},
      {"an old recovery key after a new commitment",
       [](Account& a) {
         a.append(a.recovery1, {op::set_recovery(commitment(a.recovery2))}, t0 + 1);
         a.append(a.recovery1, {op::set_recovery(commitment(a.recovery3))}, t0 + 2);
         return a.chain;
       },
       "entry 2 signed by an unauthorized key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account a;
    EXPECT_EQ(chain_error(c.make(a)), c.message);
  }
}

// Two chains of one account that share a genesis and a first entry, then go apart.
struct Fork {
  Account base;
  Chain stored, fetched;
  Fork() { base.append(base.dev1, {op::add_device(pub(base.dev2), "phone")}, t0 + 100); }
};

std::string merge_error(const Chain& a, const Chain& b) {
  try {
    merge_chain(a, b);
  } catch (const Error& e) {
    return e.message();
  }
  return "(merged)";
}

TEST(IdentityChain, MergeOutcomes) {
  using Kind = ChainMerge::Kind;
  Fork f;
  const Chain two = f.base.chain;
  Account longer = f.base;
  longer.append(longer.dev2, {op::set_handle("al")}, t0 + 200);
  EXPECT_EQ(merge_chain(two, two), (ChainMerge{Kind::current, 0}));
  EXPECT_EQ(merge_chain(longer.chain, two), (ChainMerge{Kind::current, 0}));
  EXPECT_EQ(merge_chain(two, longer.chain), (ChainMerge{Kind::extends, 0}));
  EXPECT_EQ(merge_error(two, Account().chain), "a different identity's chain");

  // A fetched recovery-signed entry may undo stored entries up to 72 hours older than it.
  struct Case {
    const char* name;
    std::uint64_t stored_ts;   // ts of the stored chain's entry 2 (a device entry)
    bool stored_recovery;      // whether that entry is recovery-signed instead
    std::uint64_t fetched_ts;  // ts of the fetched entry 2
    bool fetched_recovery;
    std::string outcome;  // "" for ReplacesFrom(2)
  };
  const std::uint64_t T = t0 + 1'000;
  const Case cases[] = {
      {"recovery within the window", T, false, T + 259'199, true, ""},
      {"recovery exactly at the window", T, false, T + 259'200, true, ""},
      {"recovery past the window", T, false, T + 259'201, true,
       "the chain forks over an entry more than 72 hours older than the fork"},
      {"recovery over recovery", T, true, T + 10, true,
       "the chain forks over a recovery-signed entry: the recovery code may have leaked"},
      {"no recovery key on either side", T, false, T + 10, false,
       "the chain forks at entry 2 without the recovery key: refusing it"},
      {"stored recovery undid a recent entry", T + 10, true, T, false,
       "the chain forks at entry 2 without the recovery key: refusing it"},
      {"stored recovery undid an entry past the window", T + 259'201, true, T, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account stored = f.base, fetched = f.base;
    auto grow = [](Account& a, bool recovery, std::uint64_t ts, const char* handle) {
      if (recovery) {
        a.append(a.recovery1, {op::set_handle(handle), op::set_recovery(commitment(a.recovery2))},
                 ts);
      } else {
        a.append(a.dev1, {op::set_handle(handle)}, ts);
      }
    };
    grow(stored, c.stored_recovery, c.stored_ts, "stored");
    grow(fetched, c.fetched_recovery, c.fetched_ts, "fetched");
    if (c.outcome.empty()) {
      EXPECT_EQ(merge_chain(stored.chain, fetched.chain), (ChainMerge{Kind::replaces_from, 2}));
    } else {
      EXPECT_EQ(merge_error(stored.chain, fetched.chain), c.outcome);
    }
  }

  // An invalid chain on either side is refused before any comparison.
  Chain broken = two;
  broken[1].b = "{}";
  EXPECT_EQ(merge_error(broken, two), "signed: bad signature");
  EXPECT_EQ(merge_error(two, broken), "signed: bad signature");
}

TEST(IdentityChain, ForkPointSkipsRecentHomeChanges) {
  const std::uint64_t now = t0 + 1'000'000;
  const std::uint64_t old = now - 259'200 + 3'600;  // not later than now + 1h - 72h: old
  const std::uint64_t recent = now - 100;
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, const char*>> entries;  // (ts, home) after the genesis
    std::size_t want;
  };
  const Case cases[] = {
      {"only the genesis", {}, 0},
      {"last entry old", {{old, "h1"}, {old, "h2"}}, 2},
      {"recent entries, second-to-last moved home",
       {{old, nullptr}, {recent, "h2"}, {recent, nullptr}},
       1},
      {"recent entries that keep the home",
       {{old, nullptr}, {recent, nullptr}, {recent, nullptr}},
       3},
      {"every entry recent, first one moved home", {{recent, "h2"}, {recent, nullptr}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account a;
    a.chain[0] = genesis_entry(a.dev1, "laptop", "https://home.example", "alice",
                               commitment(a.recovery1), old - 10);
    for (const auto& [ts, home] : c.entries) {
      a.append(a.dev1, home ? json::Array{op::set_home(home)} : json::Array{}, ts);
    }
    EXPECT_EQ(fork_point(validate_chain(a.chain), now), c.want);
  }

  // A recovery-signed last entry stops the walk at once.
  Account a;
  a.append(a.recovery1, {op::set_home("h2"), op::set_recovery(commitment(a.recovery2))}, recent);
  EXPECT_EQ(fork_point(validate_chain(a.chain), now), 1u);
}

TEST(IdentityChain, RemoveDeviceOpsInKeyOrder) {
  DeviceKey a{}, b{};
  a[0] = 2;
  b[0] = 1;
  const json::Array ops = remove_device_ops({a, b});
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(json::get_bytes(ops[0], "key"), Bytes(b.begin(), b.end()));
  EXPECT_EQ(json::get_text(ops[1], "op"), "remove-device");
}

}  // namespace
}  // namespace corvane::identity
