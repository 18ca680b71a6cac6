#!/usr/bin/env python3
"""The driver's main job against a running cluster: open a session, create a
table, insert rows built with NumPy, run range queries, print what comes back
as a pandas frame, drop the table and stop the session.

    python3 examples/demo.py CONNECT_STRING [ROWS]

Exits non-zero with a message when the cluster is unusable or a query does not
return the rows it should.
"""

import sys
import time

import numpy as np

import _kvex_driver_py as driver

TABLE = "demo_points"
BOX = [(20.0, 40.0), (20.0, 40.0)]  # x in [20, 40], y in [20, 40]

# The NumPy form of the column types used here; every value is little-endian.
NUMPY_TYPES = {"f64": "<f8", "i64": "<i8", "i32": "<i4"}


def fail(message):
    sys.stdout.flush()
    sys.exit(f"demo: {message}")


def connect(conn_str, seconds=30.0):
    """A session on the cluster, once it reports Connected."""
    session = driver.SessionConfig(conn_str).build()
    deadline = time.monotonic() + seconds
    while (status := session.status()) != driver.SessionStatus.Connected:
        if status != driver.SessionStatus.Disconnected:  # CoordinatorError or SessionEnded: it will not connect
            fail(f"the session to {conn_str!r} ended with {status!r}")
        if time.monotonic() > deadline:
            fail(f"the session to {conn_str!r} did not connect within {seconds:.0f} s")
        time.sleep(0.05)
    return session


def wait_until(what, ready, seconds=30.0):
    """Polls `ready()` until it returns something true; fails after `seconds`."""
    deadline = time.monotonic() + seconds
    while not (result := ready()):
        if time.monotonic() > deadline:
            fail(f"no {what} within {seconds:.0f} s")
        time.sleep(0.05)
    return result


def row_dtype(row_type):
    """The table's row layout as a NumPy dtype: the columns packed in order
    with no padding between them, each row padded to `row_size`."""
    names, formats, offsets, offset = [], [], [], 0
    for name, type_name, _nullable in row_type.columns:
        fmt = np.dtype(NUMPY_TYPES[type_name])
        names.append(name)
        formats.append(fmt)
        offsets.append(offset)
        offset += fmt.itemsize
    return np.dtype({"names": names, "formats": formats, "offsets": offsets, "itemsize": row_type.row_size})


def make_points(row_type, count):
    """`count` points on a 100 × 100 plane in the table's row layout."""
    rng = np.random.default_rng(7)
    data = np.zeros(count, dtype=row_dtype(row_type))
    data["x"] = rng.uniform(0, 100, count)
    data["y"] = rng.uniform(0, 100, count)
    data["id"] = np.arange(count)
    data["v"] = data["id"] % 10
    return data


def run(session, schema, count):
    """Inserts, queries and prints; returns what went wrong, if anything."""
    data = make_points(schema.row_type, count)
    inserted = session.insert_bytes(TABLE, data.tobytes())
    print(f"inserted {inserted} rows")

    box = session.range_query(TABLE, [BOX])
    print(f"\nrange query x in {BOX[0]}, y in {BOX[1]}: {len(box)} rows")
    print(box.to_pandas().sort_values("id").head(10).to_string(index=False))
    frame = session.range_query(TABLE, [[driver.RANGE_ALL, driver.RANGE_ALL]]).to_pandas().sort_values("id")
    print(f"\nwhole table: {len(frame)} rows, v counts {frame['v'].value_counts().sort_index().tolist()}")

    (x_lo, x_hi), (y_lo, y_hi) = BOX
    inside = np.count_nonzero((data["x"] >= x_lo) & (data["x"] <= x_hi) & (data["y"] >= y_lo) & (data["y"] <= y_hi))
    problems = []
    if inserted != count:
        problems.append(f"the insert reported {inserted} rows, not {count}")
    if len(box) != inside:
        problems.append(f"the box query returned {len(box)} rows, not {inside}")
    if len(frame) != count:
        problems.append(f"the whole-table query returned {len(frame)} rows, not {count}")
    elif not all(np.array_equal(frame[c].to_numpy(), data[c]) for c in data.dtype.names):
        problems.append("the whole-table query returned other values than those inserted")
    return problems


def main():
    if len(sys.argv) not in (2, 3):
        fail("usage: demo.py CONNECT_STRING [ROWS]")
    rows_arg = sys.argv[2] if len(sys.argv) == 3 else "1000"
    if not rows_arg.isdigit() or int(rows_arg) == 0:
        fail(f"the number of rows must be a positive whole number, not {rows_arg!r}")

    session = connect(sys.argv[1])
    print("live nodes:", ", ".join(session.list_nodes()))

    # The boxes of a range query cover the indexed columns (those of non-zero
    # weight) in column order: here x, then y.
    schema = driver.Schema(TABLE, [("x", "f64"), ("y", "f64"), ("id", "i64"), ("v", "i32")])
    schema.cubef = "x / 10 + y / 10 * 10"
    schema.weights = [1.0, 1.0, 0.0, 0.0]
    session.drop_table(TABLE)  # left over from an interrupted run
    if not session.create_table(schema):
        fail(f"could not create table {TABLE}")
    try:
        wait_until(f"table {TABLE} in the session's view", lambda: session.table_schema(TABLE))
        print(f"created table {TABLE}: {schema.row_type!r}, {schema.row_type.row_size} bytes a row")
        problems = run(session, schema, int(rows_arg))
    finally:
        print("\ndropped table:", session.drop_table(TABLE))
        session.stop()
        print("session status:", repr(session.status()))
    if problems:
        fail("; ".join(problems))
    print("all rows came back")


if __name__ == "__main__":
    main()
