/*
 * Checks which member successor_of picks to follow a group's admin. The choice depends on the
 * since map and on the set of other members, and is empty when that set is.
 */
#include "core/client/groups/leave.h"

#include <gtest/gtest.h>

namespace corvane::client::groups {
namespace {

TEST(Successor, TheLowestSinceWinsThenTheSmallerIdAndAMemberWithoutSinceRanksLast) {
  struct Case {
    const char* name;
    std::map<std::string, std::uint64_t> since;
    std::set<std::string> others;
    std::optional<std::string> successor;
  };
  // In the second case qd:a has the lowest since, 0, but isn't among the others, so qd:c with 2
  // beats qd:b with 5.
  const std::vector<Case> cases = {
      {"nobody else", {{"qd:a", 0}}, {}, std::nullopt},
      {"lowest since over the smaller ID", {{"qd:a", 0}, {"qd:b", 5}, {"qd:c", 2}},
       {"qd:b", "qd:c"}, "qd:c"},
      {"a tie goes to the smaller ID", {{"qd:c", 3}, {"qd:d", 3}}, {"qd:d", "qd:c"}, "qd:c"},
      {"without a since entry, after every epoch", {{"qd:c", 900}}, {"qd:b", "qd:c"}, "qd:c"},
      {"nobody has one: the smaller ID", {}, {"qd:c", "qd:b"}, "qd:b"},
  };
  for (const Case& c : cases) {
    mls::GroupExtension extension;
    extension.kind = "group";
    extension.admins = {"qd:a"};
    extension.since = c.since;
    EXPECT_EQ(successor_of(extension, c.others), c.successor) << c.name;
  }
}

}  // namespace
}  // namespace corvane::client::groups
