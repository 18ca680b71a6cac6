"""kvex Rows.to_arrow() of a large fixed-width result beside one memcpy of
the result's bytes into a fresh buffer, rounds interleaved; medians and
their ratio (goal: at most 1.5x). Also the other ways out, for reference.

Run: python bench/python/bench_to_arrow.py [MiB] [ROUNDS]   (default 1024, 5)
"""

import ctypes
import os
import statistics
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads spin on small machines
import numpy as np  # noqa: E402
import pyarrow as pa  # noqa: E402

import _kvex_driver_py as m  # noqa: E402
import kvex  # noqa: E402
from bench_export import ROW_TYPES as EXPORT_ROW_TYPES  # noqa: E402
from bench_export import timed  # noqa: E402

PADDED = EXPORT_ROW_TYPES["i32 u16 f64 i64 (padded)"]

# Rows of 24 bytes (22 of values, then padding), and rows with a pair.
ROW_TYPES = {
    "i32 u16 f64 i64": PADDED,
    "i64 epoch i32range f64": [("k", "i64", False), ("t", "epoch", False), ("r", "i32range", False),
                               ("x", "f64", False)],
}


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    # Memory the run will need, taken and given back once first, so that the
    # kernel's reclaiming of its caches does not land on the first figures.
    warm = np.ones(4 * (mib << 20), dtype=np.uint8)
    del warm
    for label, cols in ROW_TYPES.items():
        row_size = m._rows_for_tests("t", cols, []).row_type.row_size
        n_rows = (mib << 20) // row_size
        data = np.random.default_rng(1).integers(0, 255, n_rows * row_size, dtype=np.uint8)
        rows = kvex.Rows(m._rows_for_tests("t", cols, data))
        size = data.nbytes

        def memcpy_fresh():
            fresh = np.empty(size, dtype=np.uint8)
            ctypes.memmove(fresh.ctypes.data, data.ctypes.data, size)
            return fresh

        assert rows.to_arrow().num_rows == n_rows
        base, ours, batches = [], [], []
        for r in range(rounds + 1):  # the first round only warms up
            times = [timed(memcpy_fresh), timed(rows.to_arrow),
                     timed(lambda: sum(b.num_rows for b in rows.iter_batches(1 << 20)))]
            if r:
                for series, t in zip((base, ours, batches), times):
                    series.append(t)
        b, a, it = statistics.median(base), statistics.median(ours), statistics.median(batches)
        print(f"{label}: {n_rows:,} rows of {row_size} bytes ({size / 2**20:,.0f} MiB), {rounds} rounds, medians")
        print(f"  memcpy into a fresh buffer        {b * 1e3:8.1f} ms")
        print(f"  Rows.to_arrow()                   {a * 1e3:8.1f} ms  ({a / b:.2f}x; goal: at most 1.5x)")
        print(f"  iter_batches(2**20), all of them  {it * 1e3:8.1f} ms  ({it / b:.2f}x)")
        for name, fn in (("to_polars()", rows.to_polars), ("to_numpy()", rows.to_numpy)):
            t = statistics.median(timed(fn) for _ in range(max(1, rounds // 2)))
            print(f"  {name:<33} {t * 1e3:8.1f} ms  ({t / b:.2f}x)")
        del rows, data
    _ = pa  # imported up front so its start-up is not timed


if __name__ == "__main__":
    main()
