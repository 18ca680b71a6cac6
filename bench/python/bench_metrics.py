"""What counting costs: one-row range queries on a `kvex` session that counts
(the default) beside one that does not (started with KVEX_METRICS=0), rounds
interleaved so that load from elsewhere hits both alike.

    python bench/python/bench_metrics.py CONNECT_STRING [QUERIES] [ROUNDS]

Each round runs QUERIES queries (default 2000) on each session; prints the
median time of a query for each and their ratio (the goal is within 2 %);
asserts nothing about time.
"""

import os
import statistics
import sys
import time

import kvex
from bench_common import BOX, ten_points

TABLE = "bench_metrics"


def connect(conn, counting):
    old = os.environ.get("KVEX_METRICS")
    os.environ["KVEX_METRICS"] = "1" if counting else "0"
    try:
        return kvex.connect(conn)
    finally:
        if old is None:
            del os.environ["KVEX_METRICS"]
        else:
            os.environ["KVEX_METRICS"] = old


def round_of(session, n):
    start = time.perf_counter()
    for _ in range(n):
        if len(session.query(TABLE, [BOX])) != 1:
            raise AssertionError("a query missed its row")
    return (time.perf_counter() - start) / n


def main():
    if not 2 <= len(sys.argv) <= 4:
        sys.exit("usage: bench_metrics.py CONNECT_STRING [QUERIES] [ROUNDS]")
    conn = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 9
    on, off = connect(conn, True), connect(conn, False)
    try:
        ten_points(on, TABLE)
        deadline = time.monotonic() + 30
        while TABLE not in [t.name for t in off.tables()]:
            if time.monotonic() > deadline:
                raise AssertionError(f"the second session never saw table {TABLE}")
            time.sleep(0.01)
        times = {"counting": [], "not counting": []}
        for s in (on, off):
            round_of(s, 200)  # warm
        for r in range(rounds):
            # Which goes first alternates, so neither always follows the other.
            order = [("counting", on), ("not counting", off)]
            for name, s in order if r % 2 == 0 else reversed(order):
                times[name].append(round_of(s, n))
        if on.metrics()["commands"]["range_query"]["ok"] < rounds * n:
            raise AssertionError("the counting session did not count")
        if off.metrics()["commands"]["range_query"]["count"] != 0:
            raise AssertionError("KVEX_METRICS=0 did not turn counting off")
        print(f"one-row range queries: {n} a round, {rounds} rounds, medians")
        med = {k: statistics.median(v) for k, v in times.items()}
        for k, v in med.items():
            print(f"{k:14} {v * 1e6:8.1f} µs a query")
        print(f"ratio counting / not counting: {med['counting'] / med['not counting']:.3f} (goal: at most 1.02)")
    finally:
        on.close()
        off.close()


if __name__ == "__main__":
    main()
