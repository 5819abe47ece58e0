// Sound devices for calls: which hosts are in use, which microphones and speakers each offers,
// how a device is named for the user, and opening a stream on the preferred device with a
// fall-back to every other one.
//
// A device is identified by its `AudioDeviceId`, "{host}: {device name}", which is what the
// interface stores and sends back as the user's choice; two devices of one host with the same
// name share it (the list shows the first, the stream search still tries both). PulseAudio
// comes before ALSA when its server can be located. Every list and every stream search
// enumerates the hosts afresh, so a device that came or went is seen at the next call.
//
// Threads: any; enumeration and opening run on the caller's thread, an opened stream's
// callbacks on the device layer's own threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/device.h"
#include "core/calls/device/preferred.h"

namespace corvane::calls::device {

class SampleFifo;

// One row of the device list; its JSON form is {"id", "name" (the label), "default"}.
struct DeviceEntry {
  AudioDeviceId id;
  std::string label;
  bool is_default = false;

  bool operator==(const DeviceEntry&) const = default;
};

// Whether host `a` goes before host `b`: PipeWire and PulseAudio lead.
bool host_order(std::string_view a, std::string_view b);
// A stable insertion sort by `host_order`.
void sort_hosts(std::vector<::audio::HostId>& hosts);

// The hosts in use, in order: PulseAudio (only when its server can be located) and ALSA; a
// host that doesn't come up is left out, and with none left the layer's default host.
std::vector<std::unique_ptr<::audio::Host>> hosts();

// The host's default device for the direction first, then its other devices.
std::vector<::audio::Device> host_devices(const ::audio::Host& host, bool input);

// The device's own description, or "an unnamed device".
std::string device_name(const ::audio::Device& device);

// The device list of every host for one direction. Never fails: what can't be enumerated is
// missing.
std::vector<DeviceEntry> list_devices(bool input);

// `frames` clamped to [min, max]; min must not exceed max.
std::uint32_t buffer_frames(std::uint32_t frames, std::uint32_t min, std::uint32_t max);

// An open, started stream; destroying it closes the device.
class OpenStream {
 public:
  virtual ~OpenStream() = default;
};
using StreamPtr = std::unique_ptr<OpenStream>;

// Opens and starts a stream for the direction on the preferred device, or on the first other
// one that opens. The capture callbacks feed `fifo`, the playback callbacks drain it. Gives
// null when none opened; `tried` then holds one "{id}: {error}" line per device, in order.
StreamPtr open_stream(bool input, const std::optional<AudioDeviceId>& preferred,
                      const std::shared_ptr<SampleFifo>& fifo, std::vector<std::string>& tried);

namespace detail {

// One host as the device list sees it: its name, its default device's identifier and its
// devices (identifier and name) in `host_devices` order.
struct ListedHost {
  std::string name;
  std::optional<std::string> default_id;
  std::vector<std::pair<std::string, std::string>> devices;
};
std::vector<DeviceEntry> entries_of(const std::vector<ListedHost>& hosts);

// One device as the stream search sees it.
struct StreamCandidate {
  AudioDeviceId id;
  // What the device opens with by default; throws ::audio::Error.
  std::function<::audio::StreamConfig()> default_config;
  std::function<std::optional<::audio::BufferSizeRange>()> buffer_size_range;
  // Builds and starts a stream with exactly this configuration; throws ::audio::Error.
  std::function<StreamPtr(const ::audio::StreamConfig&)> start;
};
// The search itself, on any candidates: the preferred one first, each tried with 10 ms buffers
// when the device has a buffer range and then with the default size.
StreamPtr open_first(std::vector<StreamCandidate> candidates,
                     const std::optional<AudioDeviceId>& preferred,
                     std::vector<std::string>& tried);

}  // namespace detail

}  // namespace corvane::calls::device
