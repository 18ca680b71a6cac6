import struct
import subprocess
import sys
import textwrap

import pytest

import _kvex_driver_py as driver
from conftest import make_rows


def row_bytes(row_size, values, nulls=(), tail=b""):
    """One row: packed values, zero padding to row_size, null bits at the end, then `tail`."""
    fixed = bytearray(b"".join(values).ljust(row_size, b"\0"))
    for i in nulls:
        fixed[row_size - 1 - i // 8] |= 1 << (i % 8)
    return bytes(fixed) + tail


def rows_of(cols, rows):
    size = make_rows(cols, []).row_type.row_size
    return make_rows(cols, [row_bytes(size, *r) for r in rows])


# Every fixed-size column type: its bytes and the Python value they read as.
FIXED = [
    ("i8", struct.pack("<b", -1), -1, "int8"),
    ("i16", struct.pack("<h", -300), -300, "int16"),
    ("i32", struct.pack("<i", -70000), -70000, "int32"),
    ("i64", struct.pack("<q", -(2**40)), -(2**40), "int64"),
    ("u8", b"\xff", 255, "uint8"),
    ("u16", struct.pack("<H", 65535), 65535, "uint16"),
    ("u32", struct.pack("<I", 2**32 - 1), 2**32 - 1, "uint32"),
    ("u64", struct.pack("<Q", 2**64 - 1), 2**64 - 1, "uint64"),
    ("f32", struct.pack("<f", 1.5), 1.5, "float32"),
    ("f64", struct.pack("<d", -2.25), -2.25, "float64"),
    ("ts", struct.pack("<d", 1e9), 1e9, "float64"),
    ("tp", struct.pack("<d", 3.5), 3.5, "float64"),
    ("epoch", struct.pack("<I", 1700000000), 1700000000, "uint32"),
    ("f32range", struct.pack("<ff", 0.5, 2.5), (0.5, 2.5), "float32"),
    ("tsrange", struct.pack("<dd", 1.0, 2.0), (1.0, 2.0), "float64"),
    ("i32change", struct.pack("<ii", -1, 5), (-1, 5), "int32"),
    ("u16range", struct.pack("<HH", 1, 65535), (1, 65535), "uint16"),
]


@pytest.mark.parametrize("type_text, raw, value, np_type", FIXED, ids=[f[0] for f in FIXED])
def test_fixed_size_columns(type_text, raw, value, np_type):
    np = pytest.importorskip("numpy")
    rows = rows_of([("a", type_text, False), ("b", "u8", False)], [([raw, b"\x07"],)])
    assert rows.to_list() == [(value, 7)]
    assert list(rows) == [(value, 7)]
    assert rows.to_bytes() == raw + b"\x07"
    arr = rows.to_numpy()
    assert arr.dtype.names == ("a", "b")
    assert arr.dtype["a"].base == np.dtype(np_type)
    got = arr["a"][0]
    assert (tuple(got.tolist()) if isinstance(value, tuple) else got.item()) == value


def test_large_results_read_every_small_integer_and_nulls():
    # Large enough for the shared objects of 8- and 16-bit columns; every
    # value of each width, in an order that is not the value order.
    n = 65536 + 7
    cols = [("a", "i8", False), ("b", "i16", False), ("c", "u16", True), ("d", "u8", False)]
    size = make_rows(cols, []).row_type.row_size
    expected, data = [], bytearray()
    for k in range(n):
        j = (k * 40503) % 65536
        a, b, c, d = (j % 256) - 128, j - 32768, None if k % 1000 == 0 else j, j % 256
        expected.append((a, b, c, d))
        data += row_bytes(size, [struct.pack("<bhHB", a, b, c or 0, d)], nulls=[2] if c is None else [])
    rows = make_rows(cols, [bytes(data[i * size:(i + 1) * size]) for i in range(n)])
    assert rows.to_list() == expected
    assert rows.to_list() == list(rows)


def test_bool_column():
    rows = rows_of([("a", "bool", False)], [([b"\x00"],), ([b"\x02"],)])
    assert rows.to_list() == [(False,), (True,)]
    assert rows.to_numpy()["a"].tolist() == [False, True]


def test_i32_u16_bytes_and_numpy():
    np = pytest.importorskip("numpy")
    cols = [("a", "i32", False), ("b", "u16", False)]
    rows = rows_of(cols, [([struct.pack("<iH", -5, 9)],), ([struct.pack("<iH", 7, 65535)],)])
    data = rows.to_bytes()
    assert len(data) == 12
    arr = rows.to_numpy()
    assert arr.dtype == np.dtype([("a", "<i4"), ("b", "<u2")])
    assert arr.tolist() == [(-5, 9), (7, 65535)]
    assert arr.tobytes() == data


def test_nullable_and_text_columns():
    cols = [("a", "i32", True), ("s", "text", False), ("blob", "blob", True)]
    size = make_rows(cols, []).row_type.row_size

    def row(a, s, b):
        values = [struct.pack("<i", a or 0)]
        tail = s + (b or b"")
        values.append(struct.pack("<II", size, len(s)))
        values.append(struct.pack("<II", size + len(s), len(b or b"")))
        nulls = [i for i, v in ((0, a), (2, b)) if v is None]
        return row_bytes(size, values, nulls, tail)

    rows = make_rows(cols, [row(1, "é".encode(), b"\x00\x01"), row(None, b"", None)])
    assert rows.to_list() == [(1, "é", b"\x00\x01"), (None, "", None)]
    rt = rows.row_type
    assert rt.columns == [("a", "i32", True), ("s", "text", False), ("blob", "blob", True)]
    assert rt.any_nullable() and rt.is_varlen()
    with pytest.raises(ValueError, match="^All column types must be non-nullable and of fixed size$"):
        rows.to_bytes()


def test_text_with_invalid_utf8_raises_everywhere():
    cols = [("s", "text", False)]
    size = make_rows(cols, []).row_type.row_size
    rows = make_rows(cols, [row_bytes(size, [struct.pack("<II", size, 2)], (), b"a\xff")])
    message = "^invalid utf-8 sequence of 1 bytes from index 1$"
    with pytest.raises(RuntimeError, match=message):
        rows.to_list()
    with pytest.raises(RuntimeError, match=message):
        next(iter(rows))
    pytest.importorskip("numpy")
    with pytest.raises(RuntimeError, match=message):
        rows.to_numpy()


def test_numpy_with_text_goes_through_objects():
    pytest.importorskip("numpy")
    cols = [("n", "u8", False), ("s", "text", False)]
    size = make_rows(cols, []).row_type.row_size
    rows = make_rows(cols, [row_bytes(size, [b"\x01", struct.pack("<II", size, 2)], (), b"hi")])
    arr = rows.to_numpy()
    assert arr.dtype["s"] == object
    assert arr.tolist() == [(1, "hi")]


def test_iteration_and_length():
    rows = rows_of([("a", "u16", False)], [([struct.pack("<H", k)],) for k in range(5)])
    assert len(rows) == 5
    assert list(rows) == list(rows) == rows.to_list() == [(k,) for k in range(5)]
    it1, it2 = iter(rows), iter(rows)
    assert next(it1) == (0,) and next(it1) == (1,)
    assert next(it2) == (0,)
    assert iter(it1) is it1
    assert list(it1) == [(2,), (3,), (4,)]
    with pytest.raises(StopIteration):
        next(it1)


def test_row_type_object():
    rows = rows_of([("a", "i32", True), ("b", "u16", False)], [])
    rt = rows.row_type
    assert rt is not rows.row_type
    assert repr(rt) == repr(rows.row_type) == "t@4(a i32?, b u16)"
    assert len(rt) == 2
    assert rt.unaligned_size == 6
    assert rt.row_size >= 7
    assert rt.columns[0] == ("a", "i32", True)
    assert rows.to_list() == [] and len(rows) == 0
    empty = make_rows([], [])
    assert (len(empty.row_type), empty.row_type.unaligned_size) == (0, 0)


def test_pandas_of_an_empty_result():
    pd = pytest.importorskip("pandas")
    rows = rows_of([("a", "i32", False), ("t", "ts", False), ("r", "i64range", False), ("e", "epoch", False)], [])
    df = rows.to_pandas()
    assert list(df.columns) == ["a", "t", "r", "e"]
    assert len(df) == 0
    assert [str(t) for t in df.dtypes] == ["int32", "float64", "object", "uint32"]
    assert isinstance(df, pd.DataFrame)


def test_pandas_values():
    pytest.importorskip("pandas")
    cols = [("a", "i16", False), ("r", "f64range", False), ("s", "text", False)]
    size = make_rows(cols, []).row_type.row_size
    rows = make_rows(
        cols,
        [row_bytes(size, [struct.pack("<h", -2), struct.pack("<dd", 1.0, 2.0), struct.pack("<II", size, 1)], (), b"z")],
    )
    df = rows.to_pandas()
    assert str(df.dtypes["a"]) == "int16"
    assert df["a"].tolist() == [-2]
    assert df["r"].tolist() == [(1.0, 2.0)]
    assert df["s"].tolist() == ["z"]


def pandas_by_the_list(rows):
    """The frame as the list rules build it: one series per column from the
    row tuples, with the column's pandas type."""
    pd = pytest.importorskip("pandas")
    values = rows.to_list()
    df = pd.DataFrame()
    for i, (name, _, _) in enumerate(rows.row_type.columns):
        df[name] = pd.Series([v[i] for v in values], dtype=EXPECTED_PANDAS[name])
    return df


SCALARS = [f for f in FIXED if not isinstance(f[2], tuple)]
EXPECTED_PANDAS = {f"c_{t}": np_type for t, _, _, np_type in SCALARS} | {"flag": "bool"}


def test_pandas_of_fixed_size_columns_equals_the_list_rules():
    pd = pytest.importorskip("pandas")
    cols = [(f"c_{t}", t, False) for t, _, _, _ in SCALARS] + [("flag", "bool", False)]
    # Several rows, the bool column holding 0, 1 and another byte.
    rows = rows_of(cols, [([raw for _, raw, _, _ in SCALARS] + [flag],) for flag in (b"\0", b"\1", b"\x02")])
    df = rows.to_pandas()
    want = pandas_by_the_list(rows)
    pd.testing.assert_frame_equal(df, want, check_exact=True)
    assert [str(t) for t in df.dtypes] == [str(t) for t in want.dtypes]
    assert df["flag"].tolist() == [False, True, True]


@pytest.mark.parametrize(
    "cols, values, columns, first_row",
    [
        ([("a", "i32", True), ("b", "u8", False)], [struct.pack("<i", 7), b"\x09"], ["a", "b"], [7, 9]),
        ([("a", "i32", False), ("r", "f64range", False)], [struct.pack("<i", 7), struct.pack("<dd", 1.0, 2.0)],
         ["a", "r"], [7, (1.0, 2.0)]),
        # One name twice: the last column wins, as the list rules store it.
        ([("a", "i32", False), ("a", "u8", False)], [struct.pack("<i", 7), b"\x09"], ["a"], [9]),
    ],
    ids=["nullable", "pair", "same-name"],
)
def test_pandas_of_other_columns_keeps_the_list_rules(cols, values, columns, first_row):
    pytest.importorskip("pandas")
    size = make_rows(cols, []).row_type.row_size
    df = make_rows(cols, [row_bytes(size, values)]).to_pandas()
    assert list(df.columns) == columns
    assert df.iloc[0].tolist() == first_row


def run_without(module, method):
    code = f"""
        import sys
        sys.modules[{module!r}] = None
        import _kvex_driver_py as driver
        rows = driver._rows_for_tests("t", [("a", "i32", False)], [])
        seen = []
        for _ in range(2):
            try:
                rows.{method}()
            except ModuleNotFoundError as e:
                seen.append((str(e), type(e.__cause__).__name__))
        print(seen[0][0])
        print(seen[0][1])
        print(len(seen), seen[0] == seen[1])
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


@pytest.mark.parametrize(
    "module, method, message",
    [
        (
            "numpy",
            "to_numpy",
            "Conversion to NumPy array requires the optional 'numpy' dependency. "
            "Install via the connector's [numpy], [convert] or [all] extra.",
        ),
        (
            "pandas",
            "to_pandas",
            "Conversion to Pandas DataFrame requires the optional 'pandas' dependency. "
            "Install via the connector's [pandas], [convert] or [all] extra.",
        ),
    ],
)
def test_missing_optional_dependency(module, method, message):
    assert run_without(module, method) == [message, "ModuleNotFoundError", "2 True"]


def test_docstrings():
    assert driver.Rows.__doc__ == "VORN query result rows"
    assert driver.RowIter.__doc__ == "Python iterator over Rows"
    assert driver.Rows.row_type.__doc__ == "Row type of rows"
    assert driver.Rows.to_bytes.__doc__ == (
        "Converts rows to Python bytes (little-endian) if all data types are non-nullable and of fixed size"
    )
