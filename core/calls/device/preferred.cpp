/*
 * Keeps one pair of device choices behind a mutex, with a change counter beside it that can be
 * polled without the lock.
 */
#include "core/calls/device/preferred.h"

#include <atomic>
#include <mutex>

namespace corvane::calls::device {

namespace {

struct PreferredDevices {
  std::mutex mutex;
  std::optional<AudioDeviceId> input;
  std::optional<AudioDeviceId> output;
  std::atomic<std::uint64_t> generation{0};
};

PreferredDevices& the_preferences() {
  // Never destroyed: a call's detached audio thread may still read it while the process exits.
  static PreferredDevices& preferences = *new PreferredDevices;
  return preferences;
}

}  // namespace

void choose(std::optional<AudioDeviceId> input, std::optional<AudioDeviceId> output) {
  PreferredDevices& p = the_preferences();
  std::lock_guard lock(p.mutex);
  if (p.input == input && p.output == output) return;
  p.input = std::move(input);
  p.output = std::move(output);
  // Counted after both values are stored and still under the lock: a reader that sees the new
  // number and then calls `preferred` gets this choice or a later one.
  p.generation.fetch_add(1);
}

std::optional<AudioDeviceId> preferred(bool input) {
  PreferredDevices& p = the_preferences();
  std::lock_guard lock(p.mutex);
  return input ? p.input : p.output;
}

std::uint64_t preferred_generation() { return the_preferences().generation.load(); }

}  // namespace corvane::calls::device
