// Parses and canonically writes JSON documents of 1 KiB to 1 MiB with the core's JsonValue,
// and parses and dumps the same documents with nlohmann-json in the same run, then prints
// each pair's throughput ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json.h"

namespace {

using corvane::json::JsonValue;

// A document shaped like what the core reads and writes: arrays of records with ids, times,
// texts (some non-ASCII and escaped), base64url blobs and nested members.
std::string make_document(std::size_t target) {
  std::string doc = "{\"items\":[";
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  bool first = true;
  while (doc.size() + 300 < target) {
    if (!first) doc += ',';
    first = false;
    const auto n = next();
    doc += "{\"cursor\":" + std::to_string(n % 1000000) +
           ",\"ts\":" + std::to_string(1700000000 + n % 100000) + ",\"id\":\"";
    for (int i = 0; i < 22; ++i)
      doc += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[next() % 64];
    doc += "\",\"text\":\"Hello \\\"there\\\", caf\u00e9 \\u20ac line\\nnext \xF0\x9F\x98\x80\",";
    doc += "\"flags\":[true,false,null],\"nested\":{\"z\":-" + std::to_string(n % 977) +
           ",\"a\":\"x\",\"m\":{\"k\":[1,2,3]}}}";
  }
  doc += "],\"count\":1}";
  return doc;
}

// (size name, document), smallest first.
const std::vector<std::pair<std::string, std::string>>& documents() {
  static const std::vector<std::pair<std::string, std::string>> docs = [] {
    std::vector<std::pair<std::string, std::string>> d;
    for (auto [name, size] : {std::pair{"1KiB", 1024},
                              {"16KiB", 16 * 1024},
                              {"256KiB", 256 * 1024},
                              {"1MiB", 1024 * 1024}})
      d.emplace_back(name, make_document(static_cast<std::size_t>(size)));
    return d;
  }();
  return docs;
}

void parse_corvane(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) benchmark::DoNotOptimize(corvane::json::parse(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void parse_nlohmann(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void write_corvane(benchmark::State& state, const std::string& doc) {
  const JsonValue value = corvane::json::parse(doc);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = corvane::json::to_text(value);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void write_nlohmann(benchmark::State& state, const std::string& doc) {
  const nlohmann::json value = nlohmann::json::parse(doc);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = value.dump();
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Keeps every run's throughput so the pairs can be compared once all have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
    }
  }

  void print_ratios() const {
    std::printf("\n%-8s %-6s %14s %14s %8s\n", "size", "op", "corvane MB/s", "nlohmann MB/s",
                "ratio");
    for (const auto& [size, doc] : documents()) {
      for (const char* op : {"parse", "write"}) {
        const auto ours = rates_.find(std::string(op) + "/corvane/" + size);
        const auto peer = rates_.find(std::string(op) + "/nlohmann/" + size);
        if (ours == rates_.end() || peer == rates_.end()) continue;
        std::printf("%-8s %-6s %14.1f %14.1f %8.2f\n", size.c_str(), op, ours->second / 1e6,
                    peer->second / 1e6, ours->second / peer->second);
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& [size, doc] : documents()) {
    const std::string* d = &doc;
    benchmark::RegisterBenchmark(("parse/corvane/" + size).c_str(),
                                 [d](benchmark::State& s) { parse_corvane(s, *d); });
    benchmark::RegisterBenchmark(("parse/nlohmann/" + size).c_str(),
                                 [d](benchmark::State& s) { parse_nlohmann(s, *d); });
    benchmark::RegisterBenchmark(("write/corvane/" + size).c_str(),
                                 [d](benchmark::State& s) { write_corvane(s, *d); });
    benchmark::RegisterBenchmark(("write/nlohmann/" + size).c_str(),
                                 [d](benchmark::State& s) { write_nlohmann(s, *d); });
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
}
