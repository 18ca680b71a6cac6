"""Rows per second of Rows.to_list() against NumPy's .tolist() on the same
structured data (columns i32, u16, f64, i64), measured in the same run.

Run: python bench/python/bench_to_list.py [rows] [rounds]
"""

import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads spin on small machines
import numpy as np  # noqa: E402

import _kvex_driver_py as kvex  # noqa: E402

COLS = [("a", "i32", False), ("b", "u16", False), ("c", "f64", False), ("d", "i64", False)]


def build(n):
    dtype = np.dtype({"names": ["a", "b", "c", "d"], "formats": ["<i4", "<u2", "<f8", "<i8"],
                      "offsets": [0, 4, 6, 14], "itemsize": 24})
    assert kvex._rows_for_tests("t", COLS, []).row_type.row_size == dtype.itemsize
    k = np.arange(n)
    data = np.zeros(n, dtype=dtype)
    data["a"], data["b"], data["c"], data["d"] = k - n // 2, k & 0xFFFF, k * 0.5, k * 1_000_003
    return kvex._rows_for_tests("t", COLS, data.tobytes())


def best_rate(fn, n, rounds, keep):
    """Rows per second of the best round; with keep, the result is freed
    after the clock stops (conversion only), else before (conversion and
    freeing)."""
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        out = fn()
        if not keep:
            del out
        best = min(best, time.perf_counter() - start)
        out = None
    return n / best


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    rows = build(n)
    arr = rows.to_numpy()
    assert rows.to_list() == arr.tolist()
    print(f"{n:,} rows of {', '.join(t for _, t, _ in COLS)}")
    for keep, label in ((True, "conversion only"), (False, "conversion and freeing")):
        ours = best_rate(rows.to_list, n, rounds, keep)
        numpy = best_rate(arr.tolist, n, rounds, keep)
        print(f"  {label}:")
        print(f"    Rows.to_list()    {ours:14,.0f} rows/s")
        print(f"    ndarray.tolist()  {numpy:14,.0f} rows/s   (to_list is {ours / numpy:.2f}x)")
    print(f"  Rows.to_bytes()     {best_rate(rows.to_bytes, n, rounds, False):14,.0f} rows/s")
    print(f"  Rows.to_numpy()     {best_rate(rows.to_numpy, n, rounds, False):14,.0f} rows/s")


if __name__ == "__main__":
    main()
