// Times ML-KEM-768 and X-Wing key generation, encapsulation and decapsulation, HPKE sealing and
// opening with X-Wing, and OpenSSL's
// X25519 key generation plus derivation in the same run, then prints each operation's cost as
// a multiple of the X25519 one.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "crypto/chacha_rng.h"
#include "crypto/hpke.h"
#include "crypto/mlkem.h"
#include "crypto/random.h"
#include "crypto/x25519.h"
#include "crypto/xwing.h"

namespace {

void mlkem_keygen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(crypto::mlkem768::keygen());
}

void mlkem_encapsulate(benchmark::State& state) {
  const auto pair = crypto::mlkem768::keygen();
  for (auto _ : state)
    benchmark::DoNotOptimize(crypto::mlkem768::encapsulate(pair.encapsulation_key));
}

void mlkem_decapsulate(benchmark::State& state) {
  const auto pair = crypto::mlkem768::keygen();
  const auto enc = crypto::mlkem768::encapsulate(pair.encapsulation_key);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        crypto::mlkem768::decapsulate(pair.decapsulation_key, enc->ciphertext));
}

void xwing_keygen(benchmark::State& state) {
  for (auto _ : state) {
    const crypto::Secret seed = crypto::xwing::generate_seed();
    benchmark::DoNotOptimize(crypto::xwing::public_key_from_seed(seed));
  }
}

void xwing_encapsulate(benchmark::State& state) {
  const auto pk = crypto::xwing::public_key_from_seed(crypto::xwing::generate_seed());
  for (auto _ : state) benchmark::DoNotOptimize(crypto::xwing::encapsulate(pk));
}

void xwing_decapsulate(benchmark::State& state) {
  const crypto::Secret seed = crypto::xwing::generate_seed();
  const auto enc = crypto::xwing::encapsulate(crypto::xwing::public_key_from_seed(seed));
  for (auto _ : state) benchmark::DoNotOptimize(crypto::xwing::decapsulate(seed, enc->ciphertext));
}

// HPKE base mode with the program's suite (X-Wing, HKDF-SHA256, AES-128-GCM) on 1 KiB.
const crypto::hpke::Suite xwing_suite{crypto::hpke::xwing_kem_id, crypto::hpke::hkdf_sha256_kdf_id,
                                      crypto::hpke::aes128gcm_aead_id};

void hpke_seal(benchmark::State& state) {
  crypto::OsRandom random;
  const auto pair = crypto::hpke::generate_key_pair(xwing_suite.kem, random);
  const std::vector<std::uint8_t> plaintext(1024, 7);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        crypto::hpke::seal(xwing_suite, pair.public_key, {}, {}, plaintext, random));
}

void hpke_open(benchmark::State& state) {
  crypto::OsRandom random;
  const auto pair = crypto::hpke::generate_key_pair(xwing_suite.kem, random);
  const std::vector<std::uint8_t> plaintext(1024, 7);
  const auto sealed = crypto::hpke::seal(xwing_suite, pair.public_key, {}, {}, plaintext, random);
  for (auto _ : state)
    benchmark::DoNotOptimize(crypto::hpke::open(xwing_suite, pair.private_key, {}, {}, sealed));
}

// An ephemeral X25519 exchange as one side does it: a fresh scalar, its public key, and the
// shared value with the peer's key.
void x25519_keygen_derive(benchmark::State& state) {
  std::array<std::uint8_t, 32> peer_scalar;
  crypto::random_fill(peer_scalar);
  const auto peer = crypto::x25519::public_key(peer_scalar);
  std::array<std::uint8_t, 32> scalar;
  for (auto _ : state) {
    crypto::random_fill(scalar);
    benchmark::DoNotOptimize(crypto::x25519::public_key(scalar));
    benchmark::DoNotOptimize(crypto::x25519::shared(scalar, peer));
  }
}

// Keeps every run's CPU time (µs per operation) to compare them once all have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) micros_[r.benchmark_name()] = r.GetAdjustedCPUTime();
  }

  void print_ratios() const {
    const auto base = micros_.find("x25519/keygen+derive");
    if (base == micros_.end()) return;
    std::printf("\n%-22s %10s %14s\n", "operation", "us/op", "x X25519 op");
    for (const auto& [name, us] : micros_)
      std::printf("%-22s %10.1f %14.2f\n", name.c_str(), us, us / base->second);
  }

 private:
  std::map<std::string, double> micros_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::pair<const char*, void (*)(benchmark::State&)> cases[] = {
      {"mlkem768/keygen", mlkem_keygen},
      {"mlkem768/encapsulate", mlkem_encapsulate},
      {"mlkem768/decapsulate", mlkem_decapsulate},
      {"xwing/keygen", xwing_keygen},
      {"xwing/encapsulate", xwing_encapsulate},
      {"xwing/decapsulate", xwing_decapsulate},
      {"hpke-xwing/seal-1KiB", hpke_seal},
      {"hpke-xwing/open-1KiB", hpke_open},
      {"x25519/keygen+derive", x25519_keygen_derive},
  };
  for (const auto& [name, fn] : cases)
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
}
