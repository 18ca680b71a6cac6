"""The module's Rows.to_pandas() of fixed-size rows beside
pd.DataFrame(rows.to_numpy()) of the same rows, rounds interleaved; medians
and their ratio (goal: at most 1.3x).

Run: python bench/python/bench_to_pandas.py [rows] [rounds]
"""

import os
import statistics
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads spin on small machines
import pandas as pd  # noqa: E402
from bench_to_list import COLS, build  # noqa: E402


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    rows = build(n)
    ours, numpy = [], []
    for _ in range(rounds):
        t0 = time.perf_counter()
        df = rows.to_pandas()
        t1 = time.perf_counter()
        ref = pd.DataFrame(rows.to_numpy())
        t2 = time.perf_counter()
        ours.append(t1 - t0)
        numpy.append(t2 - t1)
        assert df.shape == ref.shape
        del df, ref
    a, b = statistics.median(ours), statistics.median(numpy)
    print(f"{n:,} rows of {', '.join(t for _, t, _ in COLS)}, {rounds} rounds, medians")
    print(f"  Rows.to_pandas()                {a * 1000:9.1f} ms")
    print(f"  pd.DataFrame(rows.to_numpy())   {b * 1000:9.1f} ms")
    print(f"  to_pandas is {a / b:.2f}x (goal: at most 1.3x)")


if __name__ == "__main__":
    main()
