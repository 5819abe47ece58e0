/*
 * Checks the state a call's engine and the interface share: which devices speak, their measured
 * values, which person each device belongs to, and each person's gain. The engine side publishes
 * by device key, while the interface reads and sets by handle, so most tests record a handle first
 * and then look at what own_levels, people_levels and gain_for make of it. Speaking and values end
 * with clear_speaking, handles with reset_call_audio, and gains outlast both. All but the last
 * test use their own CallAudioState; the last goes through the free functions and their
 * process-wide state.
 */
#include "core/calls/device/call_audio_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::calls::device {
namespace {

using Levels = std::vector<std::pair<std::string, std::uint32_t>>;
using People = std::vector<std::string>;

// Keys that differ in their first and last bytes, so a map keyed on a prefix would mix them up.
PeerKey key(std::uint8_t n) {
  // The bytes in between are zeroed, so the same number gives the same key on every call. key(3),
  // for example, starts with 0x03 and ends with 0xfc.
  PeerKey k{};
  k[0] = n;
  k[31] = static_cast<std::uint8_t>(0xff - n);
  return k;
}

// One row of a case: everything load feeds into the state for a single device.
struct Device {
  std::uint8_t key;
  std::optional<std::string> handle;  // absent: never recorded
  bool speaking = false;
  // Absent is passed on as it is, which leaves the device unmeasured.
  std::optional<std::uint32_t> value;
};

// Feeds a fresh state through its public setters, as a call would. Speaking keys are gathered
// first and published once, because each publish replaces the whole set; publishing inside the
// loop would leave only the last device speaking.
void load(CallAudioState& state, const std::vector<Device>& devices, bool own) {
  std::vector<PeerKey> speaking;
  for (const Device& d : devices) {
    if (d.handle) state.set_peer_handle(key(d.key), *d.handle);
    if (d.speaking) speaking.push_back(key(d.key));
    state.set_peer_value(key(d.key), d.value);
  }
  state.publish_speaking(own, speaking);
}

// A device nobody has recorded plays at unity gain rather than muted.
TEST(CallAudioState, StartsEmpty) {
  CallAudioState state;
  const OwnLevels own = state.own_levels();
  EXPECT_FALSE(own.speaking);
  EXPECT_TRUE(own.people.empty());
  EXPECT_TRUE(state.people_levels().empty());
  EXPECT_EQ(state.gain_for(key(1)), 1.0f);
}

// Devices are folded into people: a person is listed once however many devices speak, with the
// smallest value among their devices. Values 80 and 35 for two devices of "ann" give one entry,
// 35. Both lists are sorted by handle, and speaking and being measured are independent of each
// other.
TEST(CallAudioState, LevelsPerPerson) {
  struct Case {
    const char* name;
    std::vector<Device> devices;
    bool own;
    People people;
    Levels levels;
  };
  const std::vector<Case> cases = {
      {"nobody", {}, false, {}, {}},
      {"only the own microphone", {}, true, {}, {}},
      {"two devices of one person, both speaking and measured",
       {{1, "ann", true, 80}, {2, "ann", true, 35}},
       false,
       {"ann"},
       {{"ann", 35}}},
      {"the smaller value wins whichever device has it",
       {{1, "ann", false, 35}, {2, "ann", false, 80}},
       false,
       {},
       {{"ann", 35}}},
      {"a device without a handle is speaking and measured but listed nowhere",
       {{1, std::nullopt, true, 5}, {2, "ann", true, 80}},
       true,
       {"ann"},
       {{"ann", 80}}},
      {"handles in byte order: upper case before lower case, UTF-8 after ASCII",
       {{1, "\xc3\xa9mile", true, 3},
        {2, "ann", true, 2},
        {3, "Bob", true, 1},
        {4, "zoe", true, 4}},
       false,
       {"Bob", "ann", "zoe", "\xc3\xa9mile"},
       {{"Bob", 1}, {"ann", 2}, {"zoe", 4}, {"\xc3\xa9mile", 3}}},
      {"key order is not handle order",
       {{1, "zed", true, 1}, {9, "amy", true, 2}},
       false,
       {"amy", "zed"},
       {{"amy", 2}, {"zed", 1}}},
      {"speaking but not measured, measured but not speaking",
       {{1, "ann", true, std::nullopt}, {2, "bob", false, 0}},
       false,
       {"ann"},
       {{"bob", 0}}},
      {"the largest value survives intact",
       {{1, "ann", false, std::numeric_limits<std::uint32_t>::max()}},
       false,
       {},
       {{"ann", std::numeric_limits<std::uint32_t>::max()}}},
  };
  for (const Case& c : cases) {
    CallAudioState state;
    load(state, c.devices, c.own);
    // The own microphone's flag comes back as published and adds no name to the people, as the
    // case with only the own microphone shows.
    const OwnLevels own = state.own_levels();
    EXPECT_EQ(own.speaking, c.own) << c.name;
    EXPECT_EQ(own.people, c.people) << c.name;
    EXPECT_EQ(state.people_levels(), c.levels) << c.name;
  }
}

TEST(CallAudioState, UpdatesReplace) {
  CallAudioState state;
  state.set_peer_handle(key(1), "ann");
  state.set_peer_handle(key(2), "bob");

  // The speaking set is exactly the last published one, not a union.
  const std::vector<PeerKey> both = {key(1), key(2)};
  state.publish_speaking(true, both);
  EXPECT_EQ(state.own_levels().people, (People{"ann", "bob"}));
  const std::vector<PeerKey> only_bob = {key(2)};
  state.publish_speaking(false, only_bob);
  EXPECT_FALSE(state.own_levels().speaking);
  EXPECT_EQ(state.own_levels().people, (People{"bob"}));
  // An empty set is a valid publish and silences everyone.
  state.publish_speaking(false, {});
  EXPECT_TRUE(state.own_levels().people.empty());

  // A value replaces the earlier one, absent removes it.
  state.set_peer_value(key(1), 80);
  state.set_peer_value(key(1), 120);
  EXPECT_EQ(state.people_levels(), (Levels{{"ann", 120}}));
  state.set_peer_value(key(1), std::nullopt);
  state.set_peer_value(key(3), std::nullopt);  // never measured: nothing happens
  EXPECT_TRUE(state.people_levels().empty());

  // A device recorded again moves to its new person, with that person's gain.
  state.set_gain("bob", 0.5f);
  state.set_peer_value(key(1), 7);
  // The value 7 was stored while the device was still ann's. It now counts for bob and ann drops
  // out of the list, so levels follow the device's current handle.
  state.set_peer_handle(key(1), "bob");
  EXPECT_EQ(state.people_levels(), (Levels{{"bob", 7}}));
  EXPECT_EQ(state.gain_for(key(1)), 0.5f);
}

// A stored gain is clamped to 0 through 2. One that is very near 1 or not finite removes the
// entry, and gain_for then answers 1.
TEST(CallAudioState, Gains) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    float gain;
    float played;  // what gain_for answers afterwards, with 1.5 stored before
  };
  // The rows bracket the "close to unity" band: 1.003 is dropped and 1.006 is kept, so the limit
  // lies between 0.003 and 0.006 away from 1.
  const std::vector<Case> cases = {
      {"close to unity removes", 1.003f, 1.0f},
      {"just under unity removes", 0.997f, 1.0f},
      {"unity removes", 1.0f, 1.0f},
      {"just far enough from unity is kept", 1.006f, 1.006f},
      {"above the range is clamped", 2.5f, 2.0f},
      {"the top of the range", 2.0f, 2.0f},
      {"below the range mutes", -1.0f, 0.0f},
      {"muted", 0.0f, 0.0f},
      {"quieter", 0.25f, 0.25f},
      {"replaced", 1.75f, 1.75f},
      {"not a number removes", nan, 1.0f},
      {"infinity removes", inf, 1.0f},
      {"minus infinity removes", -inf, 1.0f},
  };
  for (const Case& c : cases) {
    CallAudioState state;
    state.set_peer_handle(key(1), "ann");
    state.set_peer_handle(key(2), "ann");
    state.set_peer_handle(key(3), "bob");
    // Storing 1.5 first tells removal from being ignored: a NaN that was merely skipped would
    // leave 1.5 playing instead of 1.
    state.set_gain("ann", 1.5f);
    state.set_gain("ann", c.gain);
    EXPECT_EQ(state.gain_for(key(1)), c.played) << c.name;
    EXPECT_EQ(state.gain_for(key(2)), c.played) << c.name << ": the person's other device";
    EXPECT_EQ(state.gain_for(key(3)), 1.0f) << c.name << ": someone else";
  }
}

