"""Runs the raw C client (bench/raw/kvex_raw_client.c) in each of its modes
against the nodes of a running cluster, on tables this script makes with
`kvex`, and checks that every mode gets the row counts the driver gets for
the same query.

    python bench/python/bench_raw.py CONNECT_STRING [ROWS] [INSERT_MiB] [ROUNDS]

ROWS (default 100,000) rows go into the table `bench_raw` for the bulk
modes, which query it whole; the fan-out mode queries one of the ten points
of `bench_raw_point`; the insert mode sends INSERT_MiB (default 16) of packed
rows to every node, into `bench_raw_insert`, in turn with a `kvex` insert of
the same rows, the table emptied after each. ROUNDS (default 3) is the
number of whole-table queries of each bulk mode and of inserts each way, and
200 times it the number of one-row round trips. The client is build/bench/bench/kvex-raw-client unless
KVEX_RAW_CLIENT names another. Prints the client's `key=value` lines as they
come, then `driver_*` figures of the same queries through `kvex`; asserts
nothing about time.
"""

import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import kvex
from bench_common import BOX, fresh_table, ten_points

TABLE = "bench_raw"
POINT_TABLE = "bench_raw_point"
INSERT_TABLE = "bench_raw_insert"
ROOT = pathlib.Path(__file__).resolve().parents[2]


def fail(message):
    sys.exit(f"bench_raw: {message}")


def make_schema(name):
    schema = kvex.Schema(name, [("x", "f64"), ("y", "f64"), ("id", "i64"), ("v", "i32")])
    schema.cubef = "x / 10 + y / 10 * 10"
    schema.weights = [1.0, 1.0, 0.0, 0.0]  # boxes are over (x, y)
    return schema


def packed_rows(schema, first, n):
    """Rows (i, i, i, i) for i in [first, first + n), in the table's layout."""
    dtype = np.dtype({"names": ["x", "y", "id", "v"], "formats": ["<f8", "<f8", "<i8", "<i4"],
                      "offsets": [0, 8, 16, 24], "itemsize": schema.row_type.row_size})
    rows = np.zeros(n, dtype=dtype)
    i = np.arange(first, first + n)
    rows["x"] = rows["y"] = i
    rows["id"] = i
    rows["v"] = i.astype(np.int32)
    return rows.tobytes()


def run_client(mode, *args, quiet=False):
    client = os.environ.get("KVEX_RAW_CLIENT", str(ROOT / "build/bench/bench/kvex-raw-client"))
    out = subprocess.run([client, mode, *map(str, args)], capture_output=True, text=True)
    if out.returncode != 0:
        fail(f"kvex-raw-client {mode} failed ({out.returncode}): {out.stderr.strip()}")
    line = out.stdout.strip().splitlines()[-1]
    if not quiet:
        print(line, flush=True)
    return dict(kv.split("=", 1) for kv in line.split())


def check(what, raw, driver):
    if raw != driver:
        fail(f"{what}: the raw client got {raw} rows, the driver {driver}")


def timed(f):
    t0 = time.perf_counter()
    result = f()
    return result, time.perf_counter() - t0


def main():
    if not 2 <= len(sys.argv) <= 5:
        fail("usage: bench_raw.py CONNECT_STRING [ROWS] [INSERT_MiB] [ROUNDS]")
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    mib = int(sys.argv[3]) if len(sys.argv) > 3 else 16
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    session = kvex.connect(sys.argv[1])
    try:
        schema = fresh_table(session, make_schema(TABLE))
        if session.insert(TABLE, packed_rows(schema, 0, rows), timeout=600) != rows:
            fail(f"the insert did not take {rows} rows")
        addrs = ",".join(n.address for n in session.nodes())

        # Whole table: the box of kvex.RANGE_ALL in one dimension.
        whole = [[kvex.RANGE_ALL]]
        driver_s = []
        for _ in range(rounds):
            got, s = timed(lambda: session.query(TABLE, whole, timeout=600))
            driver_s.append(s)
        check("whole table", len(got), rows)
        for mode in ("bulk-epoll", "bulk-threads"):
            r = run_client(mode, "--table", TABLE, "--dims", 1, "--rounds", rounds, addrs)
            check(mode, int(r["rows"]), len(got))
        print(f"mode=driver-bulk rows={len(got)} median_s={statistics.median(driver_s):.6f}")

        # One row: a table of ten points, as the latency benchmarks query.
        ten_points(session, POINT_TABLE)
        one = session.query(POINT_TABLE, [BOX])
        check("one row", len(one), 1)
        box = ",".join(str(v) for pair in BOX for v in pair)
        r = run_client("fanout", "--table", POINT_TABLE, "--box", box, "--rounds", 200 * rounds, "--warmup", 100,
                       addrs)
        check("fanout", int(r["rows"]), len(one))
        us = []
        for _ in range(100):
            session.query(POINT_TABLE, [BOX])
        for _ in range(200 * rounds):
            _, s = timed(lambda: session.query(POINT_TABLE, [BOX]))
            us.append(s * 1e6)
        q = statistics.quantiles(us, n=10)
        print(f"mode=driver-fanout rows={len(one)} median_us={statistics.median(us):.1f} p10_us={q[0]:.1f} "
              f"p90_us={q[8]:.1f}")

        # Inserts, the raw client's and the driver's in turn, each into the
        # emptied table.
        ischema = fresh_table(session, make_schema(INSERT_TABLE))
        row_size = ischema.row_type.row_size
        n = mib * 2**20 // row_size
        data = packed_rows(ischema, 0, n)
        driver_s = []
        with tempfile.NamedTemporaryFile(prefix="kvex-raw-rows-") as f:
            f.write(data)
            f.flush()
            for _ in range(rounds):
                r = run_client("insert", "--table", INSERT_TABLE, "--row-size", row_size, "--rows-file", f.name,
                               addrs)
                check("insert (stored)", int(r["stored"]), n)
                check("insert (table)", len(session.query(INSERT_TABLE, whole, timeout=600)), n)
                session.delete(INSERT_TABLE, whole, timeout=600)
                stored, s = timed(lambda: session.insert(INSERT_TABLE, data, timeout=600))
                check("driver insert", stored, n)
                driver_s.append(s)
                session.delete(INSERT_TABLE, whole, timeout=600)
        s = statistics.median(driver_s)
        print(f"mode=driver-insert rows={n} median_s={s:.6f} mib_per_s={n * row_size / 2**20 / s:.1f}")
    finally:
        for t in (TABLE, POINT_TABLE, INSERT_TABLE):
            session.drop_table(t)
        session.close()


if __name__ == "__main__":
    main()
