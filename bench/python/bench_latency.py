"""Latency of a one-row range query from a blocking call, beside a raw socket
round trip that sends the very same request bytes to the same nodes.

    python bench/python/bench_latency.py CONNECT_STRING [N]

The driver side is `handle.range_query(table, hrects)`: the command goes to the
session's task, out to every live node, back, merged, and wrapped as a Python
`Rows`. The raw side is plain Python sockets, one per node with TCP_NODELAY,
each sent the range-query frame the driver sends (its own GUID counter, size,
opcode, table name, hyper-rectangle list), all nodes first, then each full
response read (header, then the body by its size). The two alternate, one of
each per round, so both see the same machine. Prints medians, p10 and p90 and
the ratio of the medians; asserts nothing about time.
"""

import socket
import statistics
import struct
import sys
import time

import numpy as np

import _kvex_driver_py as kvex

TABLE = "bench_latency"
OP_RANGE_QUERY_V1_1 = 9  # sessions built from Python speak V1_1
HEADER = struct.Struct("<16sI")  # response: GUID, body size
BOX = [(29.5, 30.5), (29.5, 30.5)]  # holds the one point (30, 30)


def fail(message):
    sys.exit(f"bench_latency: {message}")


def connect(conn_str, seconds=30.0):
    session = kvex.SessionConfig(conn_str).build()
    deadline = time.monotonic() + seconds
    while (status := session.status()) != kvex.SessionStatus.Connected:
        if status != kvex.SessionStatus.Disconnected or time.monotonic() > deadline:
            fail(f"the session to {conn_str!r} did not connect: {status!r}")
        time.sleep(0.05)
    return session


def create_table(session):
    schema = kvex.Schema(TABLE, [("x", "f64"), ("y", "f64"), ("id", "i64"), ("v", "i32")])
    schema.cubef = "x / 10 + y / 10 * 10"
    schema.weights = [1.0, 1.0, 0.0, 0.0]  # boxes are over (x, y)
    session.drop_table(TABLE)
    if not session.create_table(schema):
        fail(f"could not create table {TABLE}")
    deadline = time.monotonic() + 30
    while session.table_schema(TABLE) is None:
        if time.monotonic() > deadline:
            fail(f"table {TABLE} did not appear")
        time.sleep(0.05)
    # Ten points on the diagonal, (0, 0) to (90, 90); the columns are packed
    # in order and each row is padded to row_size.
    dtype = np.dtype(
        {
            "names": ["x", "y", "id", "v"],
            "formats": ["<f8", "<f8", "<i8", "<i4"],
            "offsets": [0, 8, 16, 24],
            "itemsize": schema.row_type.row_size,
        }
    )
    rows = np.zeros(10, dtype=dtype)
    rows["x"] = rows["y"] = np.arange(10) * 10.0
    rows["id"] = rows["v"] = np.arange(10)
    if session.insert_bytes(TABLE, rows.tobytes()) != 10:
        fail("the insert did not take 10 rows")


def range_query_body(table, boxes):
    """Table name as text, then the hyper-rectangle list: count, and per box
    its dimension count and its (lower, upper) pairs, all little-endian."""
    name = table.encode()
    body = [struct.pack("<I", len(name)), name, struct.pack("<I", len(boxes))]
    for box in boxes:
        body.append(struct.pack("<I", len(box)))
        body.extend(struct.pack("<dd", lo, hi) for lo, hi in box)
    return b"".join(body)


def split_addr(addr):
    host, _, port = addr.rpartition(":")
    return host.strip("[]"), int(port)


def recv_exact(sock, n):
    buf = bytearray(n)
    view = memoryview(buf)
    got = 0
    while got < n:
        k = sock.recv_into(view[got:])
        if k == 0:
            fail("a node closed the connection")
        got += k
    return buf


class RawNode:
    """One node over a plain socket, with the request counter of a driver
    connection: the first request carries GUID 1."""

    def __init__(self, addr):
        self.sock = socket.create_connection(split_addr(addr))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.guid = 0

    def send(self, opcode, body):
        self.guid = (self.guid + 1) % (1 << 128)
        frame = self.guid.to_bytes(16, "little") + struct.pack("<II", 4 + len(body), opcode) + body
        self.sock.sendall(frame)

    def receive(self):
        guid, size = HEADER.unpack(recv_exact(self.sock, HEADER.size))
        if guid != self.guid.to_bytes(16, "little"):
            fail("a response carried another GUID than its request")
        return recv_exact(self.sock, size)

    def close(self):
        self.sock.close()


def raw_rows(body):
    """Row count and status of a V1_1 range-query response body."""
    data_len, count = struct.unpack_from("<II", body)
    (status,) = struct.unpack_from("<I", body, 8 + data_len)
    return count, status


def raw_round_trip(nodes, body):
    for n in nodes:
        n.send(OP_RANGE_QUERY_V1_1, body)
    return [n.receive() for n in nodes]


def summary(label, ns):
    q = statistics.quantiles(ns, n=10)
    med = statistics.median(ns)
    print(f"{label:<22} median {med / 1e3:8.1f} us   p10 {q[0] / 1e3:8.1f} us   p90 {q[8] / 1e3:8.1f} us")
    return med


def main():
    if len(sys.argv) not in (2, 3):
        fail("usage: bench_latency.py CONNECT_STRING [N]")
    n = int(sys.argv[2]) if len(sys.argv) == 3 else 2000
    if n < 10:
        fail("N must be at least 10 for the percentiles")
    session = connect(sys.argv[1])
    nodes = []
    try:
        create_table(session)
        addrs = session.list_nodes()
        nodes = [RawNode(a) for a in addrs]
        body = range_query_body(TABLE, [BOX])

        # Warm up both paths and check they answer the same query with one row.
        for _ in range(200):
            got = session.range_query(TABLE, [BOX])
            answers = [raw_rows(b) for b in raw_round_trip(nodes, body)]
        if len(got) != 1:
            fail(f"the range query returned {len(got)} rows, not 1")
        if any(status for _, status in answers) or sum(count for count, _ in answers) != 1:
            fail(f"the raw round trip answered (rows, status) {answers}, not one row in all")

        driver, raw = [], []
        clock = time.perf_counter_ns
        for _ in range(n):
            t0 = clock()
            session.range_query(TABLE, [BOX])
            t1 = clock()
            raw_round_trip(nodes, body)
            t2 = clock()
            driver.append(t1 - t0)
            raw.append(t2 - t1)

        print(f"one-row range query over {len(addrs)} nodes ({', '.join(addrs)}), {n} rounds")
        d = summary("range_query (driver)", driver)
        r = summary("raw socket round trip", raw)
        print(f"driver / raw median: {d / r:.2f}x")
    finally:
        for node in nodes:
            node.close()
        session.drop_table(TABLE)
        session.stop()


if __name__ == "__main__":
    main()
