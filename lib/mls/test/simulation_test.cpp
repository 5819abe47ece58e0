// Twenty devices under 0x004F join, leave and are removed in a seeded random order, through
// commits by value and by reference and through Welcomes (a removed device may come back with
// a new key package). After every step every member is at the same epoch with the same epoch
// authenticator and reads a message from every other member.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include "group_fixture.h"

namespace mls {
namespace {

using namespace mls::testing;

constexpr std::size_t devices = 20;
constexpr int steps = 60;

template <class T>
T pick(std::mt19937_64& order, const std::vector<T>& from) {
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(order)];
}

TEST(Simulation, TwentyDevicesStayInStep) {
  for (const std::uint64_t seed : {1u, 2u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    World w(seed);
    std::mt19937_64 order(seed);
    for (std::size_t i = 0; i < devices; ++i) w.add_device();
    w.create(0);
    std::size_t joins = 0, leaves = 0, removals = 0, largest = 0;
    std::set<std::size_t> joined{0};

    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const auto members = w.members();
      std::vector<std::size_t> outside;
      for (std::size_t i = 0; i < devices; ++i)
        if (std::find(members.begin(), members.end(), i) == members.end()) outside.push_back(i);
      const std::size_t committer = pick(order, members);

      // Joins are as likely as leaves and removals together, so the group grows towards all
      // twenty devices and then churns.
      const int kind = members.size() < 4 ? 0 : std::uniform_int_distribution<int>(0, 3)(order);
      if ((kind <= 1 && !outside.empty()) || members.size() < 2) {
        // One to three devices join in one commit.
        std::vector<std::size_t> added;
        const auto count = std::uniform_int_distribution<std::size_t>(1, 3)(order);
        while (added.size() < count && added.size() < outside.size()) {
          const auto d = pick(order, outside);
          if (std::find(added.begin(), added.end(), d) == added.end()) added.push_back(d);
        }
        w.commit(committer, {}, added);
        joins += added.size();
        joined.insert(added.begin(), added.end());
      } else if (kind == 2) {
        // A device leaves: its proposal reaches every member, another one commits it.
        const std::size_t leaver = pick(order, members);
        const MLSMessage proposal = w.group(leaver).propose_remove(
            w.group(leaver).own_leaf(), w.device(leaver).signature_key, w.random());
        for (auto m : members)
          if (m != leaver) w.group(m).process(proposal);
        std::vector<std::size_t> others;
        for (auto m : members)
          if (m != leaver) others.push_back(m);
        const CommitView view = w.commit(pick(order, others), {});
        ASSERT_EQ(view.removes.size(), 1u);
        EXPECT_FALSE(w.member(leaver));
        ++leaves;
      } else {
        // A member removes another one by value.
        std::vector<std::size_t> others;
        for (auto m : members)
          if (m != committer) others.push_back(m);
        const std::size_t removed = pick(order, others);
        CommitOptions options;
        options.removes = {w.group(removed).own_leaf()};
        w.commit(committer, options);
        EXPECT_FALSE(w.member(removed));
        ++removals;
      }
      w.expect_in_sync();
      if (::testing::Test::HasFatalFailure()) return;
      largest = std::max(largest, w.members().size());
    }
    EXPECT_EQ(joined.size(), devices);
    EXPECT_GE(largest, 15u);
    EXPECT_GT(joins, devices);
    EXPECT_GT(leaves, 0u);
    EXPECT_GT(removals, 0u);
  }
}

}  // namespace
}  // namespace mls
