"""The driver's own cost, against bench nodes (kvex-benchnode) that answer
from memory: every figure of the driver's goals beside its goal, each a
ratio of medians of rounds in which the driver and the raw C client
(kvex-raw-client) take turns. bench/run starts the nodes and calls this.

    python bench/python/bench_nodes.py CONNECT_STRING

The nodes must answer BENCH_NODE_ROWS rows each for every table (their
--rows) and one row in all for bench_nodes_point (--table-rows
bench_nodes_point=1,0): this script makes the tables' schemas, and the rows
come from the nodes, row n of the result holding n in every column.

Environment: BENCH_NODE_ROWS (rows per node, required), BENCH_ROUNDS
(default 5), BENCH_INSERT_MIB (one insert, default 256), BENCH_ONE_ROW
(one-row queries a round, default 600), BENCH_QUERIES (queries a round for
the threads and the CPU figures, default 12000: with fewer, a round of four
threads lasts some 15 ms, and the threads' start and the loops' first
wake-ups weigh in it more than the queries), KVEX_RAW_CLIENT. Asserts
nothing about time; exits non-zero only when a side reads rows other than
the nodes sent.
"""

import asyncio
import gc
import os
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

import _kvex_driver_py as m
import kvex
from bench_common import fresh_table
from bench_raw import run_client

POINT = "bench_nodes_point"
WHOLE = [[kvex.RANGE_ALL]]
ONE_BOX = [[kvex.RANGE_ALL]]  # the point table holds one row: any box finds it
CALLERS = 4
# Two row types of 24 bytes: one whose rows carry 2 bytes of padding, one
# without.
TYPES = {
    "padded": ("bench_nodes_pad", [("a", "i32"), ("b", "u16"), ("c", "f64"), ("d", "i64")]),
    "unpadded": ("bench_nodes_flat", [("a", "i64"), ("b", "f64"), ("c", "i32"), ("d", "u32")]),
}
NATURAL = {
    "padded": np.dtype([("a", "<i4"), ("b", "<u2"), ("c", "<f8"), ("d", "<i8")]),
    "unpadded": np.dtype([("a", "<i8"), ("b", "<f8"), ("c", "<i4"), ("d", "<u4")]),
}


def fail(message):
    sys.exit(f"bench_nodes: {message}")


def module_session(conn):
    handle = m.SessionConfig(conn).build()
    deadline = time.monotonic() + 30
    while handle.status() != m.SessionStatus.Connected:
        if time.monotonic() > deadline:
            fail("the module's session did not connect")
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


