// Modular powers at the system's key sizes (64-bit primes, 128-bit moduli from key pairs) and at
// 512 and 1024 bits, each beside OpenSSL's BN_mod_exp on the same operands with the ratio
// printed at the end; the stored-secret round trip of a real PEM private key with the built-in
// key pair; key-pair generation; a pass-phrase cipher round trip of a recipient list.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bigint/builtin_keys.h"
#include "bigint/descipher.h"
#include "bigint/largeint.h"
#include "bigint/rsa.h"

namespace {

// Operands of one size: a full-width modulus of the given parity, a full-width exponent and a
// base below the modulus. Fixed seeds, so every run and both libraries see the same numbers.
struct Operands {
  LargeInt base, exponent, modulus;
};

std::string RandomBytes(std::mt19937_64& rng, int bits) {
  std::string bytes(static_cast<std::size_t>(bits / 8), '\0');
  for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
  bytes.back() = static_cast<char>(bytes.back() | 0x80);  // full width
  return bytes;
}

Operands MakeOperands(int bits, bool odd) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(bits) * 2 + (odd ? 1 : 0));
  std::string m = RandomBytes(rng, bits);
  m.front() = static_cast<char>(odd ? (m.front() | 1) : (m.front() & ~1));
  Operands o;
  o.modulus = LargeInt::FromBytes(m);
  o.exponent = LargeInt::FromBytes(RandomBytes(rng, bits));
  o.base = LargeInt::FromBytes(RandomBytes(rng, bits)).Mod(o.modulus);
  return o;
}

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

Bn ToBn(const LargeInt& v) {
  const std::string le = v.ToBytes();
  return Bn(BN_lebin2bn(reinterpret_cast<const unsigned char*>(le.data()),
                        static_cast<int>(le.size()), nullptr));
}

void ModPowOurs(benchmark::State& state, bool odd) {
  const Operands o = MakeOperands(static_cast<int>(state.range(0)), odd);
  for (auto _ : state) benchmark::DoNotOptimize(o.base.ModPow(o.exponent, o.modulus));
  state.SetItemsProcessed(state.iterations());
}

void ModPowOpenSSL(benchmark::State& state, bool odd) {
  const Operands o = MakeOperands(static_cast<int>(state.range(0)), odd);
  Bn base = ToBn(o.base), exponent = ToBn(o.exponent), modulus = ToBn(o.modulus), r(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  // Both sides must compute the same number, or the comparison means nothing.
  BN_mod_exp(r.get(), base.get(), exponent.get(), modulus.get(), ctx);
  if (BN_cmp(r.get(), ToBn(o.base.ModPow(o.exponent, o.modulus)).get()) != 0)
    state.SkipWithError("results differ");
  for (auto _ : state) BN_mod_exp(r.get(), base.get(), exponent.get(), modulus.get(), ctx);
  BN_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
}

void BM_ModPow(benchmark::State& state) { ModPowOurs(state, true); }
void BM_ModPow_OpenSSL(benchmark::State& state) { ModPowOpenSSL(state, true); }
void BM_ModPowEven(benchmark::State& state) { ModPowOurs(state, false); }
void BM_ModPowEven_OpenSSL(benchmark::State& state) { ModPowOpenSSL(state, false); }
BENCHMARK(BM_ModPow)->Arg(64)->Arg(128)->Arg(512)->Arg(1024);
BENCHMARK(BM_ModPow_OpenSSL)->Arg(64)->Arg(128)->Arg(512)->Arg(1024);
BENCHMARK(BM_ModPowEven)->Arg(64)->Arg(128)->Arg(1024);
BENCHMARK(BM_ModPowEven_OpenSSL)->Arg(64)->Arg(128)->Arg(1024);

// A PEM private key of a 2048-bit RSA key (about 1,700 bytes), the text that the settings keep
// enciphered with the built-in private-key pair.
const std::string& PrivateKeyPem() {
  static const std::string pem = [] {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    if (key == nullptr || bio == nullptr ||
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
      throw std::runtime_error("no private key");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return text;
  }();
  return pem;
}

// The settings load deciphers the stored number texts back into the PEM text; a save enciphers
// it first.
void BM_StoredSecret(benchmark::State& state, bool save) {
  const RSAKey enc(builtin_keys::kPrivateKeyEncryptKey, builtin_keys::kPrivateKeyBlockExponent);
  const RSAKey dec(builtin_keys::kPrivateKeyDecryptKey, builtin_keys::kPrivateKeyBlockExponent);
  const std::string& pem = PrivateKeyPem();
  const std::vector<std::string> stored = enc.Encrypt(pem);
  if (dec.Decrypt(stored) != pem) state.SkipWithError("round trip failed");
  for (auto _ : state) benchmark::DoNotOptimize(dec.Decrypt(save ? enc.Encrypt(pem) : stored));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pem.size()));
  state.counters["text_bytes"] = static_cast<double>(pem.size());
}
BENCHMARK_CAPTURE(BM_StoredSecret, load, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StoredSecret, save_and_load, true)->Unit(benchmark::kMicrosecond);

