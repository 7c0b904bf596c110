// What the password step of a failed sign-in costs: a wrong password against an account's stored
// hash, and the comparison a name without an account (or without a usable password) costs
// instead. The two should take the same time, one bcrypt comparison at the stored cost each, so
// that the answer time does not tell which names exist. (The test suite counts the comparisons
// of every kind of failed sign-in; timing them is this benchmark's job.)
//
//   zb_bench_password [--benchmark_...]
#include <benchmark/benchmark.h>

#include <string>

#include "accounts/password.h"

namespace {

using namespace zb;

void BM_WrongPasswordOfAnAccount(benchmark::State& state) {
  const auto stored = accounts::hash_password("secret1");
  if (!stored) return state.SkipWithError(stored.error().message.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(accounts::check_password(*stored, "wrong-pass"));
}
BENCHMARK(BM_WrongPasswordOfAnAccount)->Unit(benchmark::kMillisecond);

void BM_NameWithoutAnAccount(benchmark::State& state) {
  accounts::dummy_password_check("warm-up");  // makes the stand-in hash once, as the first sign-in does
  for (auto _ : state) accounts::dummy_password_check("wrong-pass");
}
BENCHMARK(BM_NameWithoutAnAccount)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
