// A scan beside a query into Rows, through the core, against running nodes:
//
//   kvex-scan-bench CONNECT_STRING query TABLE      one range query of the whole table into Rows
//   kvex-scan-bench CONNECT_STRING scan TABLE [BATCH_ROWS [PARTS]]
//                                                   the same rows as a scan, each batch dropped once counted,
//                                                   asked in PARTS requests a node (default 1), one after
//                                                   another: bench nodes answer each with the whole table
//
// Prints one line: rows, bytes of rows, seconds, MiB/s, and the process's
// peak resident size (VmHWM) in MiB. Each mode runs in a process of its own
// (bench/python/bench_scan.py runs them, rounds interleaved), so that the
// peak belongs to that mode alone. The table must exist.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "kvex/session/scan.hpp"
#include "kvex/session/session.hpp"

namespace {

using namespace std::chrono_literals;

double peak_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: kvex-scan-bench CONNECT_STRING query TABLE | scan TABLE [BATCH_ROWS [PARTS]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string conn = argv[1], mode = argv[2], table = argv[3];
  if (mode != "query" && mode != "scan") return usage();
  const std::uint64_t batch_rows = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 65536;
  const std::uint64_t parts = argc > 5 ? std::max<std::uint64_t>(std::strtoull(argv[5], nullptr, 10), 1) : 1;
  kvex::SessionConfig cfg(conn);
  cfg.call_timeout = kvex::Duration{3600, 0};
  auto session = kvex::start_session(cfg);
  if (session.wait_status(kvex::LoopStatus::Kind::Connected, 30s).kind != kvex::LoopStatus::Kind::Connected) {
    std::fprintf(stderr, "the session did not connect\n");
    return 1;
  }
  for (int i = 0; i < 200 && !session.table_schema(table).wait(); ++i) std::this_thread::sleep_for(25ms);
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<kvex::Hrect> all = {kvex::Hrect::from_intervals({{-inf, inf}})};
  std::uint64_t rows = 0, bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  if (mode == "query") {
    auto r = session.range_query(table, all).wait();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
      return 1;
    }
    rows = r->len();
    bytes = rows * r->rtype().row_size();
  } else {
    kvex::ScanOptions opts{.batch_rows = batch_rows};
    opts.then.assign(parts - 1, all);
    auto scan = session.scan(table, all, opts);
    for (;;) {
      auto next = scan.next();
      if (!next) {
        std::fprintf(stderr, "%s\n", next.error().to_string().c_str());
        return 1;
      }
      if (!*next) break;
      rows += (*next)->len();
      bytes += (*next)->len() * (*next)->rtype().row_size();
    }
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("rows %llu bytes %llu seconds %.4f mib_s %.1f peak_mib %.1f\n", static_cast<unsigned long long>(rows),
              static_cast<unsigned long long>(bytes), s, static_cast<double>(bytes) / (1 << 20) / s, peak_mib());
  session.stop();
  return 0;
}
