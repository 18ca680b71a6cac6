"""A bulk read through each engine with two workers (Dask, Spark, Ray)
beside one ``Session.query`` of the same rows, with the time and the peak
memory of each.

    python bench/python/bench_engines.py CONNECT_STRING

Fills a table of 32-byte rows (x i64, y f64, z f64, w i64) with BENCH_MIB
mebibytes of them (default 1024), then reads the whole of it, BENCH_ROUNDS
times (default 2) on each path, every path in a fresh process of its own:

- session: ``kvex.connect(...).query(table, box).to_arrow()``;
- dask: ``kvex.dask.read_arrow`` in BENCH_PARTITIONS partitions (default 8)
  on a LocalCluster of 2 worker processes, only each partition's row count
  coming back;
- spark: the "kvex" data source on ``local[2]``, ``count()`` of the frame
  (every partition's batches are read and counted on the executors);
- ray: ``kvex.ray.read_table`` with ``num_cpus=2``, the rows of every block
  counted on the workers (``map_batches``), only the counts gathered.

Time is the read only (the engine is started, and has read once, before).
Memory is the peak of the summed resident sizes of the path's process and
all its descendants (workers, the JVM, Ray's daemons), sampled every 50 ms
over the whole run, startup included; the peak of a session's process
alone is in the same column for the session path. Prints medians; asserts
nothing about time, and exits non-zero only when a read misses rows.
"""

import json
import os
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

import kvex

TABLE = "bench_engines"
ROW = 32
PATHS = ("session", "dask", "spark", "ray")


def fill(session, rows):
    from bench_common import fresh_table

    schema = kvex.Schema(TABLE, [("x", "i64"), ("y", "f64"), ("z", "f64"), ("w", "i64")])
    schema.cubef = "x / 65536"
    fresh_table(session, schema)
    chunk = 1 << 20
    for start in range(0, rows, chunk):
        x = np.arange(start, min(rows, start + chunk), dtype=np.int64)
        data = np.zeros(len(x), dtype=[("x", "<i8"), ("y", "<f8"), ("z", "<f8"), ("w", "<i8")])
        data["x"], data["y"], data["z"], data["w"] = x, x * 0.5, -x * 0.25, x * 7
        session.insert(TABLE, data)


# ---- One path, in a process of its own ---------------------------------------------


def _session_path(conn, rows, rounds, partitions):
    with kvex.connect(conn) as s:
        s.query(TABLE, [[(0, 0)]])
        for _ in range(rounds):
            t = time.perf_counter()
            n = s.query(TABLE, [[(0, rows - 1)]]).to_arrow().num_rows
            yield time.perf_counter() - t, n


def _count(table):
    return table.num_rows


def _dask_path(conn, rows, rounds, partitions):
    import dask
    from distributed import Client, LocalCluster

    import kvex.dask

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with Client(cluster):
            def once():
                parts = kvex.dask.read_arrow(conn, TABLE, [[(0, rows - 1)]], partitions=partitions)
                return sum(dask.compute(*[dask.delayed(_count)(p) for p in parts]))

            once()
            for _ in range(rounds):
                t = time.perf_counter()
                n = once()
                yield time.perf_counter() - t, n


def _spark_path(conn, rows, rounds, partitions):
    from pyspark.sql import SparkSession

    import kvex.spark

    os.environ["PYSPARK_PYTHON"] = sys.executable
    spark = (
        SparkSession.builder.master("local[2]").config("spark.ui.enabled", "false")
        .config("spark.driver.bindAddress", "127.0.0.1").config("spark.driver.host", "127.0.0.1").getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    kvex.spark.register(spark)
    frame = (spark.read.format("kvex").option("zk", conn).option("table", TABLE)
             .option("boxes", json.dumps([[[0, rows - 1]]])).option("partitions", str(partitions)).load())
    frame.count()
    for _ in range(rounds):
        t = time.perf_counter()
        n = frame.count()
        yield time.perf_counter() - t, n
    spark.stop()


def _ray_path(conn, rows, rounds, partitions):
    import ray

    import kvex.ray

    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    ray.data.DataContext.get_current().enable_progress_bars = False

    def once():
        ds = kvex.ray.read_table(conn, TABLE, [[(0, rows - 1)]], partitions=partitions)
        counted = ds.map_batches(lambda b: {"n": np.array([len(b["x"])])}, batch_format="numpy", batch_size=None)
        return int(sum(r["n"] for r in counted.take_all()))

    once()
    for _ in range(rounds):
        t = time.perf_counter()
        n = once()
        yield time.perf_counter() - t, n
    ray.shutdown()


def run_one(path, conn, rows, rounds, partitions):
    run = {"session": _session_path, "dask": _dask_path, "spark": _spark_path, "ray": _ray_path}[path]
    for seconds, n in run(conn, rows, rounds, partitions):
        print(json.dumps({"seconds": seconds, "rows": n}), flush=True)


# ---- Peak memory of a process tree --------------------------------------------------


def _tree_rss(pid):
    import psutil

    try:
        root = psutil.Process(pid)
        procs = [root, *root.children(recursive=True)]
    except psutil.NoSuchProcess:
        return 0
    total = 0
    for p in procs:
        try:
            total += p.memory_info().rss
        except psutil.NoSuchProcess:
            pass
    return total


def measure(path, conn, rows, rounds, partitions):
    child = subprocess.Popen(
        [sys.executable, __file__, "--one", path, conn, str(rows), str(rounds), str(partitions)],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
    )
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.wait(0.05):
            peak[0] = max(peak[0], _tree_rss(child.pid))

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    out, _ = child.communicate()
    done.set()
    sampler.join()
    results = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    return child.returncode, results, peak[0]


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--one":
        path, conn, rows, rounds, partitions = sys.argv[2], sys.argv[3], *map(int, sys.argv[4:7])
        run_one(path, conn, rows, rounds, partitions)
        return
    if len(sys.argv) != 2:
        sys.exit("usage: bench_engines.py CONNECT_STRING")
    conn = sys.argv[1]
    mib = float(os.environ.get("BENCH_MIB", "1024"))
    rounds = int(os.environ.get("BENCH_ROUNDS", "2"))
    partitions = int(os.environ.get("BENCH_PARTITIONS", "8"))
    paths = os.environ.get("BENCH_PATHS", ",".join(PATHS)).split(",")
    rows = int(mib * (1 << 20)) // ROW
    with kvex.connect(conn) as session:
        fill(session, rows)
    print(f"{rows} rows of {ROW} bytes ({mib:.0f} MiB), {partitions} partitions, 2 workers, {rounds} rounds")
    print(f"{'path':<8} {'median s':>9} {'MiB/s':>8} {'peak MiB':>9}")
    missed = False
    for path in paths:
        code, results, peak = measure(path, conn, rows, rounds, partitions)
        if code != 0 or not results:
            print(f"{path:<8} failed (exit {code})")
            continue
        missed |= any(r["rows"] != rows for r in results)
        median = statistics.median(r["seconds"] for r in results)
        print(f"{path:<8} {median:>9.2f} {mib / median:>8.0f} {peak / (1 << 20):>9.0f}", flush=True)
    if missed:
        sys.exit("a read missed rows")


if __name__ == "__main__":
    main()
