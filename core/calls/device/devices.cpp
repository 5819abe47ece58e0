/*
 * Turns the hosts' devices into either rows for the user's list or a running stream. Both paths go
 * through `hosts` and `host_devices`, so they see the same order, and both build ids with `id_of`,
 * which is what lets an id picked from the list be found again by the stream search. `open_stream`
 * wraps each device in callables and leaves the choice to `open_first`, which touches devices only
 * through them. A host or device that throws while being asked or opened is skipped, so one broken
 * device can't hide the rest.
 */
#include "core/calls/device/devices.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include "core/calls/device/fifo.h"
#include "core/calls/device/stream_callbacks.h"

namespace corvane::calls::device {

namespace {

// The cast to unsigned char matters: `std::tolower` is undefined for negative values, which plain
// char can give for non-ASCII bytes.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool leads(std::string_view name) {
  const std::string l = lower(name);
  return l == "pipewire" || l == "pulseaudio";
}

AudioDeviceId id_of(std::string_view host, std::string_view name) {
  return std::string(host) + ": " + std::string(name);
}

// The device layer's stream behind our own handle.
class DeviceStream final : public OpenStream {
 public:
  explicit DeviceStream(std::unique_ptr<::audio::Stream> stream) : stream_(std::move(stream)) {}

 private:
  // Held only for its lifetime: destroying this handle destroys the stream.
  std::unique_ptr<::audio::Stream> stream_;
};

struct Entry {
  AudioDeviceId id;
  ::audio::Device device;
};

// Every device of every host in order, each with its id: what the stream search walks.
std::vector<Entry> device_entries(bool input) {
  std::vector<Entry> out;
  for (const auto& host : hosts()) {
    for (auto& device : host_devices(*host, input)) {
      // Braced initialisers run left to right, so the name is read before the device is moved
      // from.
      out.push_back({id_of(host->name(), device_name(device)), std::move(device)});
    }
  }
  return out;
}

std::string error_text(const std::exception& e) { return e.what(); }

}  // namespace

// Two leading hosts, or two that don't lead, give false both ways; `sort_hosts` relies on this to
// leave equals in place.
bool host_order(std::string_view a, std::string_view b) { return leads(a) && !leads(b); }

void sort_hosts(std::vector<::audio::HostId>& hosts) {
  for (std::size_t i = 1; i < hosts.size(); ++i) {
    for (std::size_t j = i;
         j > 0 && host_order(::audio::host_name(hosts[j]), ::audio::host_name(hosts[j - 1])); --j) {
      std::swap(hosts[j], hosts[j - 1]);
    }
  }
}

