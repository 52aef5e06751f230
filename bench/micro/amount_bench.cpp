// Micro-benchmarks of the amount type and its display.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "utils/amount.h"
#include "utils/humanize.h"

namespace {

// Reads only the value of the parse result, so it suits well-formed literals. Callers run it
// before their loop, which keeps parsing out of the timing.
utils::Amount Parse(const char* text) { return utils::Amount::FromString(text).value; }

void BM_DecimalCommaInteger(benchmark::State& state) {
  const utils::Amount amount = Parse("123456789012345");
  for (auto _ : state) benchmark::DoNotOptimize(utils::DecimalComma(amount));
}
BENCHMARK(BM_DecimalCommaInteger);

// The fractional path prints a line per call; it goes to /dev/null here.
void BM_DecimalCommaFractional(benchmark::State& state) {
  const utils::Amount amount = Parse("1234567.89");
  // Text already buffered must leave while descriptor 1 is still the real output; flushed later,
  // it would land in /dev/null.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, STDOUT_FILENO);
  for (auto _ : state) benchmark::DoNotOptimize(utils::DecimalComma(amount));
  // Must come before descriptor 1 is restored, or lines still buffered from the loop would show up
  // in the benchmark's report.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(devNull);
  ::close(saved);
}
BENCHMARK(BM_DecimalCommaFractional);

void BM_Mul(benchmark::State& state) {
  const utils::Amount money = Parse("1234567.89");
  const utils::Amount multiplier = Parse("1.25");
  for (auto _ : state) benchmark::DoNotOptimize(money.Mul(multiplier));
}
BENCHMARK(BM_Mul);

void BM_FromStringPlain(benchmark::State& state) {
  // Parsing itself is timed here, so the call stays inside the loop.
  for (auto _ : state) benchmark::DoNotOptimize(utils::Amount::FromString("1234567.89"));
}
BENCHMARK(BM_FromStringPlain);

void BM_FromStringExponent(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(utils::Amount::FromString("1.25e-05"));
}
BENCHMARK(BM_FromStringExponent);

}  // namespace
