"""A bulk read through kvex.dask with one and with two worker processes,
beside the same read through one kvex session in this process.

    python bench/python/bench_dask.py CONNECT_STRING

Fills a table of 32-byte rows (x i64, y f64, z f64, w i64) with BENCH_MIB
mebibytes of them (default 1024), then times, BENCH_ROUNDS times each
(default 3), rounds interleaved:

- one session: ``session.query(...).to_pandas()`` of the whole box;
- Dask, 1 and 2 worker processes (one thread each): ``kvex.dask.read_table``
  of the same box in BENCH_PARTITIONS partitions (default 8), each worker
  building its partitions' pandas frames; only their lengths come back to
  this process, so the figure is the read, not the gathering of a frame.

Each Dask cluster reads once before the timed rounds (its workers open
their sessions then); a path whose first read raises is reported with the
error and left out, and a round that a change of the cluster interrupted
(kvex.Interrupted: a read of one session is asked again once; Dask computes
a partition up to three times) is counted and left out of the figures. Prints medians, with MiB/s; asserts nothing about
time, and exits non-zero only when a read misses rows.
"""

import os
import statistics
import sys
import time

import numpy as np

import kvex
import kvex.dask
from bench_common import fresh_table

TABLE = "bench_dask"
ROW = 32


def fill(session, rows):
    schema = kvex.Schema(TABLE, [("x", "i64"), ("y", "f64"), ("z", "f64"), ("w", "i64")])
    schema.cubef = "x / 65536"
    fresh_table(session, schema)
    chunk = 1 << 20
    for start in range(0, rows, chunk):
        x = np.arange(start, min(rows, start + chunk), dtype=np.int64)
        data = np.zeros(len(x), dtype=[("x", "<i8"), ("y", "<f8"), ("z", "<f8"), ("w", "<i8")])
        data["x"], data["y"], data["z"], data["w"] = x, x * 0.5, -x * 0.25, x * 7
        session.insert(TABLE, data)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bench_dask.py CONNECT_STRING")
    conn = sys.argv[1]
    mib = float(os.environ.get("BENCH_MIB", "1024"))
    rounds = int(os.environ.get("BENCH_ROUNDS", "3"))
    partitions = int(os.environ.get("BENCH_PARTITIONS", "8"))
    rows = int(mib * (1 << 20)) // ROW
    box = [[(0, rows - 1)]]

    from distributed import Client, LocalCluster

    session = kvex.connect(conn)
    clusters = {}
    try:
        t0 = time.perf_counter()
        fill(session, rows)
        print(f"filled {TABLE}: {rows} rows of {ROW} bytes ({mib:g} MiB) in {time.perf_counter() - t0:.1f} s")
        for workers in (1, 2):
            cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0")
            clusters[workers] = (cluster, Client(cluster, set_as_default=False))

        def one_session():
            return len(session.query(TABLE, box).to_pandas())

        def dask_read(workers):
            client = clusters[workers][1]
            frame = kvex.dask.read_table(conn, TABLE, box, partitions=partitions)
            # A partition that a change of the cluster interrupted is read again.
            return int(client.compute(frame.map_partitions(len).sum(), retries=2).result())

        paths = {"one kvex session": one_session}
        for workers in (1, 2):
            paths[f"dask, {workers} worker process{'es' if workers > 1 else ''}"] = lambda w=workers: dask_read(w)
        failed = {}
        for name, path in list(paths.items()):
            try:
                n = path()  # also opens the workers' sessions
            except kvex.Error as e:
                failed[name] = f"{type(e).__name__}: {e}"
                del paths[name]
                continue
            if n != rows:
                sys.exit(f"bench_dask: {name} missed rows")
        times = {name: [] for name in paths}
        interrupted = {name: 0 for name in paths}
        for _ in range(rounds):
            for name, path in paths.items():
                t = time.perf_counter()
                try:
                    n = path()
                except kvex.Interrupted:
                    interrupted[name] += 1
                    continue
                times[name].append(time.perf_counter() - t)
                if n != rows:
                    sys.exit(f"bench_dask: {name} read {n} rows of {rows}")
    finally:
        for cluster, client in clusters.values():
            client.close()
            cluster.close()
        session.drop_table(TABLE)
        session.close()

    print(f"read of {mib:g} MiB ({rows} rows) into pandas frames, {partitions} Dask partitions, "
          f"median of {rounds} rounds")
    for name, error in failed.items():
        print(f"{name:28s} failed: {error}")
    for name, ts in times.items():
        lost = f"   {interrupted[name]} round(s) interrupted" if interrupted[name] else ""
        if not ts:
            print(f"{name:28s} every round interrupted")
            continue
        m = statistics.median(ts)
        print(f"{name:28s} {m:8.2f} s   {mib / m:8.0f} MiB/s   (min {min(ts):.2f}, max {max(ts):.2f}){lost}")


if __name__ == "__main__":
    main()
