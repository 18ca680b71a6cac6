"""kvex results as NumPy arrays: the rows' own layout, lent where the result
is one run of memory and copied into the same type where it is not; the
packed form on request; and the pandas columns made without a second copy."""

import gc
import struct

import pytest

import _kvex_driver_py as m
import kvex
from conftest import new_kvex_table

np = pytest.importorskip("numpy")

ALL = [[kvex.RANGE_ALL]]

# Padded and unpadded rows of 24 bytes: fields sit where the row type puts
# them (values back to back, padding at the end of a row only).
PADDED = [("a", "i32", False), ("b", "u16", False), ("c", "f64", False), ("d", "i64", False)]
UNPADDED = [("d", "i64", False), ("c", "f64", False), ("a", "i32", False), ("e", "u32", False)]
LAYOUTS = {
    "padded": (PADDED, "<iHdq", [0, 4, 6, 14], 22),
    "unpadded": (UNPADDED, "<qdiI", [0, 8, 16, 20], 24),
}


def one_run(cols, fmt, n, padding=b"\xee"):
    """A result of one part (one run of memory) whose row k holds k in every
    column; padding bytes are `padding`, so that reading them would show."""
    size = m._rows_for_tests("t", cols, b"").row_type.row_size
    data = b"".join(struct.pack(fmt, k, k, k, k).ljust(size, padding) for k in range(n))
    return kvex.Rows(m._rows_for_tests("t", cols, data))


def address(arr):
    return arr.__array_interface__["data"][0]


@pytest.mark.parametrize("layout", LAYOUTS)
def test_one_run_is_lent_in_the_rows_own_layout(layout):
    cols, fmt, offsets, unaligned = LAYOUTS[layout]
    rows = one_run(cols, fmt, 5)
    arr = rows.to_numpy()
    assert arr.dtype.names == tuple(name for name, _, _ in cols)
    assert [arr.dtype.fields[name][1] for name in arr.dtype.names] == offsets
    assert arr.dtype.itemsize == rows.row_type.row_size == 24
    assert arr.tolist() == rows.to_list() == [(k, k, float(k), k) for k in range(5)]
    assert not arr.flags.writeable
    with pytest.raises(ValueError, match="read-only"):
        arr["a"][0] = 1
    assert address(rows.to_numpy()) == address(arr)  # the result's own memory, twice

    # The packed form is the module's, whatever the padding.
    packed = rows.to_numpy(packed=True)
    assert packed.dtype == rows._rows.to_numpy().dtype
    assert packed.dtype.itemsize == unaligned
    assert packed.tobytes() == rows.to_bytes()
    assert packed.tolist() == arr.tolist()
    with pytest.raises(TypeError):
        rows.to_numpy(True)  # the form is named, never positional


def test_a_lent_array_keeps_the_result_alive():
    rows = one_run(PADDED, "<iHdq", 20_000)
    arr = rows.to_numpy()
    del rows
    gc.collect()
    # Memory freed under the array would be taken by these and overwritten.
    junk = [bytearray(b"\x55" * (24 * 20_000)) for _ in range(4)]
    assert arr["d"].tolist() == list(range(20_000))
    assert arr["c"][-1] == 19_999.0
    del junk


def test_results_of_several_runs_come_out_in_the_same_type(cluster):
    # A small result is the three nodes' blocks apart in memory (a copy); a
    # large one lies in one run (lent). A table's rows come out in one type
    # either way, and the values are the rows'.
    with kvex.connect(cluster) as session:
        schema = new_kvex_table(session, [(n, t) for n, t, _ in PADDED], "np_runs")
        try:
            small = np.zeros(300, dtype=[("a", "<i4"), ("b", "<u2"), ("c", "<f8"), ("d", "<i8")])
            small["a"] = small["b"] = small["c"] = small["d"] = np.arange(300)
            assert session.insert(schema.name, small) == 300
            apart = session.query(schema.name, ALL)
            first, second = apart.to_numpy(), apart.to_numpy()
            assert not np.shares_memory(first, second)  # copies
            assert not first.flags.writeable
            assert sorted(first.tolist()) == sorted(apart.to_list()) == sorted(small.tolist())
            assert first.dtype == one_run(PADDED, "<iHdq", 1).to_numpy().dtype
            assert apart.to_numpy(packed=True).dtype == apart._rows.to_numpy().dtype

            n = 300_000
            large = np.zeros(n, dtype=small.dtype)
            large["a"] = large["b"] = large["c"] = large["d"] = np.arange(n)
            assert session.insert(schema.name, large) == n
            whole = session.query(schema.name, ALL)
            lent, again = whole.to_numpy(), whole.to_numpy()
            assert address(lent) == address(again)  # the result's memory, no copy
            assert lent.dtype == first.dtype
            assert np.sort(lent["d"]).tolist() == sorted([*range(n), *range(300)])
            assert whole.to_numpy(packed=True).tobytes() == whole.to_bytes()
        finally:
            session.drop_table(schema.name)


