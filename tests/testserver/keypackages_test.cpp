// Key-package upload and claims of corvane-testserver, through the core's ApiClient.

#include <gtest/gtest.h>

#include <functional>

#include "tests/testserver/support/running_server.h"
#include "tests/testserver/support/test_account.h"

namespace corvane::test {
namespace {

Bytes package(std::string_view text) { return Bytes(text.begin(), text.end()); }

void upload(TestAccount& a, std::vector<std::string_view> packages, std::string_view last_resort,
            bool replace = false) {
  json::JsonValue list = json::JsonValue::array();
  for (std::string_view p : packages) list.push(json::JsonValue::bytes(package(p)));
  json::JsonValue body = json::JsonValue::object();
  body.set("packages", std::move(list));
  body.set("last-resort", json::JsonValue::bytes(package(last_resort)));
  if (replace) body.set("replace", true);
  a.api.request("POST", "keypackages/upload", body);
}

// What a claim hands out, as (device, package text) in answer order.
std::vector<std::pair<identity::DeviceKey, std::string>> claim(
    TestAccount& by, const std::string& id,
    std::optional<std::vector<identity::DeviceKey>> devices = std::nullopt) {
  json::JsonValue body = json::JsonValue::object();
  body.set("id", id);
  if (devices) {
    json::JsonValue list = json::JsonValue::array();
    for (const auto& d : *devices) list.push(json::JsonValue::bytes(d));
    body.set("devices", std::move(list));
  }
  std::vector<std::pair<identity::DeviceKey, std::string>> got;
  const json::JsonValue answer = by.api.request("POST", "keypackages/claim", body);
  for (const json::JsonValue& p : json::get_array(answer, "packages")) {
    const Bytes device = json::get_bytes(p, "device");
    const Bytes kp = *json::as_bytes(*json::get(p, "kp"));
    identity::DeviceKey key{};
    std::copy(device.begin(), device.end(), key.begin());
    got.emplace_back(key, std::string(kp.begin(), kp.end()));
  }
  return got;
}

std::vector<std::string> packages_only(
    const std::vector<std::pair<identity::DeviceKey, std::string>>& claimed) {
  std::vector<std::string> out;
  for (const auto& [device, kp] : claimed) out.push_back(kp);
  return out;
}

class KeyPackagesTest : public ::testing::Test {
 protected:
  RunningServer server;
};

TEST_F(KeyPackagesTest, ClaimsTakeThePackagesInOrderThenTheLastResortOne) {
  TestAccount ann = register_account(server, "ann");
  TestAccount bob = register_account(server, "bob");
  upload(ann, {"p1", "p2"}, "last");
  using V = std::vector<std::string>;
  EXPECT_EQ(packages_only(claim(bob, ann.id)), V{"p1"});
  EXPECT_EQ(packages_only(claim(bob, ann.id)), V{"p2"});
  EXPECT_EQ(packages_only(claim(bob, ann.id)), V{"last"});
  EXPECT_EQ(packages_only(claim(bob, ann.id)), V{"last"});
}

TEST_F(KeyPackagesTest, ReplacingDropsTheUnclaimedPackages) {
  TestAccount ann = register_account(server, "ann");
  upload(ann, {"p1", "p2"}, "last");
  upload(ann, {"p3"}, "last2", true);
  using V = std::vector<std::string>;
  EXPECT_EQ(packages_only(claim(ann, ann.id)), V{"p3"});
  EXPECT_EQ(packages_only(claim(ann, ann.id)), V{"last2"});
}

TEST_F(KeyPackagesTest, UploadsWithoutReplaceAddToThePackages) {
  TestAccount ann = register_account(server, "ann");
  upload(ann, {"p1"}, "last");
  upload(ann, {"p2"}, "last");
  using V = std::vector<std::string>;
  EXPECT_EQ(packages_only(claim(ann, ann.id)), V{"p1"});
  EXPECT_EQ(packages_only(claim(ann, ann.id)), V{"p2"});
}

// Each device has its own packages; a claim gives one per device in key order, or one per
// listed current device; a device without any package is left out.
TEST_F(KeyPackagesTest, ClaimsGiveOnePackagePerCurrentOrListedDevice) {
  std::vector<TestAccount> ann = register_devices(server, "ann", 3);
  TestAccount bob = register_account(server, "bob");
  upload(ann[0], {"a1", "a2"}, "a-last");
  upload(ann[1], {"b1"}, "b-last");
  // ann[2] uploads nothing.
  std::vector<const TestAccount*> with_packages{&ann[0], &ann[1]};
  std::sort(
      with_packages.begin(), with_packages.end(),
      [](const TestAccount* x, const TestAccount* y) { return x->device_pub < y->device_pub; });

  const auto all = claim(bob, ann[0].id);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, with_packages[0]->device_pub);
  EXPECT_EQ(all[1].first, with_packages[1]->device_pub);

  auto [stranger, stranger_pub] = new_device();
  const auto listed = claim(bob, ann[0].id, std::vector{ann[1].device_pub, stranger_pub});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, ann[1].device_pub);
  EXPECT_EQ(listed[0].second, "b-last");  // b1 went to the first claim

  EXPECT_TRUE(claim(bob, ann[0].id, std::vector{ann[2].device_pub}).empty());
}

TEST_F(KeyPackagesTest, ClaimsForAnUnknownAccountAreRefused) {
  TestAccount bob = register_account(server, "bob");
  try {
    claim(bob, "qd:aaaaaaaaaaaaaaaaaaaaaaaa");
    ADD_FAILURE() << "the claim succeeded";
  } catch (const Error& e) {
    ASSERT_TRUE(e.api_error());
    EXPECT_EQ(e.api_error()->status, 404);
    EXPECT_EQ(e.api_error()->code, "no-account");
  }
}

// A claim on hs1.test for an account of hs2.test is answered by hs2.test.
TEST(KeyPackagesAcrossServers, AClaimForAPeersAccountIsForwarded) {
  const std::uint16_t port1 = RunningServer::free_port();
  RunningServer hs2(
      {"--name", "hs2.test", "--peer", "hs1.test=http://127.0.0.1:" + std::to_string(port1)});
  RunningServer hs1(
      {"--listen", "127.0.0.1:" + std::to_string(port1), "--peer", "hs2.test=" + hs2.url()});
  TestAccount bob = register_account(hs2, "bob");
  TestAccount ann = register_account(hs1, "ann");
  upload(bob, {"bob-1"}, "bob-last");
  using V = std::vector<std::string>;
  EXPECT_EQ(packages_only(claim(ann, bob.id)), V{"bob-1"});
  EXPECT_EQ(packages_only(claim(ann, bob.id)), V{"bob-last"});
}

}  // namespace
}  // namespace corvane::test
