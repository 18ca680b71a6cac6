"""The session calls against a local cluster."""

import asyncio
import itertools
import struct
import sys
import time

import pytest

import _kvex_driver_py as driver
from conftest import run_concurrently, wait_for_status

S = driver.SessionStatus
_names = itertools.count()


def row(x, y):
    return struct.pack("<di", x, y)  # f64 then i32: the packed columns; the row is padded to 12


@pytest.fixture
def table(connected):
    name = f"py_t{next(_names)}"
    schema = driver.Schema(name, [("x", "f64"), ("y", "i32")])
    schema.cubef = "x"
    assert connected.create_table(schema) is True
    for _ in range(2000):
        if connected.table_schema(name) is not None:
            break
    yield name
    connected.drop_table(name)


def row_bytes(connected, name, rows):
    size = connected.table_schema(name).row_type.row_size
    return b"".join(row(x, y).ljust(size, b"\0") for x, y in rows)


def test_connected_session(connected):
    assert connected.status() is S.Connected
    assert connected
    nodes = connected.list_nodes()
    assert len(nodes) == 3 and all(isinstance(n, str) and ":" in n for n in nodes)


def test_tables_round_trip(connected, table):
    found = connected.table_schema(table)
    assert found.name == table and found.cubef == "x"
    assert table in [s.name for s in connected.list_tables()]
    rows = [(float(k), k) for k in range(100)]
    assert connected.insert_bytes(table, row_bytes(connected, table, rows)) == 100
    got = connected.range_query(table, [[driver.RANGE_ALL]])
    assert sorted(got.to_list()) == rows
    assert len(got) == 100
    some = connected.range_query(table, [[(10.0, 19.0)], [(50.0, 50.0)]])
    assert sorted(some.to_list()) == [(float(k), k) for k in [*range(10, 20), 50]]
    assert got.to_numpy()["y"].sum() == sum(range(100))
    # No box selects nothing, and the nodes are not asked; the answer looks
    # like theirs.
    none = connected.range_query(table, [])
    assert len(none) == 0 and none.to_list() == []
    assert repr(none.row_type) == repr(got.row_type)


def test_to_numpy_lends_the_results_memory(connected):
    # Rows without padding, over a megabyte from each node: the nodes' blocks
    # are read side by side, and the array is that memory, not a copy.
    np = pytest.importorskip("numpy")
    name = f"py_np{next(_names)}"
    schema = driver.Schema(name, [("x", "f64"), ("y", "i64")])
    schema.cubef = "x"
    assert connected.create_table(schema) is True
    try:
        for _ in range(2000):
            if connected.table_schema(name) is not None:
                break
        n = 400_000
        data = np.empty(n, dtype=[("x", "<f8"), ("y", "<i8")])
        data["x"] = np.arange(n, dtype="<f8")
        data["y"] = np.arange(n)
        assert connected.insert_bytes(name, data.tobytes()) == n
        got = connected.range_query(name, [[driver.RANGE_ALL]])
        first, second = got.to_numpy(), got.to_numpy()
        assert first.__array_interface__["data"][0] == second.__array_interface__["data"][0]
        assert not first.flags.writeable
        assert first.dtype == data.dtype
        assert first.tobytes() == got.to_bytes()
        del got, second
        import gc

        gc.collect()
        assert sorted(first["y"].tolist()) == list(range(n))  # the rows live as long as the array
    finally:
        connected.drop_table(name)


def test_insert_bytes_given_back(connected, table):
    # bytes are sent from where they lie; the reference the exchanges held
    # goes back from whichever thread lets go of it last.
    data = row_bytes(connected, table, [(1.0, 1), (2.0, 2)])
    before = sys.getrefcount(data)
    assert connected.insert_bytes(table, data) == 2
    assert connected.insert_bytes(table, bytearray(data)) == 2
    deadline = time.monotonic() + 10
    while sys.getrefcount(data) != before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert sys.getrefcount(data) == before
    assert sorted(connected.range_query(table, [[driver.RANGE_ALL]]).to_list()) == [(1.0, 1), (1.0, 1), (2.0, 2), (2.0, 2)]


def test_insert_refusals(connected, table):
    with pytest.raises(ValueError, match="^Unknown table: no_such_table$"):
        connected.insert_bytes("no_such_table", b"")
    assert connected.table_schema("no_such_table") is None
    # The fixed text, and the whole cause as the note (pytest's match reads
    # notes too: the message is compared alone).
    with pytest.raises(ValueError) as e:
        connected.insert_bytes(table, b"\0" * 13)
    assert str(e.value) == "unexpected size"
    assert e.value.__notes__ == [f'13 bytes are not whole rows of table "{table}" (12 bytes each) - unexpected size']
    assert len(connected.range_query(table, [[driver.RANGE_ALL]])) == 0


def test_boxes_the_table_cannot_take_are_refused(connected, table):
    # Two dimensions: a third interval would be ignored by the nodes.
    with pytest.raises(ValueError, match=rf"^Invalid box 0 for table {table}: it has 3 intervals, and the table has "
                                         r'2 dimensions \("x", "y"\)$'):
        connected.range_query(table, [[(0, 1)] * 3])
    with pytest.raises(ValueError, match=rf'^Invalid box 1 for table {table}: the lower bound of dimension 1 \("y"\) '
                                         r"is NaN$"):
        asyncio.run(connected.async_range_query(table, [[], [(0, 1), (float("nan"), 1)]]))
    assert connected.status() is S.Connected


def test_drop_table(connected):
    name = f"py_t{next(_names)}"
    assert connected.create_table(driver.Schema(name, [("x", "f64")])) is True
    assert connected.drop_table(name) is True
    for _ in range(2000):
        if connected.table_schema(name) is None:
            break
    assert connected.table_schema(name) is None


def test_asyncio_callers(connected, table):
    async def main():
        data = row_bytes(connected, table, [(float(k), k) for k in range(10)])
        counts = await asyncio.gather(*(connected.async_insert_bytes(table, data) for _ in range(5)))
        results = await asyncio.gather(*(connected.async_range_query(table, [[driver.RANGE_ALL]]) for _ in range(20)))
        nodes = await connected.async_list_nodes()
        schema = await connected.async_table_schema(table)
        return counts, results, nodes, schema

    counts, results, nodes, schema = asyncio.run(main())
    assert counts == [10] * 5
    assert all(len(r) == 50 for r in results)
    assert len(nodes) == 3 and schema.name == table


def test_many_threads_share_a_handle(connected, table):
    connected.insert_bytes(table, row_bytes(connected, table, [(1.0, 1), (2.0, 2)]))

    def blocking():
        for _ in range(20):
            assert len(connected.range_query(table, [[driver.RANGE_ALL]])) == 2

    async def looping():
        for _ in range(20):
            assert len(await connected.async_range_query(table, [[driver.RANGE_ALL]])) == 2

    assert run_concurrently(blocking, looping) == []


def test_stop_ends_a_connected_session(cluster):
    handle = driver.SessionConfig(cluster).liveness_all_nodes_live().build()
    assert wait_for_status(handle, S.Connected) is S.Connected
    handle.stop()
    assert wait_for_status(handle, S.SessionEnded) is S.SessionEnded
    assert not handle
    with pytest.raises(ConnectionError) as e:
        handle.list_nodes()
    assert str(e.value) == "Connection closed"
    assert e.value.__notes__ == ["Connection closed - the session has ended"]
