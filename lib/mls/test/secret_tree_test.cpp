#include "mls/secret_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace mls {
namespace {

constexpr std::uint16_t suites[] = {suite_x25519, suite_xwing};

Bytes bytes(const Secret& s) { return Bytes(s.view().begin(), s.view().end()); }

Secret root_secret() {
  Bytes b(32);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0xa0 + i);
  return Secret(b);
}

bool contains(std::span<const std::uint8_t> haystack, std::span<const std::uint8_t> needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// The keys a sender's ratchet hands out for generations 0..n-1, in order.
std::vector<Bytes> sent_keys(const CipherSuite& suite, LeafIndex leaf, RatchetType type,
                             std::uint32_t n) {
  SecretTree sender(suite, root_secret(), 4);
  std::vector<Bytes> keys;
  for (std::uint32_t g = 0; g < n; ++g) {
    const auto next = sender.next(leaf, type);
    EXPECT_EQ(next.generation, g);
    keys.push_back(bytes(next.keys.key));
  }
  return keys;
}

// A receiver takes generations in any order within the window and gets the sender's keys, and
// a state stored and restored midway carries on the same.
TEST(SecretTree, OutOfOrderReceiveMatchesSender) {
  const std::vector<std::uint32_t> order = {5, 2, 0, 7, 1, 6, 3, 4};
  for (const auto id : suites) {
    SCOPED_TRACE("suite " + std::to_string(id));
    const auto& suite = CipherSuite::get(id);
    const LeafIndex leaf{2};
    const auto want = sent_keys(suite, leaf, RatchetType::application, 8);
    SecretTree receiver(suite, root_secret(), 4);
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i == order.size() / 2) receiver = SecretTree::decode(suite, receiver.encode().view());
      const auto g = order[i];
      EXPECT_EQ(bytes(receiver.get(leaf, RatchetType::application, g).key), want[g])
          << "generation " << g;
      receiver.erase(leaf, RatchetType::application, g);
    }
  }
}

// What a receiver may ask for, step by step: each step asks for a generation (after which the
// key is erased) and says whether it is refused.
TEST(SecretTree, RefusesUsedDroppedAndFarGenerations) {
  constexpr auto ahead = SecretTree::max_generations_ahead;
  struct Step {
    std::uint32_t generation;
    bool refused;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"replay of a used generation", {{3, false}, {3, true}}},
      {"replay of a skipped generation once used", {{3, false}, {1, false}, {1, true}}},
      {"furthest allowed jump", {{ahead, false}, {ahead + 1 + ahead, false}}},
      {"one past the furthest jump", {{ahead + 1, true}, {0, false}}},
      {"far jump after moving on", {{10, false}, {11 + ahead + 1, true}}},
      {"oldest skipped key dropped past the limit", {{ahead, false}, {0, true}, {1, false}}},
  };
  const auto& suite = CipherSuite::get(suite_x25519);
  for (const auto& c : cases) {
    SecretTree tree(suite, root_secret(), 2);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto [g, refused] = c.steps[i];
      bool threw = false;
      try {
        tree.get(LeafIndex{1}, RatchetType::handshake, g);
        tree.erase(LeafIndex{1}, RatchetType::handshake, g);
      } catch (const std::runtime_error&) {
        threw = true;
      }
      EXPECT_EQ(threw, refused) << c.name << ", step " << i << " (generation " << g << ")";
    }
  }
}

// A configured receiver: at most 6 generations past the next one expected, at most 2 behind
// the newest one received.
TEST(SecretTree, ConfiguredWindow) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, bool>> steps;  // generation, refused
  };
  const Case cases[] = {
      {"furthest jump", {{3, false}, {10, false}}},
      {"one past it", {{3, false}, {11, true}}},
      {"2 behind the newest", {{5, false}, {3, false}, {4, false}}},
      {"3 behind the newest", {{5, false}, {2, true}}},
      {"the window follows the newest", {{2, false}, {5, false}, {1, true}, {3, false}}},
  };
  const auto& suite = CipherSuite::get(suite_x25519);
  for (const auto& c : cases) {
    SecretTree tree(suite, root_secret(), 2);
    tree.configure({2, 6});
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto [g, refused] = c.steps[i];
      bool threw = false;
      try {
        tree.get(LeafIndex{1}, RatchetType::application, g);
        tree.erase(LeafIndex{1}, RatchetType::application, g);
      } catch (const std::runtime_error&) {
        threw = true;
      }
      EXPECT_EQ(threw, refused) << c.name << ", step " << i << " (generation " << g << ")";
    }
  }
}

// Section 9.2: once a leaf's ratchets exist, the secrets above it on its path are gone, and a
// used key is gone from the state.
TEST(SecretTree, DeletesConsumedSecrets) {
  const auto& suite = CipherSuite::get(suite_x25519);
  SecretTree tree(suite, root_secret(), 8);
  const Secret root = root_secret();
  EXPECT_TRUE(contains(tree.encode().view(), root.view()));
  const auto key = bytes(tree.get(LeafIndex{5}, RatchetType::application, 2).key);
  EXPECT_FALSE(contains(tree.encode().view(), root.view()));
  EXPECT_TRUE(contains(tree.encode().view(), key));
  tree.erase(LeafIndex{5}, RatchetType::application, 2);
  EXPECT_FALSE(contains(tree.encode().view(), key));
}

TEST(SecretTree, RefusesBadArguments) {
  const auto& suite = CipherSuite::get(suite_x25519);
  EXPECT_THROW(SecretTree(suite, root_secret(), 3), std::invalid_argument);
  EXPECT_THROW(SecretTree(suite, root_secret(), 0), std::invalid_argument);
  EXPECT_THROW(SecretTree(suite, Secret(Bytes(16)), 4), std::invalid_argument);
  SecretTree tree(suite, root_secret(), 4);
  EXPECT_THROW(tree.next(LeafIndex{4}, RatchetType::handshake), std::invalid_argument);
}

TEST(SecretTree, DecodeRefusesMalformedState) {
  const auto& suite = CipherSuite::get(suite_x25519);
  SecretTree tree(suite, root_secret(), 4);
  tree.get(LeafIndex{1}, RatchetType::handshake, 3);
  const Secret state = tree.encode();
  const Bytes good = bytes(state);
  ASSERT_NO_THROW(SecretTree::decode(suite, good));

  struct Case {
    const char* name;
    Bytes state;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes other_suite = good;
  other_suite[1] = 0x4f;
  Bytes leaf_count = good;
  leaf_count[5] = 8;  // leaves 4 -> 8: the stored secrets no longer cover every leaf
  Bytes odd_count = good;
  odd_count[5] = 3;
  const Case cases[] = {
      {"truncated", Bytes(good.begin(), good.end() - 1)},
      {"trailing byte", trailing},
      {"another suite", other_suite},
      {"leaves not covered", leaf_count},
      {"leaf count not a power of two", odd_count},
  };
  for (const auto& c : cases)
    EXPECT_THROW(SecretTree::decode(suite, c.state), DecodeError) << c.name;
  EXPECT_THROW(SecretTree::decode(CipherSuite::get(suite_xwing), good), DecodeError);
}

}  // namespace
}  // namespace mls
