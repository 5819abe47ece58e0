#include "crypto/chacha_rng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "vectors.h"

namespace crypto {
namespace {

using test::from_hex;

std::array<std::uint8_t, 32> seed_with_last(std::uint8_t last) {
  std::array<std::uint8_t, 32> seed{};
  seed[31] = last;
  return seed;
}

Bytes draw(ChaChaRng& rng, std::size_t n) {
  Bytes out(n);
  rng.fill(out);
  return out;
}

// RFC 8439 Appendix A.1, test vectors #1 and #2: key 0, nonce 0, block counters 0 and 1.
TEST(ChaChaRng, Rfc8439ZeroKeyBlocks) {
  ChaChaRng rng(seed_with_last(0));
  EXPECT_EQ(draw(rng, 64),
            from_hex("76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c51"
                     "57488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"));
  EXPECT_EQ(draw(rng, 64),
            from_hex("9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b721769c"
                     "e64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"));
}

// RFC 8439 Appendix A.1, test vector #3: key 00..01, nonce 0, block counter 1 (the second
// block of that seed's stream). Shows the seed is the key, byte for byte.
TEST(ChaChaRng, Rfc8439SeedIsTheKey) {
  ChaChaRng rng(seed_with_last(1));
  draw(rng, 64);
  EXPECT_EQ(draw(rng, 64),
            from_hex("3aeb5224ecf849929b9d828db1ced4dd832025e8018b8160b82284f3c949aa5a8eca00bbb4"
                     "a73bdad192b5c42f73f2fd4e273644c8b36125a64addeb006c13a0"));
}

TEST(ChaChaRng, OutputDoesNotDependOnHowItIsSplit) {
  const auto seed = seed_with_last(9);
  ChaChaRng whole(seed), split(seed);
  const Bytes want = draw(whole, 32);
  Bytes got = draw(split, 10);
  const Bytes rest = draw(split, 22);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, want);

  // Across block boundaries, with an empty fill in between.
  const Bytes want2 = draw(whole, 200);
  Bytes got2;
  for (std::size_t n : {31, 1, 0, 70, 98}) {
    const Bytes part = draw(split, n);
    got2.insert(got2.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got2, want2);
}

TEST(ChaChaRng, FromOsGivesDistinctStreams) {
  ChaChaRng a = ChaChaRng::from_os();
  ChaChaRng b = ChaChaRng::from_os();
  EXPECT_NE(draw(a, 32), draw(b, 32));
}

// Shared between threads, every fill takes a whole piece of the one stream: the pieces drawn
// by two threads are exactly the blocks a single reader sees, in some order.
TEST(ChaChaRng, SharedBetweenThreads) {
  const auto seed = seed_with_last(3);
  constexpr std::size_t per_thread = 2000, block = 64;
  ChaChaRng shared(seed);
  std::vector<Bytes> pieces[2];
  auto worker = [&](int t) {
    for (std::size_t i = 0; i < per_thread; ++i) pieces[t].push_back(draw(shared, block));
  };
  std::thread t0(worker, 0), t1(worker, 1);
  t0.join();
  t1.join();

  ChaChaRng single(seed);
  std::vector<Bytes> want;
  for (std::size_t i = 0; i < 2 * per_thread; ++i) want.push_back(draw(single, block));
  std::vector<Bytes> got = pieces[0];
  got.insert(got.end(), pieces[1].begin(), pieces[1].end());
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(OsRandom, FillsThroughTheInterface) {
  OsRandom os;
  RandomSource& source = os;
  Bytes a(32), b(32);
  source.fill(a);
  source.fill(b);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace crypto
