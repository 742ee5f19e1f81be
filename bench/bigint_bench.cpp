// Modular powers at the system's key sizes (64-bit primes, 128-bit moduli from key pairs, the
// built-in key texts) and a pass-phrase cipher round trip of a recipient list.
#include <benchmark/benchmark.h>

#include <string>

#include "bigint/builtin_keys.h"
#include "bigint/descipher.h"
#include "bigint/largeint.h"
#include "bigint/rsa.h"

namespace {

void BM_ModPow(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const LargeInt m = LargeInt::PowerOfTwo(bits) - 159;  // odd, full width
  const LargeInt base = LargeInt::Random(m);
  const LargeInt e = LargeInt::Random(m);
  for (auto _ : state) benchmark::DoNotOptimize(base.ModPow(e, m));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ModPow)->Arg(64)->Arg(128)->Arg(512)->Arg(1024);

void BM_RsaSecretRoundTrip(benchmark::State& state) {
  const RSAKey enc(builtin_keys::kPrivateKeyEncryptKey, builtin_keys::kPrivateKeyBlockExponent);
  const RSAKey dec(builtin_keys::kPrivateKeyDecryptKey, builtin_keys::kPrivateKeyBlockExponent);
  const std::string secret(static_cast<std::size_t>(state.range(0)), 'k');
  for (auto _ : state) benchmark::DoNotOptimize(dec.Decrypt(enc.Encrypt(secret)));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RsaSecretRoundTrip)->Arg(16)->Arg(1700);

void BM_GenerateKeyPair(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GenerateRSAKeyPair());
}
BENCHMARK(BM_GenerateKeyPair);

void BM_CipherRoundTrip(benchmark::State& state) {
  const DESCipher cipher("three-key triple DES phrase");
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += "someone@example.com,";
  for (auto _ : state) benchmark::DoNotOptimize(cipher.Decrypt(cipher.Encrypt(text)));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CipherRoundTrip)->Arg(60)->Arg(2000);

}  // namespace

BENCHMARK_MAIN();
