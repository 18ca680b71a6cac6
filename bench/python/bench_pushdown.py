"""A filter on a table's dimension through polars and DuckDB SQL beside the
same rows asked for by hand as boxes, on dev nodes (which select the rows a
box holds; bench nodes answer every box with everything): the bytes
received over the matching rows' bytes, and the time over the hand-written
query, rounds interleaved, medians.

    bench_pushdown.py CONNECT_STRING

BENCH_PUSH_MIB (the table, default 1024), BENCH_ROUNDS (default 5),
BENCH_SELECT (the share of rows the filter keeps, default 0.001)."""

import os
import statistics
import sys
import time

import duckdb
import numpy as np
import polars as pl

import kvex
import kvex.duckdb as kd
import kvex.polars as kp
from bench_common import fresh_table

TABLE = "bench_pushdown"
COLUMNS = [("x", "i64"), ("y", "f64"), ("z", "i64")]  # 24-byte rows, x the one dimension


def received(session, fn):
    before = session.metrics()["bytes_received"]
    t0 = time.perf_counter()
    out = fn()
    took = time.perf_counter() - t0
    return out, took, session.metrics()["bytes_received"] - before


def main():
    conn = sys.argv[1]
    mib = int(os.environ.get("BENCH_PUSH_MIB", "1024"))
    rounds = int(os.environ.get("BENCH_ROUNDS", "5"))
    share = float(os.environ.get("BENCH_SELECT", "0.001"))
    rows = mib * 2**20 // 24
    keep = max(int(rows * share), 1)
    with kvex.connect(conn, call_timeout=600) as session:
        schema = kvex.Schema(TABLE, COLUMNS)
        schema.cubef = "x"
        schema.weights = [1.0, 0.0, 0.0]
        fresh_table(session, schema)
        chunk = 8 << 20
        t0 = time.perf_counter()
        for first in range(0, rows, chunk):
            n = min(chunk, rows - first)
            data = np.zeros(n, dtype=[("x", "<i8"), ("y", "<f8"), ("z", "<i8")])
            data["x"] = np.arange(first, first + n)
            data["y"] = data["x"] * 0.5
            session.insert(TABLE, data, timeout=600)
        print(f"{rows:,} rows ({mib} MiB) loaded in {time.perf_counter() - t0:.1f} s; the filter keeps {keep:,} "
              f"({share:.3%}), {rounds} rounds, medians", flush=True)
        box = [[(0.0, float(keep - 1))]]
        frame = kp.scan_table(session, TABLE)
        con = duckdb.connect()
        kd.register(con, session, TABLE, "points")
        figures = {"by hand": [], "polars": [], "duckdb": []}
        for _ in range(rounds):
            got, t, b = received(session, lambda: session.query(TABLE, box, timeout=600))
            assert len(got) == keep, len(got)
            figures["by hand"].append((t, b))
            got, t, b = received(session, lambda: frame.filter(pl.col("x") < keep).collect())
            assert got.height == keep, got.height
            figures["polars"].append((t, b))
            got, t, b = received(session, lambda: con.sql(f"select * from points where x < {keep}").to_arrow_table())
            assert got.num_rows == keep, got.num_rows
            figures["duckdb"].append((t, b))
        matching = keep * 24
        hand_t = statistics.median(t for t, _ in figures["by hand"])
        for name in ("polars", "duckdb"):
            t = statistics.median(t for t, _ in figures[name])
            b = statistics.median(b for _, b in figures[name])
            print(f"  {name:7} bytes received over the matching rows' {b / matching:6.2f}x  (goal: at most 2x)   "
                  f"time over the same boxes by hand {t / hand_t:5.2f}x  (goal: at most 1.2x)  "
                  f"({t * 1e3:.1f} ms / {hand_t * 1e3:.1f} ms)")
        session.drop_table(TABLE)


if __name__ == "__main__":
    main()
