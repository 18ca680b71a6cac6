"""A storage node whose answer disagrees with what it announced: a row count
that is not the number of rows it sends. The query fails on every face, and
what the faces show or log names the node and what it announced against
what came; no rows of such an answer ever reach the caller.

The node is a stand-in on 127.0.0.1 registered as the only node of a
cluster below a chroot of the shared test ZooKeeper, so the other tests'
cluster is left as it is."""

import contextlib
import itertools
import logging
import struct
import subprocess
import sys
import time

import pytest
from kazoo.client import KazooClient

import _kvex_driver_py as module
import kvex
from conftest import new_kvex_table, wait_for_status

_names = itertools.count()
ALL = [[kvex.RANGE_ALL]]


def text(s):
    raw = s.encode()
    return struct.pack("<I", len(raw)) + raw


def block_answer(announced, data):
    """A one-block range answer of one u64 column named v: `data` as its row
    bytes, `announced` as its row count."""
    body = struct.pack("<II", len(data), announced) + data
    body += struct.pack("<I", 0) + text("")
    body += struct.pack("<I", 1) + text("v") + struct.pack("<IB", 8, 0)
    return body + text("q") + text("t") + struct.pack("<Q", 1)


# The stand-in runs in a process of its own: the module's calls block with
# the interpreter lock held, so a node served by a thread of this process
# could not answer them.
STAND_IN = r"""
import socket, struct, sys, threading

answer = bytes.fromhex(sys.argv[1])
listener = socket.create_server(("127.0.0.1", 0))
print(listener.getsockname()[1], flush=True)


def read_exact(conn, n):
    out = b""
    while len(out) < n:
        got = conn.recv(n - len(out))
        if not got:
            return None
        out += got
    return out


def serve(conn):
    with conn:
        while True:
            head = read_exact(conn, 24)
            if head is None:
                return
            size, opcode = struct.unpack_from("<II", head, 16)
            if read_exact(conn, size - 4) is None or opcode != 9:
                return
            conn.sendall(head[:16] + struct.pack("<I", len(answer)) + answer)


def accept():
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


threading.Thread(target=accept, daemon=True).start()
sys.stdin.read()  # until the test closes it
"""


class StandIn:
    """A node on 127.0.0.1 that answers every range query on every
    connection with `answer`; it ends when closed."""

    def __init__(self, answer):
        self.proc = subprocess.Popen([sys.executable, "-c", STAND_IN, answer.hex()], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.addr = "127.0.0.1:" + self.proc.stdout.readline().strip()

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@contextlib.contextmanager
def cluster_of(cluster, node):
    """A connect string whose cluster is `node` alone (size 1, index 0)."""
    root = f"/kvex_node_answers{next(_names)}"
    zk = KazooClient(hosts=cluster)
    zk.start(timeout=10)
    try:
        zk.create(root + "/node-count", b"1", makepath=True)
        zk.create(root + "/hexaplex-nodes/node-0", node.addr.encode(), makepath=True)
        zk.create(root + "/vorn-schema/hx", b"", makepath=True)
        yield cluster + root
    finally:
        zk.delete(root, recursive=True)
        zk.stop()
        zk.close()


def logged(caplog, text, wait=10.0):
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        if any(text in r.getMessage() for r in caplog.records if r.levelno == logging.ERROR):
            return True
        time.sleep(0.01)
    return False


ROW = b"\x01" * 8


@pytest.mark.parametrize(
    "announced, data, said, lead",
    [
        (0xFFFFFFFF, ROW * 2, "announced 4294967295 rows and sent 2", ""),
        (1, ROW * 100, "announced 1 row and sent 100", ""),
        (3, ROW * 2, "announced 3 rows and sent 2", ""),
        (0, ROW, "announced 0 rows and sent 1", ""),
        (1, ROW + b"\x01\x02", "announced 1 row and sent 10 bytes, not whole rows of 8 bytes",
         "invalid rows in response: unexpected size - "),
    ],
    ids=["all announced", "fewer announced", "one more announced", "none announced", "not whole rows"],
)
def test_rows_not_announced_fail_the_query_naming_the_node(cluster, caplog, announced, data, said, lead):
    caplog.set_level(logging.ERROR, logger="kvex")
    node = StandIn(block_answer(announced, data))
    try:
        with cluster_of(cluster, node) as conn:
            named = f'Node(0, "{node.addr}") {said}'
            with kvex.connect(conn) as session:
                table = new_kvex_table(session, [("v", "u64")], prefix="answers").name
                # The package: the node and its answer in the error's text.
                with pytest.raises(kvex.Unavailable) as e:
                    session.query(table, ALL)
                assert str(e.value) == "External error: KVEX server connection failed - " + named
                assert logged(caplog, "Range query failed: " + lead + named)

                # The module keeps its text; its log names the node all the same.
                caplog.clear()
                handle = module.SessionConfig(conn).build()
                assert wait_for_status(handle, module.SessionStatus.Connected) == module.SessionStatus.Connected
                with pytest.raises(RuntimeError) as e:
                    handle.range_query(table, ALL)
                assert str(e.value) == "External error: KVEX server connection failed"
                assert logged(caplog, "Range query failed: " + lead + named)
                handle.stop()
                session.drop_table(table)
    finally:
        node.close()


def test_an_answer_as_announced_is_read(cluster):
    # The same stand-in with its count right: the rows come back.
    node = StandIn(block_answer(3, ROW * 3))
    try:
        with cluster_of(cluster, node) as conn, kvex.connect(conn) as session:
            table = new_kvex_table(session, [("v", "u64")], prefix="answers").name
            rows = session.query(table, ALL)
            assert len(rows) == 3
            # What the node sent, and what its answer said at its end.
            (info,) = rows.info.nodes
            answer = block_answer(3, ROW * 3)
            assert (info.index, info.address, info.rows) == (0, node.addr, 3)
            assert info.bytes == 20 + len(answer)  # the frame: GUID, size, body
            assert (info.query_id, info.exec_time) == ("q", 1)
            assert 0 <= info.first_byte <= info.last_byte
            assert (rows.info.rows, rows.info.bytes) == (3, info.bytes)
            session.drop_table(table)
    finally:
        node.close()
