"""What the kvex package costs over the module: a one-row range query through
`kvex.Session.query` beside the same query through the module's
`SessionHandle.range_query`, both on one cluster, one of each per round.

    python bench/python/bench_kvex.py CONNECT_STRING [N]

The kvex call releases the interpreter lock while it waits, checks Python's
logging levels and its time limit; the module's call keeps the lock. Prints
medians, p10 and p90 of both and the difference of the medians (the goal is
at most 5 µs); asserts nothing about time.
"""

import statistics
import sys
import time

import _kvex_driver_py as module
import kvex
from bench_common import BOX, ten_points

TABLE = "bench_kvex"


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: bench_kvex.py CONNECT_STRING [N]")
    conn, n = sys.argv[1], int(sys.argv[2]) if len(sys.argv) == 3 else 3000
    session = kvex.connect(conn)
    handle = module.SessionConfig(conn).build()
    while handle.status() != module.SessionStatus.Connected:
        time.sleep(0.01)

    ten_points(session, TABLE)
    while handle.table_schema(TABLE) is None:  # the module's session knows it too
        time.sleep(0.01)

    try:
        for _ in range(200):  # both paths warm
            assert len(session.query(TABLE, [BOX])) == 1
            assert len(handle.range_query(TABLE, [BOX])) == 1
        ours, theirs = [], []
        clock = time.perf_counter_ns
        for _ in range(n):
            t0 = clock()
            session.query(TABLE, [BOX])
            t1 = clock()
            handle.range_query(TABLE, [BOX])
            t2 = clock()
            ours.append((t1 - t0) / 1000)
            theirs.append((t2 - t1) / 1000)
    finally:
        session.drop_table(TABLE)
        session.close()
        handle.stop()

    def line(name, xs):
        q = statistics.quantiles(xs, n=10)
        return f"{name:28s} median {statistics.median(xs):8.1f} µs   p10 {q[0]:8.1f}   p90 {q[-1]:8.1f}"

    print(f"one-row range query over the cluster's live nodes, {n} rounds")
    print(line("kvex Session.query", ours))
    print(line("module range_query", theirs))
    diff = statistics.median(ours) - statistics.median(theirs)
    print(f"kvex costs {diff:+.1f} µs a query over the module (goal: at most +5 µs), "
          f"ratio {statistics.median(ours) / statistics.median(theirs):.3f}")


if __name__ == "__main__":
    main()