def check_rows(what, arr, expected):
    """The nodes' rows, in node order: row n holds n in every column (cut to
    the column's width)."""
    if len(arr) != expected:
        fail(f"{what}: {len(arr)} rows, not {expected}")
    for n in (0, 1, expected // 2, expected - 1):
        row = arr[n]
        for name in arr.dtype.names:
            want = np.array(n).astype(arr.dtype[name])
            if row[name] != want:
                fail(f"{what}: row {n} holds {row[name]} in {name}, not {want}")


def natural_rows(kind, n):
    """n rows in the NumPy layout of their columns (no padding), each holding
    its number."""
    arr = np.zeros(n, dtype=NATURAL[kind])
    i = np.arange(n)
    for name in arr.dtype.names:
        arr[name] = i.astype(arr.dtype[name])
    return arr


def packed_bytes(schema, arr):
    """The same rows in the table's layout."""
    rt = schema.row_type
    offsets, at = [], 0
    for name in arr.dtype.names:
        offsets.append(at)
        at += arr.dtype[name].itemsize
    padded = np.zeros(len(arr), dtype={"names": list(arr.dtype.names),
                                       "formats": [arr.dtype[f] for f in arr.dtype.names],
                                       "offsets": offsets, "itemsize": rt.row_size})
    for name in arr.dtype.names:
        padded[name] = arr[name]
    return padded.tobytes()


class HugePagesWorker:
    """A second process whose driver asks for huge pages (KVEX_HUGE_PAGES=1,
    read once per process), queried in the same rounds."""

    def __init__(self, conn):
        env = dict(os.environ, KVEX_HUGE_PAGES="1")
        self.p = subprocess.Popen([sys.executable, __file__, "--worker", conn], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, env=env)
        if self.p.stdout.readline().strip() != "ready":
            fail("the huge-pages worker did not start")

    def query(self, table):
        self.p.stdin.write(table + "\n")
        self.p.stdin.flush()
        rows, secs = self.p.stdout.readline().split()
        return int(rows), float(secs)

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def worker(conn):
    session = kvex.connect(conn)
    print("ready", flush=True)
    for line in sys.stdin:
        got, s = timed(lambda: session.query(line.strip(), WHOLE, timeout=600))
        print(len(got), s, flush=True)
        del got
    session.close()


def raw_fanout(addrs, n, threads):
    r = run_client("fanout", "--table", POINT, "--box", "-1e308,1e308", "--rounds", n, "--warmup", 50,
                   "--threads", threads, addrs, quiet=True)
    if int(r["rows"]) != 1:
        fail(f"the raw fan-out read {r['rows']} rows, not 1")
    return r


def node_check(addr, table, rows):
    """Whether a bench node sends faster than one client thread reads: its
    answer to a reader that copies nothing, beside the raw client copying
    it into fresh and into warm memory."""
    speeds = {}
    for into in ("discard", "warm", "populate"):
        r = run_client("bulk-epoll", "--table", table, "--dims", 1, "--rounds", 5, "--into", into, addr, quiet=True)
        if int(r["rows"]) != rows:
            fail(f"one node answered {r['rows']} rows, not {rows}")
        speeds[into] = float(r["mib_per_s"])
    print(f"one bench node, {rows * 24 / 2**20:.0f} MiB: sent at {speeds['discard']:.0f} MiB/s to a reader that "
          f"copies nothing; one client thread copies it at {speeds['warm']:.0f} MiB/s into warm memory, "
          f"{speeds['populate']:.0f} MiB/s into fresh memory (the node is "
          f"{speeds['discard'] / speeds['populate']:.1f}x faster than that reader)", flush=True)


def one_caller(session, n):
    for _ in range(n):
        if len(session.query(POINT, ONE_BOX)) != 1:
            fail("a one-row query missed its row")


def four_threads(session, n):
    errors = []

    def work():
        try:
            one_caller(session, n // CALLERS)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    ts = [threading.Thread(target=work) for _ in range(CALLERS)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    if errors:
        raise errors[0]


def cpu_of(fn):
    """CPU time of the whole process (every thread: the driver's too)."""
    c0 = time.process_time()
    fn()
    return time.process_time() - c0


def med(xs):
    return statistics.median(xs)


def line(name, value, goal, note=""):
    print(f"  {name:<58} {value:>9}  {goal}{('  ' + note) if note else ''}")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--worker":
        return worker(sys.argv[2])
    if len(sys.argv) != 2:
        fail("usage: bench_nodes.py CONNECT_STRING")
    conn = sys.argv[1]
    per_node = int(os.environ["BENCH_NODE_ROWS"])
    rounds = int(os.environ.get("BENCH_ROUNDS", "5"))
    insert_mib = int(os.environ.get("BENCH_INSERT_MIB", "256"))
    one_row = int(os.environ.get("BENCH_ONE_ROW", "600"))
    queries = int(os.environ.get("BENCH_QUERIES", "12000"))
    session = kvex.connect(conn)
    handle = module_session(conn)
    tables = [POINT] + [t for t, _ in TYPES.values()]
    hp = None
    try:
        nodes = session.nodes()
        addrs = ",".join(n.address for n in nodes)
        schemas = {kind: fresh_table(session, kvex.Schema(t, cols)) for kind, (t, cols) in TYPES.items()}
        fresh_table(session, kvex.Schema(POINT, [("x", "f64"), ("y", "f64")]))
        total = per_node * len(nodes)
        size = {kind: total * s.row_type.row_size for kind, s in schemas.items()}
        irows = insert_mib * 2**20 // 24
        inserts = {kind: natural_rows(kind, irows) for kind in TYPES}
        packed = {kind: packed_bytes(schemas[kind], inserts[kind]) for kind in TYPES}
        print(f"{size['padded'] / 2**20:.0f} MiB results of 24-byte rows ({total:,} rows from {len(nodes)} bench nodes), "
              f"{insert_mib} MiB inserts, {rounds} rounds, medians", flush=True)

        # The first query of a table makes the nodes build its answer; each
        # face's first query warms its own paths.
        for kind, (t, _) in TYPES.items():
            check_rows(f"{kind} kvex to_numpy", session.query(t, WHOLE, timeout=600).to_numpy(), total)
            check_rows(f"{kind} module to_numpy", handle.range_query(t, WHOLE).to_numpy(), total)
        one_caller(session, 200)
        four_threads(session, 200)
        for _ in range(200):
            handle.range_query(POINT, ONE_BOX)
        loop = asyncio.new_event_loop()
        asession = loop.run_until_complete(kvex.connect_async(conn))

        async def awaited(n):
            for _ in range(n):
                if len(await asession.query(POINT, ONE_BOX)) != 1:
                    fail("an awaited one-row query missed its row")

        loop.run_until_complete(awaited(200))
        hp = HugePagesWorker(conn)
        hp.query(TYPES["padded"][0])

        node_check(nodes[0].address, TYPES["padded"][0], per_node)
        raw_modes = ("huge", "huge-populate", "fresh", "populate")
        bulk = {kind: {k: [] for k in [f"raw {r}" for r in raw_modes] + ["raw fastest", "raw threads"] +
                       ["module query", "kvex query", "kvex query (KVEX_HUGE_PAGES=1)", "module to_numpy",
                        "kvex to_numpy", "kvex to_arrow", "kvex to_pandas"]} for kind in TYPES}
        stalls = {r: [] for r in raw_modes}
        peaks = {kind: {k: [] for k in ("module to_numpy", "kvex to_numpy", "kvex to_arrow", "kvex to_pandas")}
                 for kind in TYPES}
        ins = {kind: {"kvex insert (structured array)": [], "module insert_bytes (packed)": []} for kind in TYPES}
        one = {"raw": [], "module": [], "kvex": []}
        conc = {"raw 1": [], "raw 4": [], "kvex 1": [], "kvex 4": []}
        cpu = {"blocking": [], "awaited": []}

        def conversion(kind, name, fn):
            gc.collect()
            before = rss_kib("VmRSS")
            reset_peak()
            out, s = timed(fn)
            peaks[kind][name].append((rss_kib("VmHWM") - before) * 1024 / size[kind])
            bulk[kind][name].append(s)
            return out

        for r in range(rounds):
            for kind, (t, _) in TYPES.items():
                b = bulk[kind]
                for mode in raw_modes:
                    out = run_client("bulk-epoll", "--table", t, "--dims", 1, "--rounds", 1, "--into", mode, addrs,
                                     quiet=True)
                    if int(out["rows"]) != total:
                        fail(f"raw {mode}: {out['rows']} rows, not {total}")
                    b[f"raw {mode}"].append(float(out["median_s"]))
                    stalls[mode].append(float(out["max_s"]))
                b["raw fastest"].append(min(b[f"raw {mode}"][-1] for mode in raw_modes))
                out = run_client("bulk-threads", "--table", t, "--dims", 1, "--rounds", 1, addrs, quiet=True)
                b["raw threads"].append(float(out["median_s"]))
                got, s = timed(lambda: handle.range_query(t, WHOLE))
                b["module query"].append(s)
                del got
                got, s = timed(lambda: session.query(t, WHOLE, timeout=600))
                b["kvex query"].append(s)
                del got
                n, s = hp.query(t)
                b["kvex query (KVEX_HUGE_PAGES=1)"].append(s)
                arr = conversion(kind, "module to_numpy", lambda: handle.range_query(t, WHOLE).to_numpy())
                if r == 0:
                    check_rows(f"{kind} module to_numpy", arr, total)
                del arr
                arr = conversion(kind, "kvex to_numpy", lambda: session.query(t, WHOLE, timeout=600).to_numpy())
                if r == 0:
                    check_rows(f"{kind} kvex to_numpy", arr, total)
                del arr
                tab = conversion(kind, "kvex to_arrow", lambda: session.query(t, WHOLE, timeout=600).to_arrow())
                if tab.num_rows != total:
                    fail(f"{kind} to_arrow: {tab.num_rows} rows")
                del tab
                df = conversion(kind, "kvex to_pandas", lambda: session.query(t, WHOLE, timeout=600).to_pandas())
                if len(df) != total:
                    fail(f"{kind} to_pandas: {len(df)} rows")
                del df
                gc.collect()

                n, s = timed(lambda: session.insert(t, inserts[kind], timeout=600))
                if n != irows:
                    fail(f"kvex insert: the nodes counted {n} rows, not {irows}")
                ins[kind]["kvex insert (structured array)"].append(s)
                n, s = timed(lambda: handle.insert_bytes(t, packed[kind]))
                if n != irows:
                    fail(f"insert_bytes: the nodes counted {n} rows, not {irows}")
                ins[kind]["module insert_bytes (packed)"].append(s)

            one["raw"].append(float(raw_fanout(addrs, one_row, 1)["median_us"]))
            us = []
            for _ in range(one_row):
                got, s = timed(lambda: handle.range_query(POINT, ONE_BOX))
                us.append(s * 1e6)
            if len(got) != 1:
                fail("a module one-row query missed its row")
            one["module"].append(med(us))
            us = []
            for _ in range(one_row):
                got, s = timed(lambda: session.query(POINT, ONE_BOX))
                us.append(s * 1e6)
            one["kvex"].append(med(us))

            conc["raw 1"].append(float(raw_fanout(addrs, queries, 1)["us_per_query"]) * queries / 1e6)
            conc["raw 4"].append(float(raw_fanout(addrs, queries, CALLERS)["us_per_query"]) * queries / 1e6)
            _, s = timed(lambda: one_caller(session, queries))
            conc["kvex 1"].append(s)
            _, s = timed(lambda: four_threads(session, queries))
            conc["kvex 4"].append(s)

            cpu["blocking"].append(cpu_of(lambda: one_caller(session, queries)) / queries)
            cpu["awaited"].append(cpu_of(lambda: loop.run_until_complete(awaited(queries))) / queries)
            print(f"round {r + 1} of {rounds} done", file=sys.stderr, flush=True)

        loop.run_until_complete(asession.close())
        loop.close()
        report(bulk, stalls, peaks, ins, one, conc, cpu, size, insert_mib)
    finally:
        if hp:
            hp.close()
        for t in tables:
            session.drop_table(t)
        session.close()


def report(bulk, stalls, peaks, ins, one, conc, cpu, size, insert_mib):
    for kind in TYPES:
        b = {k: med(v) for k, v in bulk[kind].items()}
        p = {k: med(v) for k, v in peaks[kind].items()}
        print(f"\n{kind} rows ({TYPES[kind][1]}), {size[kind] / 2**20:.0f} MiB from the bench nodes")
        print("  times: " + ", ".join(f"{k} {v * 1e3:.0f} ms" for k, v in b.items()))
        base = b["raw huge"]
        for face in ("module query", "kvex query"):
            line(f"bulk into Rows, {face.split()[0]}, over raw epoll into huge pages", f"{base / b[face]:.2f}x",
                 "(goal: at least 1.2x)")
            line("  over the fastest raw epoll form of each round",
                 f"{b['raw fastest'] / b[face]:.2f}x", "(a baseline without stalls)")
        line("  kvex over the raw client's thread per node", f"{b['raw threads'] / b['kvex query']:.2f}x",
             "(several threads read, as the driver's do)")
        line("  kvex with KVEX_HUGE_PAGES=1, same baseline", f"{base / b['kvex query (KVEX_HUGE_PAGES=1)']:.2f}x", "")
        line("  raw huge-populate / fresh / populate over raw huge",
             "/".join(f"{base / b[f'raw {r}']:.2f}" for r in ("huge-populate", "fresh", "populate")), "")
        q = b["kvex query"]
        note = "(a view of the result in the rows' own layout: no copy)"
        line("kvex to_numpy() on top of the query", f"{(b['kvex to_numpy'] / q - 1) * 100:+.0f} %",
             "(goal: at most +5 %)", note)
        line("module to_numpy() on top of the query", f"{(b['module to_numpy'] / b['module query'] - 1) * 100:+.0f} %",
             "(goal: at most +40 %)" if kind == "padded" else "", "(the packed dtype)")
        line("kvex to_arrow() on top of the query", f"{(b['kvex to_arrow'] / q - 1) * 100:+.0f} %",
             "(goal: at most +50 %)")
        line("kvex to_pandas() on top of the query", f"{(b['kvex to_pandas'] / q - 1) * 100:+.0f} %",
             "(goal: at most +60 %)")
        line("peak memory over the result: to_arrow / to_pandas", f"{p['kvex to_arrow']:.2f}/{p['kvex to_pandas']:.2f}x",
             "(goal: at most 2.1x)")
        line("  module / kvex to_numpy", f"{p['module to_numpy']:.2f}/{p['kvex to_numpy']:.2f}x", "")
        i = {k: med(v) for k, v in ins[kind].items()}
        a, bts = i["kvex insert (structured array)"], i["module insert_bytes (packed)"]
        line(f"insert of {insert_mib} MiB from a structured array over insert_bytes", f"{bts / a:.2f}x",
             "(goal: at least 0.9x)", f"({a * 1e3:.0f} ms / {bts * 1e3:.0f} ms)")

    print("\nsmall queries (one row from 3 bench nodes)")
    o = {k: med(v) for k, v in one.items()}
    for face in ("module", "kvex"):
        line(f"one-row query, {face}, over the raw fan-out (median of rounds)", f"{o[face] / o['raw']:.2f}x",
             "(goal: at most 1.5x)", f"({o[face]:.0f} us / {o['raw']:.0f} us)")
    c = {k: med(v) for k, v in conc.items()}
    kvex_up, raw_up = c["kvex 1"] / c["kvex 4"], c["raw 1"] / c["raw 4"]
    line("4 threads on one kvex session: speed-up over the raw one's", f"{kvex_up / raw_up:.2f}x",
         "(goal: at least 0.85x)", f"(kvex {kvex_up:.2f}x, raw {raw_up:.2f}x)")
    u = {k: med(v) for k, v in cpu.items()}
    line("awaited one-row query, CPU over a blocking one", f"{u['awaited'] / u['blocking']:.2f}x",
         "(goal: at most 1.3x)", f"({u['awaited'] * 1e6:.0f} us / {u['blocking'] * 1e6:.0f} us of CPU)")
    print("\nraw epoll client, slowest round of each memory form (a stall shows here): " +
          ", ".join(f"{k} {max(v) * 1e3:.0f} ms" for k, v in stalls.items()))


if __name__ == "__main__":
    main()
