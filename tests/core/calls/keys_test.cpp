#include "core/calls/keys.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "sframe/header.h"
#include "tests/support/error_of.h"

namespace corvane::calls::keys {
namespace {

using namespace std::chrono_literals;
using test::error_of;

// Each epoch's base key is 16 bytes of its own number, so keys of different epochs differ.
crypto::Secret key(std::uint8_t epoch) { return crypto::Secret(Bytes(16, epoch)); }

const Bytes payload = {'o', 'p', 'u', 's'};

sframe::Header header_of(const Bytes& frame) { return sframe::parse_header(frame).header; }

// A sending device with leaf 3 and a receiving one with leaf 7, both in epoch 5, on an
// injected clock.
struct Call {
  Clock::time_point t0 = Clock::time_point{} + 1h;
  CallKeyRing tx = new_ring(3, 5, key(5));
  CallKeyRing rx = new_ring(7, 5, key(5));

  Bytes send() { return encrypt(tx, payload); }
  // Both devices learn the same new epoch at the same moment.
  void next_epoch(std::uint64_t epoch, Clock::time_point at) {
    add_key(tx, 3, epoch, key(static_cast<std::uint8_t>(epoch)), at);
    add_key(rx, 7, epoch, key(static_cast<std::uint8_t>(epoch)), at);
  }
  // "" when the frame decrypts to the payload, else the error.
  std::string receive(const Bytes& frame, Clock::time_point at, std::uint32_t from = 3) {
    return error_of([&] { EXPECT_EQ(decrypt(rx, from, frame, at), payload); });
  }
};

// The base key depends only on the call and the epoch and the KID only on the own leaf, so
// every ring made again for the same call meets the same key: its counter must not start
// where an earlier ring's did. Each starts at random below 2^63 and counts up by one; the
// receiver takes whatever counter comes.
TEST(CallKeyRingCounter, RingsOfOneSenderEpochAndKeyNeverShareCounters) {
  Call call;
  std::set<std::uint64_t> starts;
  for (int ring = 0; ring < 16; ++ring) {
    SCOPED_TRACE(ring);
    CallKeyRing again = new_ring(3, 5, key(5));
    const Bytes first = encrypt(again, payload);
    const sframe::Header h = header_of(first);
    EXPECT_EQ(h.kid, 53u);
    EXPECT_LT(h.ctr, std::uint64_t{1} << 63);
    EXPECT_TRUE(starts.insert(h.ctr).second) << "a start met twice: " << h.ctr;
    for (std::uint64_t i = 1; i <= 3; ++i) {
      const Bytes next = encrypt(again, payload);
      EXPECT_EQ(header_of(next).ctr, h.ctr + i);
      EXPECT_EQ(call.receive(next, call.t0), "");
    }
    EXPECT_EQ(call.receive(first, call.t0), "");
  }

  // A new epoch's context is new too: it doesn't carry on from the old one's counter.
  const std::uint64_t before = header_of(call.send()).ctr;
  call.next_epoch(6, call.t0);
  const std::uint64_t after = header_of(call.send()).ctr;
  EXPECT_NE(after, before + 1);
  EXPECT_EQ(starts.count(after), 0u);
}

TEST(CallKeyRing, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void(Call&)> run;
  };
  const Case cases[] = {
      {"the KID is sender × 16 + slot, for the largest sender too",
       [](Call& c) {
         EXPECT_EQ(header_of(c.send()).kid, 53u);
         CallKeyRing big = new_ring(0xffffffff, 31, key(31));
         CallKeyRing rx = new_ring(7, 31, key(31));
         const Bytes frame = encrypt(big, payload);
         EXPECT_EQ(header_of(frame).kid, 0xffffffffull * 16 + 15);
         EXPECT_EQ(decrypt(rx, 0xffffffff, frame, c.t0), payload);
       }},
      {"epoch 17 takes slot 1 from epoch 1, at once",
       [](Call& c) {
         c.tx = new_ring(3, 1, key(1));
         c.rx = new_ring(7, 1, key(1));
         const Bytes old_frame = c.send();
         ASSERT_EQ(c.receive(old_frame, c.t0), "");
         c.next_epoch(17, c.t0);
         const Bytes frame = c.send();
         EXPECT_EQ(header_of(frame).kid, 49u);
         EXPECT_EQ(c.receive(frame, c.t0), "");
         // The replaced key is gone without a grace time, its cached context with it.
         EXPECT_EQ(c.receive(old_frame, c.t0), "sframe decrypt: authentication failed");
       }},
      {"add_key again with the same epoch changes nothing, whatever sender or key",
       [](Call& c) {
         c.next_epoch(6, c.t0);
         const Bytes before = c.send();
         add_key(c.tx, 4, 6, key(99), c.t0 + 5s);
         add_key(c.rx, 8, 6, key(99), c.t0 + 5s);
         const Bytes after = c.send();
         EXPECT_EQ(header_of(after).kid, 54u);                        // still sender 3
         EXPECT_EQ(header_of(after).ctr, header_of(before).ctr + 1);  // the same context
         EXPECT_EQ(c.receive(after, c.t0 + 5s), "");                  // the same key
         // Nor did the old epoch's expiry move: it still ends at t0 + 10 s.
         CallKeyRing epoch5 = new_ring(3, 5, key(5));
         EXPECT_EQ(c.receive(encrypt(epoch5, payload), c.t0 + 10s), "no key for KID 53");
       }},
      {"the old epoch's key decrypts for 10 s, then goes at the first decryption",
       [](Call& c) {
         const Bytes old1 = c.send(), old2 = c.send();
         c.next_epoch(6, c.t0);
         EXPECT_EQ(c.receive(old1, c.t0 + 9999ms), "");  // its context is cached now
         const Bytes fresh = c.send();
         EXPECT_EQ(c.receive(fresh, c.t0 + 10s), "");  // removes slot 5 and its context
         EXPECT_EQ(c.receive(old2, c.t0 + 10s), "no key for KID 53");
         EXPECT_FALSE(c.rx.base_keys[5].has_value());
         EXPECT_EQ(c.receive(c.send(), c.t0 + 10s), "");
       }},
      {"a frame of another sender is refused even when the key fits",
       [](Call& c) {
         CallKeyRing four = new_ring(4, 5, key(5));
         const Bytes frame = encrypt(four, payload);
         EXPECT_EQ(c.receive(frame, c.t0), "a frame with another sender's KID");
         EXPECT_EQ(c.receive(frame, c.t0, 4), "");
       }},
      {"a KID whose sender only agrees in its low 32 bits is another sender's",
       [](Call& c) {
         const std::uint64_t kid = ((std::uint64_t{1} << 32) + 3) * 16 + 5;
         const Bytes frame = sframe::encrypt(
             sframe::KeyContext::derive(cipher_suite, kid, key(5).view()), 0, {}, payload);
         EXPECT_EQ(c.receive(frame, c.t0), "a frame with another sender's KID");
       }},
      {"a slot that never held a key",
       [](Call& c) {
         CallKeyRing nine = new_ring(3, 9, key(9));
         EXPECT_EQ(c.receive(encrypt(nine, payload), c.t0), "no key for KID 57");
       }},
      {"after add_key the next encryption uses the new slot",
       [](Call& c) {
         EXPECT_EQ(header_of(c.send()).kid, 53u);
         c.next_epoch(6, c.t0);
         const Bytes frame = c.send();
         EXPECT_EQ(header_of(frame).kid, 54u);
         EXPECT_EQ(c.receive(frame, c.t0), "");
         add_key(c.tx, 2, 7, key(7), c.t0);  // a new epoch may bring a new leaf
         EXPECT_EQ(header_of(c.send()).kid, 39u);
       }},
      {"damaged frames",
       [](Call& c) {
         Bytes frame = c.send();
         EXPECT_EQ(c.receive({}, c.t0), "sframe header: empty frame");
         const std::size_t header = sframe::parse_header(frame).size;
         EXPECT_EQ(c.receive(Bytes(frame.begin(), frame.begin() + header - 1), c.t0),
                   "sframe header: truncated header");
         EXPECT_EQ(c.receive({0x80, 53, 0x01}, c.t0), "sframe decrypt: frame shorter than its tag");
         frame.back() ^= 0x80;
         EXPECT_EQ(c.receive(frame, c.t0), "sframe decrypt: authentication failed");
       }},
      {"encrypting when the current slot holds no key",
       [](Call& c) {
         c.tx.base_keys[5].reset();
         EXPECT_EQ(error_of([&] { c.send(); }), "no key for this epoch");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call;
    c.run(call);
  }
}

}  // namespace
}  // namespace corvane::calls::keys
