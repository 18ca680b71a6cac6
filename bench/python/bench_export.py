"""Time of Rows.to_bytes() and Rows.to_numpy() on a large result against one
memcpy of the same bytes into a warm buffer (and into a fresh one).

Run: python bench/python/bench_export.py [MiB]   (default 1024)
"""

import ctypes
import os
import statistics
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads spin on small machines
import numpy as np  # noqa: E402

import _kvex_driver_py as kvex  # noqa: E402

# Two row types: one whose rows carry no padding (the export is whole-part
# copies) and the mix of i32, u16, f64 and i64 (rows of 24 bytes,
# 22 exported: every row is copied on its own).
ROW_TYPES = {
    "i64 f64 i32 u16 u16 (no padding)": [("a", "i64", False), ("b", "f64", False), ("c", "i32", False),
                                         ("d", "u16", False), ("e", "u16", False)],
    "i32 u16 f64 i64 (padded)": [("a", "i32", False), ("b", "u16", False), ("c", "f64", False),
                                 ("d", "i64", False)],
}


def timed(fn):
    start = time.perf_counter()
    out = fn()
    elapsed = time.perf_counter() - start
    del out
    return elapsed


def median_ms(fn, rounds):
    return statistics.median(timed(fn) for _ in range(rounds)) * 1e3


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    for label, cols in ROW_TYPES.items():
        row_size = kvex._rows_for_tests("t", cols, []).row_type.row_size
        n_rows = (mib << 20) // row_size
        data = np.random.default_rng(1).integers(0, 255, n_rows * row_size, dtype=np.uint8).tobytes()
        rows = kvex._rows_for_tests("t", cols, data)
        del data
        out_size = len(rows.to_bytes())
        src = np.ones(out_size, dtype=np.uint8)
        warm = np.zeros(out_size, dtype=np.uint8)

        def memcpy_warm():
            ctypes.memmove(warm.ctypes.data, src.ctypes.data, out_size)

        def memcpy_fresh():
            fresh = np.empty(out_size, dtype=np.uint8)
            ctypes.memmove(fresh.ctypes.data, src.ctypes.data, out_size)
            return fresh

        base = median_ms(memcpy_warm, rounds)
        print(f"{label}: {len(rows):,} rows, export of {out_size / 2**20:,.0f} MiB")
        print(f"  memcpy into a warm buffer   {base:8.1f} ms")
        for name, fn in (("memcpy into a fresh buffer", memcpy_fresh), ("Rows.to_bytes()", rows.to_bytes),
                         ("Rows.to_numpy()", rows.to_numpy)):
            t = median_ms(fn, rounds)
            print(f"  {name:<27} {t:8.1f} ms  ({t / base:.2f}x the warm memcpy)")
        del rows, src, warm


if __name__ == "__main__":
    main()
