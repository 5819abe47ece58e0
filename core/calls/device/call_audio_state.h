// Who is talking in a call, how far away each person is and how loud each person is played.
//
// The call engine publishes, every 20 ms tick, whether the own microphone carries speech and
// which remote devices do, and after every statistics pass each connected device's round-trip
// time in milliseconds; it reads each remote device's playback gain on every tick. Call
// signalling records which person (handle) each remote device belongs to. The interface asks
// for the speaking people and their round-trip times and sets per-person gains.
//
// Promises:
// - Everything about a device is reported per person: two speaking devices of one person give
//   one entry, a person measured on two devices shows the smaller value, and a device whose
//   handle was never recorded is in no answer at all.
// - Lists come in ascending byte order of handle.
// - Only gains that differ from unity are kept, and they outlive calls: `reset_call_audio` at
//   the start of a call and `clear_speaking` at its end leave them alone, so a person turned
//   down stays turned down until changed or the program ends. Nothing is stored on disk.
//
// Threads: the engine thread, the client's thread and the command threads all use the one
// process-wide state through the free functions. Each operation holds the state's mutex for
// its whole (short) run: lookups and copies only, nothing called out under it. A
// `CallAudioState` of one's own (tests) has its own mutex and the same rules.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::calls::device {

// The 32-byte device key that names a remote device in a call.
using PeerKey = std::array<std::uint8_t, 32>;

// The own speaking state and the handles of the people currently speaking.
struct OwnLevels {
  bool speaking = false;
  std::vector<std::string> people;  // ascending byte order, no duplicates
};

class CallAudioState {
 public:
  // Own speaking becomes `own` (the engine passes it already false while muted); the speaking
  // devices become exactly `keys`.
  void publish_speaking(bool own, std::span<const PeerKey> keys);

  // Sets a person's playback gain: not finite counts as 1.0, anything else is clamped to
  // [0.0, 2.0]; within 0.005 of 1.0 the person's entry is removed.
  void set_gain(std::string_view handle, float gain);

  // Stores the device's value (replacing an earlier one), or removes it when absent.
  void set_peer_value(const PeerKey& key, std::optional<std::uint32_t> value);

  // The gain of the device's person; 1.0 when the device's handle or that person's gain is
  // unknown.
  float gain_for(const PeerKey& key);

  // Records (or replaces) the person a device belongs to.
  void set_peer_handle(const PeerKey& key, std::string handle);

  // Own speaking false, no speaking devices, no values; handles and gains stay. For the end of
  // a call.
  void clear_speaking();

  // Own speaking false, no speaking devices, handles or values; gains stay. For the start of a
  // call.
  void reset_call_audio();

  OwnLevels own_levels();

  // (handle, smallest value among that person's devices) for every person with a measured
  // device, in ascending byte order of handle.
  std::vector<std::pair<std::string, std::uint32_t>> people_levels();

 private:
  std::mutex mutex_;
  bool own_speaking_ = false;
  std::set<PeerKey> speaking_;
  std::map<PeerKey, std::string> handles_;
  std::map<PeerKey, std::uint32_t> values_;
  std::map<std::string, float, std::less<>> gains_;  // only gains other than unity
};

// The one process-wide state, empty at process start.
void publish_speaking(bool own, std::span<const PeerKey> keys);
void set_gain(std::string_view handle, float gain);
void set_peer_value(const PeerKey& key, std::optional<std::uint32_t> value);
float gain_for(const PeerKey& key);
void set_peer_handle(const PeerKey& key, std::string handle);
void clear_speaking();
void reset_call_audio();
OwnLevels own_levels();
std::vector<std::pair<std::string, std::uint32_t>> people_levels();

}  // namespace corvane::calls::device