// A stored password with the built-in secrets pair.
void BM_StoredPasswordRoundTrip(benchmark::State& state) {
  const RSAKey enc(builtin_keys::kSecretsEncryptKey, builtin_keys::kSecretsBlockExponent);
  const RSAKey dec(builtin_keys::kSecretsDecryptKey, builtin_keys::kSecretsBlockExponent);
  const std::string password = "Spring-2024!mail";
  for (auto _ : state) benchmark::DoNotOptimize(dec.Decrypt(enc.Encrypt(password)));
}
BENCHMARK(BM_StoredPasswordRoundTrip);

void BM_GenerateKeyPair(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GenerateRSAKeyPair());
}
BENCHMARK(BM_GenerateKeyPair)->Unit(benchmark::kMicrosecond);

void BM_CipherRoundTrip(benchmark::State& state) {
  const DESCipher cipher("three-key triple DES phrase");
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += "someone@example.com,";
  for (auto _ : state) benchmark::DoNotOptimize(cipher.Decrypt(cipher.Encrypt(text)));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CipherRoundTrip)->Arg(60)->Arg(2000);

// The console report, then one line per benchmark that has an "_OpenSSL" twin: our CPU time
// over OpenSSL's for the same operands.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      // With repetitions the median stands beside each single run; other aggregates do not.
      if ((run.run_type == Run::RT_Iteration || run.aggregate_name == "median") &&
          run.iterations > 0)
        Record(run.benchmark_name(),
               {run.GetAdjustedCPUTime(), benchmark::GetTimeUnitString(run.time_unit)});
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::string twin = "_OpenSSL";
    bool header = false;
    for (const std::string& name : order_) {
      const Time& ours = cpuTimes_.at(name);
      const std::size_t slash = name.find('/');
      const std::string family = name.substr(0, slash);
      if (family.size() >= twin.size() && family.ends_with(twin)) continue;
      const std::string arg = slash == std::string::npos ? "" : name.substr(slash);
      const auto theirs = cpuTimes_.find(family + twin + arg);
      if (theirs == cpuTimes_.end() || theirs->second.time <= 0 || theirs->second.unit != ours.unit)
        continue;
      if (!header) {
        std::printf("\n%-24s %14s %14s %8s\n", "CPU time", "ours", "OpenSSL", "ratio");
        header = true;
      }
      std::printf("%-24s %11.0f %-2s %11.0f %-2s %8.2f\n", name.c_str(), ours.time,
                  ours.unit.c_str(), theirs->second.time, ours.unit.c_str(),
                  ours.time / theirs->second.time);
    }
  }

 private:
  struct Time {
    double time;
    std::string unit;
  };

  void Record(const std::string& name, const Time& time) {
    if (cpuTimes_.insert_or_assign(name, time).second) order_.push_back(name);
  }

  std::map<std::string, Time> cpuTimes_;
  std::vector<std::string> order_;  // as the runs came
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