std::vector<std::unique_ptr<::audio::Host>> hosts() {
  std::vector<::audio::HostId> ids;
  // Only a server whose socket can be found is asked; connecting happens below.
  if (::audio::pulse_server_located()) ids.push_back(::audio::HostId::pulseaudio);
  ids.push_back(::audio::HostId::alsa);
  if (ids.size() == 2) sort_hosts(ids);

  std::vector<std::unique_ptr<::audio::Host>> out;
  for (auto id : ids) {
    try {
      out.push_back(::audio::Host::open(id));
    } catch (const std::exception&) {
      // A host that doesn't come up is simply not offered.
    }
  }
  // If the default host fails too, the result is empty: the list then has no rows and the stream
  // search returns null with nothing added to `tried`.
  if (out.empty()) {
    try {
      out.push_back(::audio::Host::open_default());
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::vector<::audio::Device> host_devices(const ::audio::Host& host, bool input) {
  std::vector<::audio::Device> out;
  std::optional<std::string> default_id;
  // When this query throws or finds nothing, `default_id` stays empty and the loop below skips no
  // device.
  try {
    if (auto d = host.default_device(input)) {
      // The id has to be read before the device is moved into the list.
      default_id = d->id();
      out.push_back(std::move(*d));
    }
  } catch (const std::exception&) {
  }
  try {
    for (auto& device : host.devices(input)) {
      if (default_id && device.id() == *default_id) continue;
      out.push_back(std::move(device));
    }
  } catch (const std::exception&) {
    // Enumeration failed: the default device alone is what this host offers.
  }
  return out;
}

std::string device_name(const ::audio::Device& device) {
  const auto& name = device.description_name();
  return name ? *name : "an unnamed device";
}

// Rows are unique by id, the first one winning. With two hosts, device "Mic" on host "X" gets the
// id "X: Mic" and the label "Mic (X)"; with a single host the label is just "Mic".
std::vector<DeviceEntry> detail::entries_of(const std::vector<ListedHost>& hosts) {
  std::vector<DeviceEntry> out;
  for (std::size_t index = 0; index < hosts.size(); ++index) {
    const ListedHost& host = hosts[index];
    for (const auto& [device_id, name] : host.devices) {
      AudioDeviceId id = id_of(host.name, name);
      if (std::any_of(out.begin(), out.end(), [&](const DeviceEntry& e) { return e.id == id; })) {
        continue;
      }
      std::string label = hosts.size() < 2 ? name : name + " (" + host.name + ")";
      // Each host can name its own default, but only the first host's is marked.
      const bool is_default = index == 0 && host.default_id && device_id == *host.default_id;
      out.push_back({std::move(id), std::move(label), is_default});
    }
  }
  return out;
}

std::vector<DeviceEntry> list_devices(bool input) {
  std::vector<detail::ListedHost> listed;
  for (const auto& host : hosts()) {
    detail::ListedHost h{std::string(host->name()), std::nullopt, {}};
    // `host_devices` doesn't say whether its first entry is the default, so the host is asked
    // here; a failure only leaves its rows unmarked.
    try {
      if (auto d = host->default_device(input)) h.default_id = d->id();
    } catch (const std::exception&) {
    }
    for (const auto& device : host_devices(*host, input)) {
      h.devices.emplace_back(device.id(), device_name(device));
    }
    listed.push_back(std::move(h));
  }
  return detail::entries_of(listed);
}

std::uint32_t buffer_frames(std::uint32_t frames, std::uint32_t min, std::uint32_t max) {
  return std::clamp(frames, min, max);
}

StreamPtr detail::open_first(std::vector<StreamCandidate> candidates,
                             const std::optional<AudioDeviceId>& preferred,
                             std::vector<std::string>& tried) {
  if (preferred) {
    auto it = std::find_if(candidates.begin(), candidates.end(),
                           [&](const StreamCandidate& c) { return c.id == *preferred; });
    // Moves the match to the front and keeps the others in order: A, B, C with C preferred becomes
    // C, A, B. A preferred id that is no longer present changes nothing.
    if (it != candidates.end()) std::rotate(candidates.begin(), it, it + 1);
  }
  for (const auto& candidate : candidates) {
    ::audio::StreamConfig config;
    std::optional<::audio::BufferSizeRange> range;
    try {
      config = candidate.default_config();
      range = candidate.buffer_size_range();
    } catch (const std::exception& e) {
      tried.push_back(candidate.id + ": " + error_text(e));
      continue;
    }
    std::vector<::audio::StreamConfig> configs;
    // A range whose ends are the wrong way round can't be clamped into; such a device gets
    // only the layer's default buffer size.
    if (range && range->min <= range->max && config.sample_rate > 0) {
      ::audio::StreamConfig fixed = config;
      // A hundredth of the rate is 10 ms: 48000 Hz gives 480 frames, which a range of 512 to 4096
      // raises to 512.
      fixed.buffer_frames = buffer_frames(config.sample_rate / 100, range->min, range->max);
      configs.push_back(fixed);
    }
    config.buffer_frames.reset();
    configs.push_back(config);

    // Overwritten by each attempt, so a device adds one line, with the error of its default-size
    // attempt.
    std::string last_error;
    for (const auto& c : configs) {
      try {
        // Thrown inside the try so that an unsupported format is reported like a failed start, and
        // the search goes on.
        if (!::audio::format_supported(c.format)) {
          throw ::audio::Error("sample format " + std::string(::audio::format_name(c.format)) +
                               " isn't supported");
        }
        // The first stream that starts ends the search; lines from devices that failed before it
        // remain in `tried`.
        if (StreamPtr stream = candidate.start(c)) return stream;
        last_error = "the stream didn't start";
      } catch (const std::exception& e) {
        last_error = error_text(e);
      }
    }
    tried.push_back(candidate.id + ": " + last_error);
  }
  return nullptr;
}

StreamPtr open_stream(bool input, const std::optional<AudioDeviceId>& preferred,
                      const std::shared_ptr<SampleFifo>& fifo, std::vector<std::string>& tried) {
  std::vector<detail::StreamCandidate> candidates;
  for (auto& entry : device_entries(input)) {
    // Shared because three callables use the same device after this loop pass ends, and
    // `std::function` requires copyable targets.
    auto device = std::make_shared<::audio::Device>(std::move(entry.device));
    detail::StreamCandidate c;
    c.id = std::move(entry.id);
    c.default_config = [device, input] { return device->default_config(input); };
    c.buffer_size_range = [device, input] { return device->buffer_size_range(input); };
    // Callbacks are built anew for each attempt from the configuration being opened, so their
    // conversion matches its channels and rate.
    c.start = [device, input, fifo](const ::audio::StreamConfig& config) -> StreamPtr {
      std::unique_ptr<::audio::Stream> stream =
          input ? device->open_input(
                      config, make_capture_callback(fifo, config.channels, config.sample_rate),
                      stream_error_callback(true))
                : device->open_output(
                      config, make_playback_callback(fifo, config.channels, config.sample_rate),
                      stream_error_callback(false));
      // A stream that fails to start is dropped (closed) as the exception leaves.
      stream->play();
      return std::make_unique<DeviceStream>(std::move(stream));
    };
    candidates.push_back(std::move(c));
  }
  return detail::open_first(std::move(candidates), preferred, tried);
}

}  // namespace corvane::calls::device
