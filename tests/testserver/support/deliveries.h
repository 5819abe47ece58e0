// Hub deliveries as Corvane builds them, for groups whose MLS state a test only pretends to
// have: the hub never reads MLS messages, so any bytes do, but every epoch key is real and
// every commit carries a properly signed commit request.
//
// Used from the test's thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "crypto/secret.h"
#include "tests/testserver/support/test_account.h"

namespace corvane::test {

// One group as its members would track it: its ID, epoch and the hub key of each epoch.
struct TestGroup {
  TestGroup();

  Bytes id;
  std::uint64_t epoch = 0;
  std::vector<crypto::Secret> keys;  // keys[e] signs the commit that ends epoch e

  // The public key of epoch `e`.
  Bytes key(std::uint64_t e) const;
  // The body of groups/create for this group at its epoch.
  json::JsonValue create_body(std::string_view kind = "group") const;
};

struct Welcome {
  std::vector<std::string> to;
  Bytes data;
};

// An application message ("app") or proposal for the group's current epoch.
json::JsonValue message_delivery(const TestGroup& group, std::vector<std::string> to,
                                 std::string_view data, std::string_view mls = "app");

// A commit of the group's current epoch, signed with that epoch's key and naming a new key
// for the next (made and kept in `group.keys` if there isn't one yet). `group.epoch` is left
// as it is: call `advance` once the hub took it.
json::JsonValue commit_delivery(TestGroup& group, std::vector<std::string> to,
                                std::string_view data,
                                std::optional<Welcome> welcome = std::nullopt);
void advance(TestGroup& group);

// POST send with one delivery; answers the first result's status ("sent" or "rejected").
std::string send_one(TestAccount& from, const json::JsonValue& delivery);

}  // namespace corvane::test