// gain_for goes from key to handle to gain, and a gap at either step gives 1. The two halves may
// be set in either order.
TEST(CallAudioState, GainsBelongToPeopleNotDevices) {
  CallAudioState state;
  state.set_gain("ann", 1.5f);
  EXPECT_EQ(state.gain_for(key(1)), 1.0f) << "device without a handle";
  state.set_peer_handle(key(1), "ann");
  EXPECT_EQ(state.gain_for(key(1)), 1.5f) << "gain set before the device was known";
  state.set_peer_handle(key(2), "bob");
  EXPECT_EQ(state.gain_for(key(2)), 1.0f) << "person without a gain";
  // Handles are compared whole, byte for byte.
  state.set_peer_handle(key(3), "Ann");
  state.set_peer_handle(key(4), "ann ");
  EXPECT_EQ(state.gain_for(key(3)), 1.0f);
  EXPECT_EQ(state.gain_for(key(4)), 1.0f);
}

// One call ends and the next begins: what each step forgets and what it keeps.
TEST(CallAudioState, AcrossCalls) {
  CallAudioState state;
  // A reset on a state that has never held a call must be harmless, since a call begins with one.
  state.reset_call_audio();
  state.set_peer_handle(key(1), "ann");
  state.set_peer_handle(key(2), "bob");
  state.set_gain("ann", 1.5f);
  const std::vector<PeerKey> speaking = {key(1), key(2)};
  state.publish_speaking(true, speaking);
  state.set_peer_value(key(1), 40);

  // The engine shuts down: nobody speaks and nothing is measured, but the devices keep their
  // people and the people their gains.
  state.clear_speaking();
  EXPECT_FALSE(state.own_levels().speaking);
  EXPECT_TRUE(state.own_levels().people.empty());
  EXPECT_TRUE(state.people_levels().empty());
  // Getting 1.5 back needs both the device's handle and ann's gain to have survived.
  EXPECT_EQ(state.gain_for(key(1)), 1.5f);
  state.publish_speaking(false, speaking);
  EXPECT_EQ(state.own_levels().people, (People{"ann", "bob"})) << "handles survive the end";

  // The next call starts: the devices are forgotten, the gains are not.
  state.set_peer_value(key(2), 60);
  state.reset_call_audio();
  EXPECT_FALSE(state.own_levels().speaking);
  EXPECT_TRUE(state.own_levels().people.empty());
  EXPECT_TRUE(state.people_levels().empty());
  EXPECT_EQ(state.gain_for(key(1)), 1.0f) << "the device's handle is gone";
  // Sends the same keys and value as before the reset. If the handles had only been hidden, bob
  // would show up again here.
  state.publish_speaking(false, speaking);
  state.set_peer_value(key(2), 60);
  EXPECT_TRUE(state.own_levels().people.empty()) << "speaking devices of no known person";
  EXPECT_TRUE(state.people_levels().empty());
  state.set_peer_handle(key(7), "ann");
  EXPECT_EQ(state.gain_for(key(7)), 1.5f) << "ann's gain applies in the next call";
}

