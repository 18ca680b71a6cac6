"""What the kvex benchmarks share: a table of ten points on the diagonal,
(0, 0) to (90, 90), and a box that holds one of them."""

import struct
import time

import kvex

BOX = [(29.5, 30.5), (29.5, 30.5)]  # holds the one point (30, 30)


def fresh_table(session: kvex.Session, schema: kvex.Schema) -> kvex.Schema:
    """Makes the table of `schema` anew (dropping one of its name) and
    returns its schema once the session knows it."""
    session.drop_table(schema.name)
    session.create_table(schema)
    while True:
        try:
            return session.schema(schema.name)
        except kvex.UnknownTable:
            time.sleep(0.01)


def ten_points(session: kvex.Session, table: str) -> kvex.Schema:
    """Makes `table` anew with its ten points, once the session knows it."""
    schema = kvex.Schema(table, [("x", "f64"), ("y", "f64")])
    schema.cubef = "x / 10 + y / 10 * 10"
    schema = fresh_table(session, schema)
    size = schema.row_type.row_size
    session.insert(table, b"".join(struct.pack("<dd", v, v).ljust(size, b"\0") for v in range(0, 100, 10)))
    return schema
