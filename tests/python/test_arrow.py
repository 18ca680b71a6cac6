"""kvex results as Arrow, polars and pandas, and in batches: the same values
as the rows' own tuples, whichever consumer reads them."""

import struct

import pytest

import _kvex_driver_py as m
import kvex
from conftest import new_kvex_table

pa = pytest.importorskip("pyarrow")

ALL = [[kvex.RANGE_ALL]]

MIXED = [("n", "i32", True), ("b", "bool", False), ("s", "text", True), ("y", "blob", False)]


def mixed_rows():
    """Columns no table takes (nullable, boolean, variable-length), built by hand."""
    rs = m._rows_for_tests("t", MIXED, []).row_type.row_size

    def row(n, b, s, y):
        text = s.encode() if s is not None else b""
        fixed = bytearray(struct.pack("<iBIIII", n or 0, b, rs, len(text), rs + len(text), len(y)).ljust(rs, b"\0"))
        fixed[rs - 1] |= (n is None) | (s is None) << 2
        return bytes(fixed) + text + y

    rows = m._rows_for_tests("t", MIXED, [row(1, 1, "héllo", b"ab"), row(None, 0, None, b""), row(-7, 0, "", b"\0")])
    assert rows.to_list() == [(1, True, "héllo", b"ab"), (None, False, None, b""), (-7, False, "", b"\0")]
    return kvex.Rows(rows)


def as_tuples(table):
    return [tuple(tuple(v) if isinstance(v, list) else v for v in r.values()) for r in table.to_pylist()]


def test_nulls_booleans_text_and_bytes_go_out_valid():
    rows = mixed_rows()
    table = rows.to_arrow()
    table.validate(full=True)
    assert [str(t) for t in table.schema.types] == ["int32", "bool", "large_string", "large_binary"]
    assert [f.nullable for f in table.schema] == [True, False, True, False]
    assert as_tuples(table) == rows.to_list()
    assert rows.to_pandas(dtype_backend="pyarrow")["s"].tolist()[0] == "héllo"


@pytest.fixture(scope="module")
def result(cluster):
    """A result from three nodes (several parts) of every fixed-size type."""
    cols = [("k", "i64"), ("a", "i8"), ("b", "u16"), ("d", "u64"), ("e", "f32"), ("h", "ts"), ("i", "epoch"),
            ("j", "tp"), ("r", "i32range"), ("s", "f64change")]
    np = pytest.importorskip("numpy")
    with kvex.connect(cluster) as session:
        schema = new_kvex_table(session, cols, "arrow_t")
        n = 5000
        k = np.arange(n)
        data = np.zeros(n, dtype=[("k", "<i8"), ("a", "i1"), ("b", "<u2"), ("d", "<u8"), ("e", "<f4"), ("h", "<f8"),
                                  ("i", "<u4"), ("j", "<f8"), ("r", "<i4", (2,)), ("s", "<f8", (2,))])
        data["k"], data["a"], data["b"], data["d"] = k, k % 256 - 128, k * 13, k * (2**52 + 3)
        data["e"], data["h"], data["i"], data["j"] = k / 8, k * 1e7 + 0.5, k * 800000, -k / 3
        data["r"], data["s"] = np.stack([-k, k], axis=1), np.stack([k / 7, k / 9], axis=1)
        assert session.insert(schema.name, data) == n
        rows = session.query(schema.name, ALL)
        session.drop_table(schema.name)
    assert len(rows) == n
    return rows


def test_every_consumer_reads_the_same_values(result):
    expected = sorted(result.to_list())
    table = result.to_arrow()
    table.validate(full=True)
    assert str(table.schema.field("i").type) == "timestamp[s, tz=UTC]"
    assert str(table.schema.field("r").type) == "fixed_size_list<item: int32 not null>[2]"
    epoch = table.column("i").cast(pa.int64()).to_pylist()
    assert sorted(as_tuples(table.set_column(6, "i", pa.array(epoch)))) == expected
    assert pa.table(result).equals(table)
    assert pa.RecordBatchReader.from_stream(result).read_all().equals(table)

    pl = pytest.importorskip("polars")
    frame = result.to_polars()
    assert frame.shape == (len(result), 10)
    assert frame["k"].to_list() == table.column("k").to_pylist()
    assert pl.DataFrame(result).equals(frame)

    duckdb = pytest.importorskip("duckdb")
    assert duckdb.sql("select count(*), sum(k), max(b) from result").fetchall() == [
        (len(result), sum(r[0] for r in expected), max(r[2] for r in expected))]


def test_batches_join_up_to_the_whole_result(result):
    whole = result.to_arrow()
    for max_rows in (1, 999, len(result), len(result) + 1):
        batches = list(result.iter_batches(max_rows))
        assert all(b.num_rows <= max_rows for b in batches)
        assert len(batches) == -(-len(result) // max_rows)
        assert pa.Table.from_batches(batches).equals(whole)
    empty = kvex.Rows(m._rows_for_tests("t", [("x", "u8", False)], b""))
    assert list(empty.iter_batches(10)) == []
    assert empty.to_arrow().num_rows == 0
    for bad, error in ((0, ValueError), (True, TypeError), (1.5, TypeError)):
        with pytest.raises(error, match="max_rows"):
            result.iter_batches(bad)


def test_pandas_with_either_dtype_backend(result):
    pd = pytest.importorskip("pandas")
    numpy_frame = result.to_pandas()
    pd.testing.assert_frame_equal(numpy_frame, result._rows.to_pandas())
    arrow_frame = result.to_pandas(dtype_backend="pyarrow")
    assert all(isinstance(t, pd.ArrowDtype) for t in arrow_frame.dtypes)
    assert arrow_frame["k"].tolist() == numpy_frame["k"].tolist()
    assert arrow_frame["e"].tolist() == numpy_frame["e"].tolist()
    with pytest.raises(ValueError, match="dtype_backend must be 'numpy' or 'pyarrow', not 'arrow'"):
        result.to_pandas(dtype_backend="arrow")