def test_nullable_and_variable_length_columns_keep_the_packed_forms():
    cols = [("n", "i32", True), ("b", "bool", False), ("s", "text", True)]
    size = m._rows_for_tests("t", cols, []).row_type.row_size

    def row(n, b, s):
        text = s.encode() if s is not None else b""
        fixed = bytearray(struct.pack("<iBII", n or 0, b, size, len(text)).ljust(size, b"\0"))
        fixed[size - 1] |= (n is None) | (s is None) << 2
        return bytes(fixed) + text

    native = m._rows_for_tests("t", cols, [row(1, 1, "héllo"), row(-2, 0, None)])
    rows = kvex.Rows(native)
    for arr in (rows.to_numpy(), rows.to_numpy(packed=True)):
        want = native.to_numpy()
        assert arr.dtype == want.dtype
        assert arr.tolist() == want.tolist() == [(1, True, "héllo"), (-2, False, None)]
    # A null where NumPy's type has none is refused alike.
    with_null = m._rows_for_tests("t", cols, [row(None, 0, "x")])
    with pytest.raises(TypeError) as module_error:
        with_null.to_numpy()
    with pytest.raises(TypeError) as kvex_error:
        kvex.Rows(with_null).to_numpy()
    assert str(kvex_error.value) == str(module_error.value)

    nullable = kvex.Rows(m._rows_for_tests("t", [("a", "i32", True), ("b", "i64", False)], []))
    assert nullable.to_numpy().dtype == nullable._rows.to_numpy().dtype


@pytest.mark.parametrize("layout", LAYOUTS)
def test_empty_results(layout):
    pd = pytest.importorskip("pandas")
    pa = pytest.importorskip("pyarrow")
    cols, fmt, offsets, _ = LAYOUTS[layout]
    rows = kvex.Rows(m._rows_for_tests("t", cols, b""))
    arr = rows.to_numpy()
    assert len(arr) == 0
    assert arr.dtype == one_run(cols, fmt, 1).to_numpy().dtype
    assert len(rows.to_numpy(packed=True)) == 0
    assert rows.to_numpy(packed=True).dtype == rows._rows.to_numpy().dtype
    frame = rows.to_pandas()
    assert isinstance(frame, pd.DataFrame) and len(frame) == 0
    assert list(frame.columns) == [name for name, _, _ in cols]
    table = rows.to_arrow()
    assert table.num_rows == 0 and table.column_names == list(frame.columns)
    assert isinstance(table, pa.Table)


def _owner(arr):
    """What finally holds an array's memory, through views and memoryviews."""
    obj = arr
    while True:
        nxt = getattr(obj, "base", None)
        if nxt is None and isinstance(obj, memoryview):
            nxt = obj.obj
        if nxt is None:
            return obj
        obj = nxt


def test_pandas_frames_hold_the_transposed_columns_themselves():
    # Each column of the frame is the buffer the transposition wrote, not a
    # copy of it (a block made of several columns would be one).
    pytest.importorskip("pandas")
    rows = one_run(PADDED, "<iHdq", 1000)
    frame = rows.to_pandas()
    owners = {name: _owner(frame[name].to_numpy()) for name in frame.columns}
    assert all(type(o).__name__ == "_ColumnBytes" for o in owners.values()), owners
    assert len({id(o) for o in owners.values()}) == len(owners)
    assert frame["c"].tolist() == [float(k) for k in range(1000)]
    assert [str(t) for t in frame.dtypes] == ["int32", "uint16", "float64", "int64"]
