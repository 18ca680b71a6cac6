#!/usr/bin/env python3
"""The driver's main job with the kvex package: connect, create a table,
insert rows built with NumPy, run range queries (blocking and awaited), print
what comes back as a pandas frame, delete some rows, drop the table.

    python3 examples/kvex_demo.py CONNECT_STRING [ROWS]

Exits non-zero with a message when the cluster is unusable or a query does not
return the rows it should.
"""

from __future__ import annotations

import asyncio
import logging
import sys
import time
from typing import Any

import numpy as np
import numpy.typing as npt

import kvex

TABLE = "kvex_demo_points"
BOX: kvex.Box = [(20.0, 40.0), (20.0, 40.0)]  # x in [20, 40], y in [20, 40]

# The NumPy form of the column types used here; every value is little-endian.
NUMPY_TYPES = {"f64": "<f8", "i64": "<i8", "i32": "<i4"}


def row_dtype(row_type: kvex.RowType) -> np.dtype[Any]:
    """The table's row layout: the columns packed in order with no padding
    between them, each row padded to `row_size`."""
    names: list[str] = []
    formats: list[np.dtype[Any]] = []
    offsets: list[int] = []
    offset = 0
    for name, type_name, _nullable in row_type.columns:
        fmt = np.dtype(NUMPY_TYPES[type_name])
        names.append(name)
        formats.append(fmt)
        offsets.append(offset)
        offset += fmt.itemsize
    return np.dtype({"names": names, "formats": formats, "offsets": offsets, "itemsize": row_type.row_size})


def make_points(row_type: kvex.RowType, count: int) -> npt.NDArray[Any]:
    """`count` points on a 100 × 100 plane in the table's row layout."""
    rng = np.random.default_rng(7)
    data = np.zeros(count, dtype=row_dtype(row_type))
    data["x"] = rng.uniform(0, 100, count)
    data["y"] = rng.uniform(0, 100, count)
    data["id"] = np.arange(count)
    data["v"] = data["id"] % 10
    return data


def wait_for_table(session: kvex.Session, name: str, seconds: float = 30.0) -> kvex.Schema:
    """The table's schema, once the session has heard of the new table."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            return session.schema(name)
        except kvex.UnknownTable:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


async def count_awaited(conn: str, boxes: list[list[tuple[float, float]]]) -> list[int]:
    """The same queries from an asyncio program, all at once."""
    async with await kvex.connect_async(conn) as session:
        results = await asyncio.gather(*(session.query(TABLE, [box], timeout=30) for box in boxes))
        return [len(r) for r in results]


def run(conn: str, session: kvex.Session, schema: kvex.Schema, count: int) -> list[str]:
    """Inserts, queries and prints; returns what went wrong, if anything."""
    data = make_points(schema.row_type, count)
    inserted = session.insert(TABLE, data.tobytes(), timeout=60)
    print(f"inserted {inserted} rows")

    box = session.query(TABLE, [BOX], timeout=30)
    print(f"\nrange query x in {BOX[0]}, y in {BOX[1]}: {len(box)} rows")
    print(box.to_pandas().sort_values("id").head(10).to_string(index=False))
    frame = session.query(TABLE, [[kvex.RANGE_ALL, kvex.RANGE_ALL]], timeout=30).to_pandas().sort_values("id")
    print(f"\nwhole table: {len(frame)} rows, v counts {frame['v'].value_counts().sort_index().tolist()}")

    quarters = [[(x, x + 50.0), kvex.RANGE_ALL] for x in (0.0, 50.0)]
    halves = asyncio.run(count_awaited(conn, quarters))
    print(f"awaited: x in [0, 50] {halves[0]} rows, x in [50, 100] {halves[1]} rows")

    (x_lo, x_hi), (y_lo, y_hi) = BOX
    inside = int(np.count_nonzero((data["x"] >= x_lo) & (data["x"] <= x_hi) & (data["y"] >= y_lo) & (data["y"] <= y_hi)))
    problems = []
    if inserted != count:
        problems.append(f"the insert reported {inserted} rows, not {count}")
    if len(box) != inside:
        problems.append(f"the box query returned {len(box)} rows, not {inside}")
    if len(frame) != count:
        problems.append(f"the whole-table query returned {len(frame)} rows, not {count}")
    elif not all(np.array_equal(frame[c].to_numpy(), data[c]) for c in (data.dtype.names or ())):
        problems.append("the whole-table query returned other values than those inserted")
    if sum(halves) < count:
        problems.append(f"the awaited queries returned {sum(halves)} rows, fewer than {count}")

    deleted = session.delete(TABLE, [BOX], timeout=30)
    left = len(session.query(TABLE, [[kvex.RANGE_ALL, kvex.RANGE_ALL]], timeout=30))
    print(f"\ndeleted {deleted} rows in the box; {left} left")
    if deleted != inside or left != count - inside:
        problems.append(f"the delete removed {deleted} rows and left {left}, not {inside} and {count - inside}")
    return problems


def main() -> None:
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: kvex_demo.py CONNECT_STRING [ROWS]")
    rows_arg = sys.argv[2] if len(sys.argv) == 3 else "1000"
    if not rows_arg.isdigit() or int(rows_arg) == 0:
        sys.exit(f"the number of rows must be a positive whole number, not {rows_arg!r}")
    conn = sys.argv[1]
    # The driver's warnings and errors, through logging.
    logging.basicConfig(level=logging.WARNING, format="%(name)s: %(message)s")

    try:
        session = kvex.connect(conn, connect_timeout=30)
    except kvex.Error as e:
        sys.exit(f"kvex_demo: cannot connect to {conn!r}: {e}")
    with session:
        print("live nodes:", ", ".join(f"{n.index}@{n.address}" for n in session.nodes()))
        # The boxes of a range query cover the indexed columns (those of
        # non-zero weight) in column order: here x, then y.
        schema = kvex.Schema(TABLE, [("x", "f64"), ("y", "f64"), ("id", "i64"), ("v", "i32")])
        schema.cubef = "x / 10 + y / 10 * 10"
        schema.weights = [1.0, 1.0, 0.0, 0.0]
        session.drop_table(TABLE)  # left over from an interrupted run
        session.create_table(schema)
        try:
            schema = wait_for_table(session, TABLE)
            print(f"created table {TABLE}: {schema.row_type!r}, {schema.row_type.row_size} bytes a row")
            problems = run(conn, session, schema, int(rows_arg))
        finally:
            print("\ndropped table:", session.drop_table(TABLE))
        # What the session counted: its queries' latency, what went over the wire.
        metrics = session.metrics()
        queries = metrics["commands"]["range_query"]
        print(
            f"session metrics: {queries['count']} range queries, p50 {queries['latency']['p50'] * 1e3:.2f} ms, "
            f"p99 {queries['latency']['p99'] * 1e3:.2f} ms; {metrics['rows_received']} rows received, "
            f"{metrics['bytes_sent'] / 2**20:.1f} MiB sent, {metrics['bytes_received'] / 2**20:.1f} MiB received"
        )
    print("session closed:", session.closed)
    if problems:
        sys.exit("kvex_demo: " + "; ".join(problems))
    print("all rows came back")


if __name__ == "__main__":
    main()