// The engine thread's tick against the interface's polls and volume changes. Under a thread
// sanitizer this shows unguarded access; everywhere it checks that no reader sees a gain that
// was never set or a person list out of order.
TEST(CallAudioState, ConcurrentUse) {
  CallAudioState state;
  // Even keys are bob's and odd ones ann's. They are recorded before the thread starts, so handles
  // stay fixed while the rest changes.
  for (std::uint8_t i = 0; i < 8; ++i) state.set_peer_handle(key(i), i % 2 ? "ann" : "bob");
  std::atomic<bool> done = false;
  std::thread engine([&] {
    std::vector<PeerKey> speaking;
    // The low eight bits of the tick choose the speaking devices. Tick 5 is binary 101, so key(0)
    // and key(2) speak, both bob's; the own microphone speaks too, as the tick is odd, and key(5)
    // gets the value 5.
    for (std::uint32_t tick = 0; !done; ++tick) {
      speaking.clear();
      for (std::uint8_t i = 0; i < 8; ++i) {
        if ((tick >> i) & 1) speaking.push_back(key(i));
      }
      state.publish_speaking(tick & 1, speaking);
      // Every third tick removes a value instead of storing one, so the readers also meet entries
      // that vanish.
      state.set_peer_value(key(tick % 8),
                           tick % 3 ? std::optional<std::uint32_t>(tick) : std::nullopt);
      for (std::uint8_t i = 0; i < 8; ++i) {
        const float g = state.gain_for(key(i));
        // A failure here returns from the lambda only, which ends the engine thread but not the
        // loop below.
        ASSERT_TRUE(g == 1.0f || g == 0.5f || g == 2.0f) << g;
      }
    }
  });
  for (int round = 0; round < 20'000; ++round) {
    // The person alternates every round and the gain cycles every three, so six rounds cover each
    // pairing once: round 0 gives bob 1, round 1 gives ann 0.5, round 2 gives bob 2.
    state.set_gain(round % 2 ? "ann" : "bob", round % 3 == 0 ? 1.0f : round % 3 == 1 ? 0.5f : 2.0f);
    const OwnLevels own = state.own_levels();
    ASSERT_TRUE(std::is_sorted(own.people.begin(), own.people.end()));
    // Only two handles exist, so a longer list would mean a person listed twice.
    ASSERT_LE(own.people.size(), 2u);
    ASSERT_LE(state.people_levels().size(), 2u);
  }
  // The thread uses the local state and flag by reference, so it must be told to stop and joined
  // before they go out of scope.
  done = true;
  engine.join();
}

