#include "core/calls/device/test_sound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

namespace corvane::calls::device {
namespace {

constexpr std::size_t first_note = 12'000;
constexpr std::size_t second_note = 16'800;
constexpr std::size_t second_start = first_note;
constexpr std::size_t silence_start = first_note + second_note;
constexpr std::size_t total = 33'600;

struct Note {
  const char* name;
  std::size_t start;
  std::size_t length;
  double frequency;
  double decay_per_second;  // the exponent's rate
};
const Note notes[] = {
    {"first note", 0, first_note, 659.25, 12.0},
    {"second note", second_start, second_note, 880.0, 3.0 / 0.35},
};

double envelope(const Note& note, double t) {
  return 0.2 * std::min(t / 0.01, 1.0) * std::exp(-note.decay_per_second * t);
}

TEST(TestSound, Layout) {
  const std::vector<float> sound = test_sound();
  ASSERT_EQ(sound.size(), total);
  EXPECT_EQ(sound.size() % 480, 0u);
  for (const Note& note : notes) EXPECT_EQ(sound[note.start], 0.0f) << note.name;
  for (std::size_t n = silence_start; n < total; ++n) {
    ASSERT_EQ(sound[n], 0.0f) << "silence at " << n;
  }
  for (std::size_t n = 0; n < silence_start; ++n) {
    ASSERT_LE(std::fabs(sound[n]), 0.2f) << n;
  }
}

// A few samples recomputed exactly as the sound is defined: single precision throughout.
TEST(TestSound, ExactSamples) {
  const float two_pi = 6.2831855f;
  auto first = [&](std::size_t n) {
    const float t = static_cast<float>(n) / 48'000.0f;
    return 0.2f * std::min(t / 0.01f, 1.0f) * std::exp(-12.0f * t) * std::sin(two_pi * 659.25f * t);
  };
  auto second = [&](std::size_t n) {
    const float t = static_cast<float>(n) / 48'000.0f;
    return 0.2f * std::min(t / 0.01f, 1.0f) * std::exp(-3.0f * t / 0.35f) *
           std::sin(two_pi * 880.0f * t);
  };
  const std::vector<float> sound = test_sound();
  ASSERT_EQ(sound.size(), total);
  for (std::size_t n : {1u, 7u, 240u, 479u, 480u, 481u, 6'000u, 11'999u}) {
    EXPECT_EQ(sound[n], first(n)) << "first note, sample " << n;
  }
  for (std::size_t n : {1u, 240u, 480u, 481u, 9'999u, 16'799u}) {
    EXPECT_EQ(sound[second_start + n], second(n)) << "second note, sample " << n;
  }
}

// The whole sound against the same formulas in double precision: single precision costs a
// little accuracy in the sine's argument late in each note, nothing more.
TEST(TestSound, FollowsTheNotes) {
  const double pi = std::acos(-1.0);
  const std::vector<float> sound = test_sound();
  ASSERT_EQ(sound.size(), total);
  for (const Note& note : notes) {
    for (std::size_t n = 0; n < note.length; ++n) {
      const double t = static_cast<double>(n) / 48'000.0;
      const double want = envelope(note, t) * std::sin(2.0 * pi * note.frequency * t);
      ASSERT_NEAR(sound[note.start + n], want, 2e-4) << note.name << ", sample " << n;
    }
  }
}

// The pitch, from the sign changes: a sine of f Hz changes sign 2f times a second.
TEST(TestSound, Pitch) {
  const std::vector<float> sound = test_sound();
  ASSERT_EQ(sound.size(), total);
  for (const Note& note : notes) {
    int changes = 0;
    for (std::size_t n = note.start + 2; n < note.start + note.length; ++n) {
      if ((sound[n] < 0.0f) != (sound[n - 1] < 0.0f)) ++changes;
    }
    const double expected = 2.0 * note.frequency * static_cast<double>(note.length) / 48'000.0;
    EXPECT_NEAR(changes, expected, 1.5) << note.name;
  }
}

// The attack ends and the decay begins at 10 ms, sample 480: dividing out the sine where it is
// far from zero leaves the envelope, which must be highest there and at 0.2 × e^-0.12.
TEST(TestSound, FirstNotePeaksAtTenMilliseconds) {
  const float two_pi = 6.2831855f;
  const std::vector<float> sound = test_sound();
  ASSERT_EQ(sound.size(), total);
  std::size_t peak_at = 0;
  double peak = 0.0;
  for (std::size_t n = 1; n < first_note; ++n) {
    const float t = static_cast<float>(n) / 48'000.0f;
    const float s = std::sin(two_pi * 659.25f * t);
    if (std::fabs(s) < 0.5f) continue;
    const double env = static_cast<double>(sound[n]) / s;
    if (env > peak) {
      peak = env;
      peak_at = n;
    }
  }
  EXPECT_EQ(peak_at, 480u);
  EXPECT_NEAR(peak, 0.2 * std::exp(-0.12), 1e-6);
}

}  // namespace
}  // namespace corvane::calls::device
