#include "core/calls/device/meter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <variant>

#include "sound_env.h"

namespace corvane::calls::device {
namespace {

constexpr const char* voice = "PulseAudio: Monitor of Voice";
constexpr const char* headset = "PulseAudio: Monitor of Headset";

float poll(const std::optional<AudioDeviceId>& input) {
  auto level = meter_level(input);
  if (auto* e = std::get_if<std::string>(&level)) ADD_FAILURE() << *e;
  return std::holds_alternative<float>(level) ? std::get<float>(level) : -1.0f;
}

TEST(MeterValue, DecibelsFromMinusSixtyToZeroSpanTheMeter) {
  struct Case {
    float mean_square;
    float value;
  };
  const Case cases[] = {{0.0f, 0.0f}, {1e-6f, 0.0f}, {1e-3f, 0.5f},
                        {1.0f, 1.0f}, {4.0f, 1.0f},  {NAN, 0.0f}};
  for (const auto& c : cases)
    EXPECT_NEAR(meter_value(c.mean_square), c.value, 1e-4) << c.mean_square;
}

class Meter : public ::testing::Test {
 protected:
  test::SoundEnv env_;
};

TEST_F(Meter, SpeechShowsItsLevelAndASteadySoundFromTheStartShowsNothing) {
  // Someone speaks in bursts at -30 dB with silence between: each burst stands far above the
  // floor the silence sets, so it is speech, shown as (-30 + 60) / 60.
  auto amplitude = std::make_shared<std::atomic<float>>(0.0f);
  auto tone = env_.play_tone("voice", 300, amplitude);
  std::atomic<bool> speaking{true};
  std::thread bursts([&] {
    for (bool on = false; speaking; on = !on) {
      amplitude->store(on ? std::sqrt(2e-3f) : 0.0f);
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
  });
  EXPECT_EQ(poll(voice), 0.0f);
  float highest = 0;
  EXPECT_TRUE(test::wait_until([&] {
    const float level = poll(voice);
    highest = std::max(highest, level);
    return level > 0.45f && level < 0.55f;
  })) << "the meter never showed the speech; highest "
      << highest;
  speaking = false;
  bursts.join();
  EXPECT_LT(highest, 0.55f);

  // A sound already there when the meter starts is its floor: not speech.
  auto steady = env_.play_tone("headset", 300, std::make_shared<std::atomic<float>>(0.3f));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(poll(headset), 0.0f);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(poll(headset), 0.0f);
  }
}

TEST_F(Meter, AnUnpolledMeterStopsAndAnotherInputReplacesIt) {
  EXPECT_EQ(poll(voice), 0.0f);
  ASSERT_TRUE(test::wait_until([&] { return env_.recordings_of("voice.monitor") == 1; }));
  // Nobody asks for a second: the meter closes its microphone by itself.
  EXPECT_TRUE(test::wait_until([&] { return env_.recordings_of("voice.monitor") == 0; }));
  EXPECT_EQ(poll(voice), 0.0f);
  ASSERT_TRUE(test::wait_until([&] { return env_.recordings_of("voice.monitor") == 1; }));

  EXPECT_EQ(poll(headset), 0.0f);
  EXPECT_TRUE(test::wait_until([&] {
    (void)poll(headset);
    return env_.recordings_of("voice.monitor") == 0 && env_.recordings_of("headset.monitor") == 1;
  }));
}

}  // namespace
}  // namespace corvane::calls::device
