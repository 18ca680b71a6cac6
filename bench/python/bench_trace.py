"""What tracing costs a one-row `kvex` query: the same query made by a copy
of `Session.query` with no tracing code at all, beside `Session.query`
itself with tracing off and on, rounds interleaved so that load from
elsewhere hits both sides alike.

    python bench/python/bench_trace.py CONNECT_STRING [QUERIES] [ROUNDS]

Four pairs, in this order:

  off, opentelemetry never imported   the one check a call makes
  off, opentelemetry imported         no provider set
  on, SDK provider sampling nothing   every span started and dropped at once
  on, SDK provider                    spans made and ended (a span per call and
                                      one per node), exported nowhere

OpenTelemetry lets a program set its tracer provider once; between the two
providers this script resets that global as OpenTelemetry's own test
helpers do.

Each round runs QUERIES queries (default 2000) on each side; prints the
median time of a query for each side and their ratio (goals: off at most
1.01, on at most 1.05); asserts nothing about time.
"""

import statistics
import sys
import time

import kvex
from bench_common import BOX, ten_points
from kvex import _logging
from kvex._rows import Rows
from kvex._session import _CallProgress

TABLE = "bench_trace"


def untraced_query(session, table, boxes):
    """Session.query without its tracing lines."""
    _logging.check()
    shown = _CallProgress(None)
    return Rows(shown.run(lambda p, tick: session._native.query(table, boxes, None, p, tick)))


def traced_round(session, n):
    start = time.perf_counter()
    for _ in range(n):
        if len(session.query(TABLE, [BOX])) != 1:
            raise AssertionError("a query missed its row")
    return (time.perf_counter() - start) / n


def untraced_round(session, n):
    start = time.perf_counter()
    for _ in range(n):
        if len(untraced_query(session, TABLE, [BOX])) != 1:
            raise AssertionError("a query missed its row")
    return (time.perf_counter() - start) / n


def pair(session, name, n, rounds):
    times = {name: [], "no tracing code": []}
    sides = [(name, traced_round), ("no tracing code", untraced_round)]
    for f in (traced_round, untraced_round):
        f(session, 200)  # warm
    for r in range(rounds):
        # Which goes first alternates, so neither always follows the other.
        for side, f in sides if r % 2 == 0 else reversed(sides):
            times[side].append(f(session, n))
    med = {k: statistics.median(v) for k, v in times.items()}
    return med[name], med["no tracing code"]


def main():
    if not 2 <= len(sys.argv) <= 4:
        sys.exit("usage: bench_trace.py CONNECT_STRING [QUERIES] [ROUNDS]")
    conn = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 9
    results = []
    with kvex.connect(conn) as s:
        ten_points(s, TABLE)
        nodes = len(s.nodes())
        assert "opentelemetry" not in sys.modules
        results.append(("off, opentelemetry never imported", *pair(s, "off", n, rounds), 1.01))

        from opentelemetry import trace

        results.append(("off, opentelemetry imported", *pair(s, "off", n, rounds), 1.01))

        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.sampling import ALWAYS_OFF
        from opentelemetry.util._once import Once

        trace.set_tracer_provider(TracerProvider(sampler=ALWAYS_OFF))
        results.append(("on, SDK provider sampling nothing", *pair(s, "on", n, rounds), 1.05))

        trace._TRACER_PROVIDER_SET_ONCE = Once()
        trace._TRACER_PROVIDER = None
        trace.set_tracer_provider(TracerProvider())
        results.append(("on, SDK provider", *pair(s, "on", n, rounds), 1.05))

    print(f"one-row kvex queries over {nodes} nodes: {n} a round, {rounds} rounds, medians")
    for what, traced, untraced, goal in results:
        print(
            f"{what:36} {traced * 1e6:8.1f} µs beside {untraced * 1e6:8.1f} µs without tracing code: "
            f"ratio {traced / untraced:.3f} (goal: at most {goal:.2f})"
        )


if __name__ == "__main__":
    main()
