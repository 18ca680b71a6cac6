"""Faults that one client, one bad byte or one hostile input must not turn
into a broken cluster, a crash or an unbounded message."""

import itertools
import math

import pytest
from kazoo.client import KazooClient

import _kvex_driver_py as driver
from conftest import wait_for_status

S = driver.SessionStatus
_names = itertools.count()


def fresh_name():
    return f"py_fault{next(_names)}"


def _schema(name, cols, **settings):
    schema = driver.Schema(name, cols)
    for key, value in settings.items():
        setattr(schema, key, value)
    return schema


@pytest.mark.parametrize(
    "cols, settings, message",
    [
        ([("a", "f64"), ("b", "u8")], {"weights": [math.nan, 1.0]}, "the weight of column 0 (a) is not a finite number: NaN"),
        ([("a", "f64")], {"weights": [math.inf]}, "the weight of column 0 (a) is not a finite number: inf"),
        ([], {}, "a table needs at least one column"),
        ([("a", "i32"), ("a", "i64")], {}, "columns 0 and 1 are both named a"),
        ([("", "i32")], {}, "column 0 has an empty name"),
        ([("a\0b", "i32")], {}, "the name of column 0 holds a NUL character: a\\0b"),
        ([("a", "i32")], {"bucket_size": 0}, "the bucket size is 0; a bucket holds at least 4096 bytes"),
    ],
)
def test_create_table_refuses_what_readers_refuse(connected, cols, settings, message):
    name = fresh_name()
    schema = _schema(name, cols, **settings)
    with pytest.raises(ValueError) as e:
        connected.create_table(schema)
    assert str(e.value) == f"Schema of table {name} cannot be created - {message}"
    # The setters and to_json keep accepting such values; nothing was written.
    schema.to_json()
    assert connected.table_schema(name) is None
    assert connected.status() is S.Connected


def test_an_unreadable_schema_costs_only_its_table(cluster, connected, zk):
    bad, good = fresh_name(), fresh_name()
    assert connected.create_table(driver.Schema(good, [("x", "f64")])) is True
    zk.create(f"/vorn-schema/hx/{bad}", b'{"name": ')
    try:
        for _ in range(2000):
            if connected.table_schema(good) is not None:
                break
        # This session and a new one both stay usable.
        fresh = driver.SessionConfig(cluster).build()
        assert wait_for_status(fresh, S.Connected) is S.Connected
        for handle in (connected, fresh):
            assert handle.status() is S.Connected
            names = [s.name for s in handle.list_tables()]
            assert good in names and bad not in names
            assert handle.table_schema(bad) is None
            assert len(handle.range_query(good, [[driver.RANGE_ALL]])) == 0
            with pytest.raises(RuntimeError, match=f"^Table {bad} is unavailable: its schema cannot be read - "):
                handle.range_query(bad, [[driver.RANGE_ALL]])
            with pytest.raises(ValueError, match=f"^Table {bad} is unavailable"):
                handle.insert_bytes(bad, b"")
        fresh.stop()
    finally:
        zk.delete(f"/vorn-schema/hx/{bad}")
        connected.drop_table(good)


def test_schema_files_are_capped():
    with pytest.raises(ValueError, match=r"^Invalid schema file: /dev/zero - file holds more than 16777216 bytes"):
        driver.Schema.load("/dev/zero")


def test_test_rows_need_contiguous_buffers():
    cols = [("a", "u32", False)]
    assert driver._rows_for_tests("t", cols, memoryview(b"ABCDEFGH")).to_bytes() == b"ABCDEFGH"
    with pytest.raises(BufferError):
        driver._rows_for_tests("t", cols, memoryview(b"ABCDEFGH")[::-1])
    with pytest.raises(TypeError, match="triple"):
        driver._rows_for_tests("t", [["a", "u8"]], b"")


@pytest.mark.parametrize(
    "name, shown",
    [
        ("t2\0junk", "t2\\0junk"),
        ("x" * 1_000_000, "x" * 200 + "... (1000000 bytes)"),
    ],
)
def test_messages_quote_input_escaped_and_bounded(connected, name, shown):
    with pytest.raises(ValueError) as e:
        connected.insert_bytes(name, b"")
    assert str(e.value) == f"Unknown table: {shown}"
