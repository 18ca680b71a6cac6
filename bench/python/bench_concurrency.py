"""Callers at once on one session: one-row range queries from 1 caller, from
4 threads and from 4 awaitables, all on one `kvex` session, rounds
interleaved so that load from elsewhere hits each alike.

    python bench/python/bench_concurrency.py CONNECT_STRING [QUERIES] [ROUNDS]

Each round runs QUERIES queries (default 2000) in each of the three ways;
prints the median time of a round for each and the speed-up of the threads
and of the awaitables over the single caller (the goal is at least 2x);
asserts nothing about time.

The baseline, in the same rounds: the same query fanned out to the same
nodes by `kvex-raw-client` (plain C over sockets, no driver) from 1 thread
and from 4 threads, each thread on connections of its own. Its speed-up is
what the machine gives callers at once with no driver in the way: where the
nodes, ZooKeeper and the client share a few cores, the nodes' work bounds
it. KVEX_RAW_CLIENT names the binary (default: build/bench/bench/kvex-raw-client);
without one the baseline is left out.
"""

import asyncio
import os
import pathlib
import statistics
import subprocess
import sys
import threading
import time

import kvex
from bench_common import BOX, ten_points

TABLE = "bench_concurrency"
CALLERS = 4
ROOT = pathlib.Path(__file__).resolve().parents[2]


def one_caller(session, n):
    for _ in range(n):
        if len(session.query(TABLE, [BOX])) != 1:
            raise AssertionError("a query missed its row")


def threads(session, n):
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


def raw_client():
    path = os.environ.get("KVEX_RAW_CLIENT", str(ROOT / "build/bench/bench/kvex-raw-client"))
    return path if os.access(path, os.X_OK) else None


def raw_fanout(client, addrs, n, threads):
    """Seconds for n one-row fan-outs from `threads` threads of the raw client."""
    box = ",".join(f"{lo},{hi}" for lo, hi in BOX)
    out = subprocess.run([client, "fanout", "--table", TABLE, "--box", box, "--rounds", str(n), "--warmup", "20",
                          "--threads", str(threads), addrs], capture_output=True, text=True, check=True).stdout
    fields = dict(kv.split("=", 1) for kv in out.split())
    if int(fields["rows"]) != 1:
        raise AssertionError("a raw query missed its row")
    return float(fields["us_per_query"]) * n / 1e6


async def awaitables(session, n):
    async def work():
        for _ in range(n // CALLERS):
            if len(await session.query(TABLE, [BOX])) != 1:
                raise AssertionError("a query missed its row")

    await asyncio.gather(*(work() for _ in range(CALLERS)))


def main():
    if not 2 <= len(sys.argv) <= 4:
        sys.exit("usage: bench_concurrency.py CONNECT_STRING [QUERIES] [ROUNDS]")
    conn = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    session = kvex.connect(conn)

    ten_points(session, TABLE)

    async def run_async(loop_session, n):
        await awaitables(loop_session, n)

    times = {"1 caller": [], f"{CALLERS} threads": [], f"{CALLERS} awaitables": []}
    raw = {"raw 1 caller": [], f"raw {CALLERS} threads": []}
    client = raw_client()
    addrs = ",".join(node.address for node in session.nodes())
    try:
        one_caller(session, 200)  # warm
        threads(session, 200)
        loop = asyncio.new_event_loop()
        asession = loop.run_until_complete(kvex.connect_async(conn))
        loop.run_until_complete(run_async(asession, 200))
        clock = time.perf_counter
        for _ in range(rounds):
            t0 = clock()
            one_caller(session, n)
            t1 = clock()
            threads(session, n)
            t2 = clock()
            loop.run_until_complete(run_async(asession, n))
            t3 = clock()
            times["1 caller"].append(t1 - t0)
            times[f"{CALLERS} threads"].append(t2 - t1)
            times[f"{CALLERS} awaitables"].append(t3 - t2)
            if client:
                raw["raw 1 caller"].append(raw_fanout(client, addrs, n, 1))
                raw[f"raw {CALLERS} threads"].append(raw_fanout(client, addrs, n, CALLERS))
        loop.run_until_complete(asession.close())
        loop.close()
    finally:
        session.drop_table(TABLE)
        session.close()

    base = statistics.median(times["1 caller"])
    print(f"one-row range queries on one session: {n} a round, {rounds} rounds, medians")
    for name, xs in times.items():
        m = statistics.median(xs)
        print(f"{name:16s} {m * 1000:9.1f} ms a round  {m / n * 1e6:8.1f} µs a query  "
              f"speed-up {base / m:5.2f}x")
    if client:
        raw_base = statistics.median(raw["raw 1 caller"])
        for name, xs in raw.items():
            m = statistics.median(xs)
            print(f"{name:16s} {m * 1000:9.1f} ms a round  {m / n * 1e6:8.1f} µs a query  "
                  f"speed-up {raw_base / m:5.2f}x")
        threads_m = statistics.median(times[f"{CALLERS} threads"])
        raw_m = statistics.median(raw[f"raw {CALLERS} threads"])
        print(f"{CALLERS} threads over raw {CALLERS} threads: {threads_m / raw_m:.2f}x the time")
    else:
        print("no raw client (KVEX_RAW_CLIENT, or build/bench/bench/kvex-raw-client): baseline left out")
    print("goal: the threads and the awaitables at least 2x the single caller")


if __name__ == "__main__":
    main()
