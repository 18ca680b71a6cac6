// Exporting a large result as packed bytes (what to_bytes() and to_numpy()
// do) against copying the same number of bytes with one memcpy into a warm
// buffer, measured in the same run. The "vs_warm_memcpy" counter is the
// ratio of times (the destination's release included). Build with
// -DKVEX_BUILD_BENCH=ON; run: kvex_bench_export [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kvex/rows/rows.hpp"
#include "support/row_types.hpp"

namespace {

using kvex::ByteBuf;
using kvex::Rows;
using kvex::testing::row_type;

constexpr std::size_t kBytes = std::size_t{1} << 30;

// Seconds of one memcpy of n bytes into a buffer whose pages are all present.
double warm_memcpy_seconds(std::size_t n) {
  static std::size_t measured_for = 0;
  static double seconds = 0;
  if (measured_for == n) return seconds;
  ByteBuf src(n, 1), dst(n, 0);
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  measured_for = n;
  seconds = best;
  return seconds;
}

Rows make_rows(bool padded) {
  // i32 u16 f64 i64: 22 bytes of values in rows of 24. i64 f64 i32 u16 u16:
  // 24 bytes of values, no padding.
  const auto rt = padded ? row_type({{"a", "i32"}, {"b", "u16"}, {"c", "f64"}, {"d", "i64"}})
                         : row_type({{"a", "i64"}, {"b", "f64"}, {"c", "i32"}, {"d", "u16"}, {"e", "u16"}});
  ByteBuf data(kBytes / rt.row_size() * rt.row_size(), 7);
  return *Rows::from_bytes(rt, std::move(data));
}

// Runs `body` once per iteration and reports bytes per second and the ratio
// of its mean time to one warm memcpy of the same bytes.
template <class Body>
void measure(benchmark::State& state, std::size_t bytes, Body body) {
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["vs_warm_memcpy"] = total / static_cast<double>(state.iterations()) / warm_memcpy_seconds(bytes);
}

void BM_MemcpyIntoFreshBuffer(benchmark::State& state) {
  ByteBuf src(kBytes, 1);
  measure(state, kBytes, [&] {
    std::unique_ptr<std::uint8_t[]> dst(new std::uint8_t[kBytes]);
    std::memcpy(dst.get(), src.data(), kBytes);
    benchmark::DoNotOptimize(dst.get());
  });
}

void BM_Export(benchmark::State& state) {
  const Rows rows = make_rows(state.range(0) != 0);
  const std::size_t n = *rows.export_size();
  measure(state, n, [&] {
    auto out = rows.to_bytes();
    benchmark::DoNotOptimize(out->data());
  });
}

}  // namespace

BENCHMARK(BM_MemcpyIntoFreshBuffer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Export)->ArgName("padded")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_MAIN();
