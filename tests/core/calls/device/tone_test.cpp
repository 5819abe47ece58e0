#include "core/calls/device/tone.h"

#include <gtest/gtest.h>

#include "sound_env.h"

namespace corvane::calls::device {
namespace {

TEST(TestTone, BothNotesPlayOnTheChosenSpeakers) {
  test::SoundEnv env;
  auto headset = std::make_shared<test::Recorder>();
  auto listening = env.listen("headset", headset);
  EXPECT_EQ(play_test_tone("PulseAudio: Headset"), std::nullopt);
  EXPECT_TRUE(test::wait_until([&] {
    std::lock_guard lock(headset->mutex);
    return test::has_tone(headset->samples, 659.25, 0.03) &&
           test::has_tone(headset->samples, 880, 0.03);
  })) << "the headset didn't play both notes";
  // When it's over, the tone's stream is closed.
  EXPECT_TRUE(test::wait_until([&] { return env.streams_on("headset") == 0; }));
}

}  // namespace
}  // namespace corvane::calls::device
