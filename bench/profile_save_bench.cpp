// The cost of one profile save for profiles of 1,000, 10,000, 100,000 and 1,000,000 messages
// over 20 chats, with and without a profile key, in two cases:
// - BM_SaveProfile: a save that has to write everything (a profile carried over from the
//   older layout, or moved to another folder or key);
// - BM_SaveAfterMessage: one received message (its chat line and its history-log line) added
//   to such a profile, then the save; this is what each arriving message costs.
// The time column is milliseconds per save; "bytes_written" is what each save wrote to disk,
// counted from the writes themselves, and "files" how many files it wrote.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>

#include "core/client/store/store.h"
#include "core/platform/files.h"
#include "crypto/random.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace corvane;

// A profile with `count` messages spread over 20 direct chats, each message a short text
// with an id, a reaction now and then, and a signed-record line in the history log.
client::Client filled_client(const std::filesystem::path& folder, std::size_t count) {
  client::Client c = test::offline_client(folder);
  std::vector<std::string> peers;
  for (int i = 0; i < 20; ++i) peers.push_back(test::fresh_identity_id());
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& peer = peers[i % peers.size()];
    client::Message m;
    m.id = json::base64url(crypto::random_bytes(16));
    m.from = i % 2 ? peer : c.id;
    m.out = i % 2 == 0;
    m.body = "message number " + std::to_string(i) + ", about as long as a chat line is";
    m.ts = 1'700'000'000 + i;
    if (i % 10 == 0) m.reactions["👍"].insert(peer);
    client::direct_chat(c, peer).messages.push_back(std::move(m));
    c.log["d:" + peer].push_back(std::string(420, 'x'));
  }
  return c;
}

std::uint64_t folder_bytes(const std::filesystem::path& folder) {
  std::uint64_t total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

// The stored size of every file a save wrote, counted as each write's bytes are all in place:
// in the temporary sibling of a file replaced whole, in the file itself for a new one.
std::atomic<std::uint64_t> bytes_stored{0};
std::atomic<std::uint64_t> files_stored{0};

void count_write(const std::filesystem::path& file, platform::WriteStep step) {
  if (step != platform::WriteStep::written) return;
  std::filesystem::path tmp = file;
  tmp.replace_extension("tmp");
  std::error_code ec;
  auto size = std::filesystem::file_size(tmp, ec);
  if (ec) size = std::filesystem::file_size(file, ec);
  if (!ec) bytes_stored += size;
  ++files_stored;
}

void report_writes(benchmark::State& state) {
  const auto per_save = [&](std::uint64_t total) {
    return benchmark::Counter(static_cast<double>(total) /
                              static_cast<double>(std::max<std::int64_t>(1, state.iterations())));
  };
  state.counters["bytes_written"] = per_save(bytes_stored.load());
  state.counters["files"] = per_save(files_stored.load());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes_stored.load()));
}

void BM_SaveProfile(benchmark::State& state) {
  test::TempDir dir;
  const bool encrypted = state.range(1) != 0;
  if (encrypted) platform::set_profile_key(dir.path(), crypto::random_secret(32));
  client::Client c = filled_client(dir / "p", static_cast<std::size_t>(state.range(0)));
  client::store::save_profile(c);
  bytes_stored = 0;
  files_stored = 0;
  platform::set_write_probe(count_write);
  for (auto _ : state) {
    // Nothing of the folder counts as written: the save writes it all, as after a carry-over.
    c.saved.current = false;
    client::store::save_profile(c);
  }
  platform::set_write_probe(nullptr);
  report_writes(state);
  state.counters["folder_bytes"] = static_cast<double>(folder_bytes(dir / "p"));
  if (encrypted) platform::set_profile_key(dir.path(), std::nullopt);
}

void BM_SaveAfterMessage(benchmark::State& state) {
  test::TempDir dir;
  const bool encrypted = state.range(1) != 0;
  if (encrypted) platform::set_profile_key(dir.path(), crypto::random_secret(32));
  client::Client c = filled_client(dir / "p", static_cast<std::size_t>(state.range(0)));
  client::store::save_profile(c);
  // The chat the messages arrive in: one of those already there.
  const std::string key = c.chats.view().begin()->first;
  const std::string from = key.substr(2);
  std::uint64_t n = 0;
  bytes_stored = 0;
  files_stored = 0;
  platform::set_write_probe(count_write);
  for (auto _ : state) {
    client::Message m;
    m.id = json::base64url(crypto::random_bytes(16));
    m.from = from;
    m.body = "one more message, about as long as a chat line is (" + std::to_string(n) + ")";
    m.ts = 1'800'000'000 + n++;
    c.chats[key].messages.push_back(std::move(m));
    c.log[key].push_back(std::string(420, 'y'));
    client::store::save_profile(c);
  }
  platform::set_write_probe(nullptr);
  report_writes(state);
  if (encrypted) platform::set_profile_key(dir.path(), std::nullopt);
}

// Fixed iterations: building a profile of a million messages takes far longer than the saves
// measured, and the library would build it again for each of its trial runs.
BENCHMARK(BM_SaveAfterMessage)
    ->ArgsProduct({{1'000, 10'000, 100'000, 1'000'000}, {0, 1}})
    ->Iterations(300)
    ->ArgNames({"messages", "encrypted"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_SaveProfile)
    ->ArgsProduct({{1'000, 10'000, 100'000, 1'000'000}, {0, 1}})
    ->Iterations(3)
    ->ArgNames({"messages", "encrypted"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
