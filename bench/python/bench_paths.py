"""The driver's data paths beside the raw C client (kvex-raw-client) on the
same nodes, rounds interleaved so that load from elsewhere hits both alike;
prints each figure as a ratio of medians next to its goal. bench/run starts
the cluster and calls this.

    python bench/python/bench_paths.py CONNECT_STRING

Environment: BENCH_MIB (the bulk result, default 1024), BENCH_INSERT_MIB
(one insert, default 256), BENCH_ROUNDS (default 5), BENCH_ONE_ROW (one-row
round trips a round, default 400), KVEX_RAW_CLIENT (the client's path).
Asserts nothing about time; exits non-zero only when the two sides disagree
on what they read or stored.
"""

import os
import statistics
import sys
import tempfile
import time

import _kvex_driver_py as m
import kvex
from bench_common import BOX, fresh_table, ten_points
from bench_raw import check, make_schema, packed_rows, run_client

TABLE = "bench_paths"
POINT_TABLE = "bench_paths_point"
INSERT_TABLE = "bench_paths_insert"
WHOLE = [[kvex.RANGE_ALL]]


def module_session(conn):
    """A session of the module, connected: its calls block with the
    interpreter lock held, as the module's callers see them."""
    handle = m.SessionConfig(conn).build()
    deadline = time.monotonic() + 30
    while handle.status() != m.SessionStatus.Connected:
        if time.monotonic() > deadline:
            sys.exit("bench_paths: the module's session did not connect")
        time.sleep(0.001)
    return handle


def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak():
    # Writing 5 to clear_refs starts the peak resident size (VmHWM) anew.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


def report(name, driver, raw, unit, goal):
    print(f"{name:<44} driver {driver:10.3f} {unit}  raw {raw:10.3f} {unit}  ratio {driver / raw:5.2f}x  ({goal})")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bench_paths.py CONNECT_STRING")
    conn = sys.argv[1]
    mib = int(os.environ.get("BENCH_MIB", "1024"))
    insert_mib = int(os.environ.get("BENCH_INSERT_MIB", "256"))
    rounds = int(os.environ.get("BENCH_ROUNDS", "5"))
    one_row = int(os.environ.get("BENCH_ONE_ROW", "400"))
    session = kvex.connect(conn)
    handle = module_session(conn)
    try:
        addrs = ",".join(n.address for n in session.nodes())
        schema = fresh_table(session, make_schema(TABLE))
        rows = mib * 2**20 // schema.row_type.row_size
        step = 4 * 2**20 // schema.row_type.row_size
        for first in range(0, rows, step):  # loaded in pieces: the machine holds the result several times over
            session.insert(TABLE, packed_rows(schema, first, min(step, rows - first)), timeout=600)
        ten_points(session, POINT_TABLE)
        ischema = fresh_table(session, make_schema(INSERT_TABLE))
        irows = insert_mib * 2**20 // ischema.row_type.row_size
        idata = packed_rows(ischema, 0, irows)
        print(f"{mib} MiB result ({rows:,} rows from {len(addrs.split(','))} nodes), {insert_mib} MiB inserts, "
              f"{rounds} rounds, medians", flush=True)

        bulk = {"raw-epoll": [], "raw-threads": [], "query": [], "query+to_numpy": []}
        peaks = []
        one = {"raw": [], "driver": []}
        ins = {"raw": [], "driver": []}
        starts = []
        box = ",".join(str(v) for pair in BOX for v in pair)
        with tempfile.NamedTemporaryFile(prefix="kvex-paths-rows-") as f:
            f.write(idata)
            f.flush()
            for _ in range(rounds):
                r = run_client("bulk-epoll", "--table", TABLE, "--dims", 1, "--rounds", 1, addrs, quiet=True)
                check("bulk-epoll", int(r["rows"]), rows)
                bulk["raw-epoll"].append(float(r["median_s"]))
                r = run_client("bulk-threads", "--table", TABLE, "--dims", 1, "--rounds", 1, addrs, quiet=True)
                bulk["raw-threads"].append(float(r["median_s"]))
                got, s = timed(lambda: handle.range_query(TABLE, WHOLE))
                check("query", len(got), rows)
                bulk["query"].append(s)
                del got
                before = rss_kib("VmRSS")
                reset_peak()
                arr, s = timed(lambda: handle.range_query(TABLE, WHOLE).to_numpy())
                bulk["query+to_numpy"].append(s)
                peaks.append((rss_kib("VmHWM") - before) * 1024 / arr.nbytes)
                del arr

                r = run_client("fanout", "--table", POINT_TABLE, "--box", box, "--rounds", one_row, "--warmup", 50,
                               addrs, quiet=True)
                one["raw"].append(float(r["median_us"]))
                us = []
                for _ in range(one_row):
                    got, s = timed(lambda: handle.range_query(POINT_TABLE, [BOX]))
                    us.append(s * 1e6)
                check("one row", len(got), 1)
                one["driver"].append(statistics.median(us))

                r = run_client("insert", "--table", INSERT_TABLE, "--row-size", ischema.row_type.row_size,
                               "--rows-file", f.name, addrs, quiet=True)
                check("raw insert", int(r["stored"]), irows)
                ins["raw"].append(float(r["median_s"]))
                session.delete(INSERT_TABLE, WHOLE, timeout=600)
                stored, s = timed(lambda: handle.insert_bytes(INSERT_TABLE, idata))
                check("insert_bytes", stored, irows)
                ins["driver"].append(s)
                session.delete(INSERT_TABLE, WHOLE, timeout=600)

                t0 = time.perf_counter()
                h = module_session(conn)
                starts.append((time.perf_counter() - t0) * 1e3)
                del h

        med = {k: statistics.median(v) for k, v in bulk.items()}
        print(f"bulk range query into Rows                   {med['query'] * 1e3:10.1f} ms; raw epoll "
              f"{med['raw-epoll'] * 1e3:.1f} ms, raw thread per node {med['raw-threads'] * 1e3:.1f} ms")
        print(f"  throughput over the raw epoll client       {med['raw-epoll'] / med['query']:5.2f}x  (goal: at least 1.2x)")
        print(f"  to_numpy() end to end over the query alone {med['query+to_numpy'] / med['query']:5.2f}x  "
              f"(goal: at most 1.05x); peak memory {statistics.median(peaks):.2f}x the result (goal: at most 1.1x)")
        report("one-row range query, 3 nodes (median)", statistics.median(one["driver"]),
               statistics.median(one["raw"]), "us", "goal: at most 1.5x")
        d, r = statistics.median(ins["driver"]), statistics.median(ins["raw"])
        print(f"insert_bytes of 3 x {insert_mib} MiB                      driver {d * 1e3:10.1f} ms  raw {r * 1e3:10.1f} ms"
              f"  throughput {r / d:5.2f}x the raw send  (goal: at least 0.95x)")
        print(f"session start to Connected (module)          {statistics.median(starts):10.2f} ms  (goal: at most 8 ms)")
    finally:
        for t in (TABLE, POINT_TABLE, INSERT_TABLE):
            session.drop_table(t)
        session.close()


if __name__ == "__main__":
    main()
