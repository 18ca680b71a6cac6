"""A scan beside a query into Rows, on bench nodes that make their answers
as they send them (kvex-benchnode --generate): the scan's throughput over
the query's, and the peak resident size of each, rounds interleaved, each
mode in a process of its own (kvex-scan-bench).

    bench_scan.py CONNECT_STRING

The nodes must answer SCAN_TABLE with BENCH_SCAN_ROWS rows each and
QUERY_TABLE with BENCH_QUERY_ROWS rows each (run it through bench/run-scan,
which starts them). The scan is asked in BENCH_SCAN_PARTS parts (default 1),
one request a node each, which the bench nodes answer alike. KVEX_SCAN_BENCH
names the program; BENCH_ROUNDS (default 3) the rounds."""

import os
import statistics
import subprocess
import sys

import kvex

SCAN_TABLE = "bench_scan_big"
QUERY_TABLE = "bench_scan_query"
PARQUET_TABLE = "bench_scan_parquet"
COLUMNS = [("a", "i32"), ("b", "u16"), ("c", "f64"), ("d", "i64")]  # 24-byte rows, 2 bytes of padding


def run(program, conn, *args):
    out = subprocess.run([program, conn, *args], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{' '.join(args)} failed: {out.stderr.strip()}")
    fields = out.stdout.split()
    return {fields[i]: float(fields[i + 1]) for i in range(0, len(fields), 2)}


# The same scan through the kvex package: pyarrow RecordBatches, each
# dropped once counted; and to_parquet of the same rows.
PY_SCAN = r"""
import os, resource, sys, tempfile, time
import kvex
conn, table, mode, parts = sys.argv[1:5]
inf = float("inf")
# Parts along "a": the bench nodes answer each with the whole table.
cut = {"partitions": {"a": list(range(1, int(parts)))}} if int(parts) > 1 else {}
with kvex.connect(conn) as s:
    t0 = time.perf_counter()
    rows = 0
    if mode == "scan":
        for batch in s.scan(table, [[(-inf, inf)]], timeout=3600, **cut):
            rows += batch.num_rows
    else:
        with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_PARQUET_DIR")) as d:
            scan = s.scan(table, [[(-inf, inf)]], timeout=3600)
            scan.to_parquet(os.path.join(d, "out.parquet"))
            rows = scan.info.rows
    took = time.perf_counter() - t0
size = rows * 24
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(f"rows {rows} bytes {size} seconds {took:.4f} mib_s {size / 2**20 / took:.1f} peak_mib {peak:.1f}")
"""


def run_py(conn, table, mode, parts=1):
    out = subprocess.run([sys.executable, "-c", PY_SCAN, conn, table, mode, str(parts)], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"kvex {mode} failed: {out.stderr.strip()}")
    fields = out.stdout.split()
    return {fields[i]: float(fields[i + 1]) for i in range(0, len(fields), 2)}


def main():
    conn = sys.argv[1]
    program = os.environ["KVEX_SCAN_BENCH"]
    rounds = int(os.environ.get("BENCH_ROUNDS", "3"))
    with kvex.connect(conn) as session:
        for name in (SCAN_TABLE, QUERY_TABLE, PARQUET_TABLE):
            session.drop_table(name)
            session.create_table(kvex.Schema(name, COLUMNS))
        nodes = len(session.nodes())
    parts = int(os.environ.get("BENCH_SCAN_PARTS", "1"))
    want_scan = int(os.environ["BENCH_SCAN_ROWS"]) * nodes * parts
    want_query = int(os.environ["BENCH_QUERY_ROWS"]) * nodes
    scans, queries, pys = [], [], []
    for r in range(rounds):
        q = run(program, conn, "query", QUERY_TABLE)
        s = run(program, conn, "scan", SCAN_TABLE, "65536", str(parts))
        p = run_py(conn, SCAN_TABLE, "scan", parts)
        if p["rows"] != want_scan:
            sys.exit(f"kvex scan: {p['rows']:.0f} rows of {want_scan}")
        pys.append(p)
        if q["rows"] != want_query or s["rows"] != want_scan:
            sys.exit(f"rows: query {q['rows']:.0f} of {want_query}, scan {s['rows']:.0f} of {want_scan}")
        queries.append(q)
        scans.append(s)
        print(f"round {r + 1}: query {q['mib_s']:.0f} MiB/s (peak {q['peak_mib']:.0f} MiB), "
              f"scan {s['mib_s']:.0f} MiB/s (peak {s['peak_mib']:.0f} MiB), "
              f"kvex scan {p['mib_s']:.0f} MiB/s (peak {p['peak_mib']:.0f} MiB)", flush=True)
    med = lambda xs, k: statistics.median(x[k] for x in xs)  # noqa: E731
    print(f"scan of {scans[0]['bytes'] / 2**30:.1f} GiB from {nodes} nodes in {parts} part(s), query of "
          f"{queries[0]['bytes'] / 2**30:.2f} GiB, {rounds} rounds, medians")
    print(f"  scan throughput over the query's       {med(scans, 'mib_s') / med(queries, 'mib_s'):.2f}x  "
          f"(goal: at least 0.9x)  ({med(scans, 'mib_s'):.0f} / {med(queries, 'mib_s'):.0f} MiB/s)")
    print(f"  scan peak resident size                {med(scans, 'peak_mib'):.0f} MiB  (goal: at most 256 MiB)")
    print(f"  kvex Session.scan (RecordBatches) over the query  {med(pys, 'mib_s') / med(queries, 'mib_s'):.2f}x  "
          f"(goal: at least 0.9x)  ({med(pys, 'mib_s'):.0f} MiB/s)")
    print(f"  kvex Session.scan peak resident size   {med(pys, 'peak_mib'):.0f} MiB  (goal: at most 256 MiB)")
    if os.environ.get("BENCH_PARQUET", "1") != "0":
        pq = run_py(conn, PARQUET_TABLE, "parquet")
        print(f"  to_parquet of {pq['bytes'] / 2**30:.1f} GiB: {pq['mib_s']:.0f} MiB/s, peak resident size "
              f"{pq['peak_mib']:.0f} MiB  (goal: at most 512 MiB)")


if __name__ == "__main__":
    main()