// The free functions share one state for the whole process; this is the only test here that
// touches it.
TEST(CallAudioState, ProcessWide) {
  // These checks must come before the first reset, as they show what the shared state holds before
  // any call.
  EXPECT_FALSE(own_levels().speaking) << "no call ever started";
  EXPECT_TRUE(own_levels().people.empty());
  EXPECT_TRUE(people_levels().empty());

  reset_call_audio();
  set_peer_handle(key(1), "ann");
  set_peer_handle(key(2), "ann");
  const std::vector<PeerKey> speaking = {key(1), key(2)};
  publish_speaking(true, speaking);
  set_peer_value(key(1), 80);
  set_peer_value(key(2), 35);
  // Above the range, so it is stored as 2, and both of ann's devices play with it.
  set_gain("ann", 2.5f);
  EXPECT_TRUE(own_levels().speaking);
  EXPECT_EQ(own_levels().people, (People{"ann"}));
  EXPECT_EQ(people_levels(), (Levels{{"ann", 35}}));
  EXPECT_EQ(gain_for(key(2)), 2.0f);

  clear_speaking();
  EXPECT_FALSE(own_levels().speaking);
  EXPECT_TRUE(people_levels().empty());
  reset_call_audio();
  // A new device of ann's picks up the gain kept from before the reset, while key(1), no longer
  // tied to anyone, falls back to 1.
  set_peer_handle(key(3), "ann");
  EXPECT_EQ(gain_for(key(3)), 2.0f);
  EXPECT_EQ(gain_for(key(1)), 1.0f);
  // Unity removes the stored gain, which a reset would have kept for the rest of the process.
  set_gain("ann", 1.0f);
  EXPECT_EQ(gain_for(key(3)), 1.0f);
}

}  // namespace
}  // namespace corvane::calls::device
