"""A scan beside a query into Rows, on bench nodes that make their answers
as they send them (kvex-benchnode --generate): the scan's throughput over
the query's, and the peak resident size of each, rounds interleaved, each
mode in a process of its own (kvex-scan-bench).

    bench_scan.py CONNECT_STRING

The nodes must answer SCAN_TABLE with BENCH_SCAN_ROWS rows each and
QUERY_TABLE with BENCH_QUERY_ROWS rows each (run it through bench/run-scan,
which starts them). KVEX_SCAN_BENCH names the program; BENCH_ROUNDS (default
3) the rounds."""

import os
import statistics
import subprocess
import sys

import kvex

SCAN_TABLE = "bench_scan_big"
QUERY_TABLE = "bench_scan_query"
COLUMNS = [("a", "i32"), ("b", "u16"), ("c", "f64"), ("d", "i64")]  # 24-byte rows, 2 bytes of padding


def run(program, conn, *args):
    out = subprocess.run([program, conn, *args], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{' '.join(args)} failed: {out.stderr.strip()}")
    fields = out.stdout.split()
    return {fields[i]: float(fields[i + 1]) for i in range(0, len(fields), 2)}


def main():
    conn = sys.argv[1]
    program = os.environ["KVEX_SCAN_BENCH"]
    rounds = int(os.environ.get("BENCH_ROUNDS", "3"))
    with kvex.connect(conn) as session:
        for name in (SCAN_TABLE, QUERY_TABLE):
            session.drop_table(name)
            session.create_table(kvex.Schema(name, COLUMNS))
        nodes = len(session.nodes())
    want_scan = int(os.environ["BENCH_SCAN_ROWS"]) * nodes
    want_query = int(os.environ["BENCH_QUERY_ROWS"]) * nodes
    scans, queries = [], []
    for r in range(rounds):
        q = run(program, conn, "query", QUERY_TABLE)
        s = run(program, conn, "scan", SCAN_TABLE)
        if q["rows"] != want_query or s["rows"] != want_scan:
            sys.exit(f"rows: query {q['rows']:.0f} of {want_query}, scan {s['rows']:.0f} of {want_scan}")
        queries.append(q)
        scans.append(s)
        print(f"round {r + 1}: query {q['mib_s']:.0f} MiB/s (peak {q['peak_mib']:.0f} MiB), "
              f"scan {s['mib_s']:.0f} MiB/s (peak {s['peak_mib']:.0f} MiB)", flush=True)
    med = lambda xs, k: statistics.median(x[k] for x in xs)  # noqa: E731
    print(f"scan of {scans[0]['bytes'] / 2**30:.1f} GiB from {nodes} nodes, query of "
          f"{queries[0]['bytes'] / 2**30:.2f} GiB, {rounds} rounds, medians")
    print(f"  scan throughput over the query's       {med(scans, 'mib_s') / med(queries, 'mib_s'):.2f}x  "
          f"(goal: at least 0.9x)  ({med(scans, 'mib_s'):.0f} / {med(queries, 'mib_s'):.0f} MiB/s)")
    print(f"  scan peak resident size                {med(scans, 'peak_mib'):.0f} MiB  (goal: at most 256 MiB)")


if __name__ == "__main__":
    main()
