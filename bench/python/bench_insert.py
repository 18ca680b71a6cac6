"""kvex inserts from a NumPy structured array in its natural (unpadded)
layout beside an insert of the same rows already packed in the table's
layout, rounds interleaved; medians and the ratio of throughputs (goal: the
array at least 0.7x the packed bytes).

    python bench/python/bench_insert.py CONNECT_STRING [MiB] [ROUNDS]

Each round inserts MiB (default 256) of packed rows both ways into a table of
an f64, a u8 and an i32 column (13 bytes a record, 16 a row), and deletes
them again after each insert.
"""

import statistics
import sys
import time

import numpy as np

import kvex
from bench_common import fresh_table

TABLE = "bench_insert"


def main():
    if not 2 <= len(sys.argv) <= 4:
        sys.exit("usage: bench_insert.py CONNECT_STRING [MiB] [ROUNDS]")
    conn = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    session = kvex.connect(conn)
    schema = kvex.Schema(TABLE, [("x", "f64"), ("y", "u8"), ("z", "i32")])
    schema.cubef = "x"
    schema = fresh_table(session, schema)
    row_size = schema.row_type.row_size
    n = mib * 2**20 // row_size
    natural = np.zeros(n, dtype=[("x", "<f8"), ("y", "u1"), ("z", "<i4")])
    natural["x"] = np.arange(n) % 1000
    natural["y"] = np.arange(n) % 251
    natural["z"] = np.arange(n) - n // 2
    padded = np.zeros(n, dtype={"names": ["x", "y", "z"], "formats": ["<f8", "u1", "<i4"],
                                "offsets": [c[3] for c in _offsets(schema)], "itemsize": row_size})
    for f in ("x", "y", "z"):
        padded[f] = natural[f]
    packed = padded.tobytes()
    times = {"structured array": [], "packed bytes": []}
    try:
        for _ in range(rounds):
            for name, data in (("structured array", natural), ("packed bytes", packed)):
                t0 = time.perf_counter()
                assert session.insert(TABLE, data, timeout=600) == n
                times[name].append(time.perf_counter() - t0)
                session.delete(TABLE, [[kvex.RANGE_ALL]], timeout=600)
    finally:
        session.drop_table(TABLE)
        session.close()
    size = n * row_size / 2**20
    print(f"insert of {n:,} rows ({size:.0f} MiB packed), {rounds} rounds, medians")
    rates = {k: size / statistics.median(v) for k, v in times.items()}
    for k, v in times.items():
        print(f"  {k:18s} {statistics.median(v) * 1000:9.1f} ms   {rates[k]:8.1f} MiB/s")
    print(f"  the structured array at {rates['structured array'] / rates['packed bytes']:.2f}x the packed bytes "
          "(goal: at least 0.7x)")


def _offsets(schema):
    """(name, type, nullable, offset) of each column, from the table's layout."""
    rt = schema.row_type
    out, at = [], 0
    sizes = {"f64": 8, "u8": 1, "i32": 4}
    for name, t, nullable in rt.columns:
        out.append((name, t, nullable, at))
        at += sizes[t]
    return out


if __name__ == "__main__":
    main()
