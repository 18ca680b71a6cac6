"""Rows per second of Rows.to_list() against NumPy's .tolist() on the same
structured data, and of to_bytes()/to_numpy(). Run: python bench/python/bench_to_list.py [rows]"""

import struct
import sys
import time

import numpy as np

import _kvex_driver_py as kvex

COLS = [("a", "i32", False), ("b", "f64", False), ("c", "u16", False), ("d", "ts", False)]


def build(n):
    size = kvex._rows_for_tests("t", COLS, []).row_type.row_size
    rows = [struct.pack("<idHd", k, k * 0.5, k & 0xFFFF, 1e9 + k).ljust(size, b"\0") for k in range(n)]
    return kvex._rows_for_tests("t", COLS, rows)


def rate(fn, n, rounds=5):
    best = min(timed(fn) for _ in range(rounds))
    return n / best


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rows = build(n)
    arr = rows.to_numpy()
    ours = rate(rows.to_list, n)
    numpy = rate(arr.tolist, n)
    print(f"to_list:        {ours:14,.0f} rows/s")
    print(f"numpy .tolist:  {numpy:14,.0f} rows/s  (to_list is {ours / numpy:.2f}x)")
    print(f"to_bytes:       {rate(rows.to_bytes, n):14,.0f} rows/s")
    print(f"to_numpy:       {rate(rows.to_numpy, n):14,.0f} rows/s")


if __name__ == "__main__":
    main()
