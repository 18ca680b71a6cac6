"""kvex inserts from NumPy structured arrays, pandas frames and tuples: the
core packs them into the table's rows; refusals say where, and store
nothing."""

import contextlib
import struct

import pytest

import kvex
from conftest import new_kvex_table

np = pytest.importorskip("numpy")
pd = pytest.importorskip("pandas")

ALL = [[kvex.RANGE_ALL]]

# Every fixed-size column type, with values at the edges of their range.
COLUMNS = [
    ("k", "i64", [0, 1, 2]),
    ("a", "i8", [-128, 0, 127]),
    ("b", "u16", [0, 1, 65535]),
    ("c", "i32", [-(2**31), 5, 2**31 - 1]),
    ("d", "u64", [0, 2**63, 2**64 - 1]),
    ("e", "f32", [1.5, -0.25, 2.0**127]),
    ("f", "f64", [1e300, -0.0, 2.5]),
    ("h", "ts", [1e9, 0.0, 1.5]),
    ("i", "epoch", [0, 1700000000, 2**32 - 1]),
    ("r", "i32range", [(-1, 5), (0, 0), (7, 8)]),
    ("s", "f64change", [(0.5, 1.5), (2.0, -2.0), (0.0, 0.0)]),
]


@pytest.fixture(scope="module")
def session(cluster):
    with kvex.connect(cluster) as s:
        yield s


def make_table(session, cols, weights=None):
    return new_kvex_table(session, cols, "ins_t", weights)


def expected_rows():
    return sorted(zip(*(v for _, _, v in COLUMNS)))


def natural_array():
    """The rows as a structured array in NumPy's own (unpadded) layout."""
    dtypes = {"i64": "<i8", "i8": "i1", "u16": "<u2", "i32": "<i4", "u64": "<u8", "f32": "<f4", "f64": "<f8",
              "ts": "<f8", "epoch": "<u4", "i32range": ("<i4", (2,)), "f64change": ("<f8", (2,))}
    dt = np.dtype([(n, dtypes[t]) for n, t, _ in COLUMNS])
    return np.array(list(zip(*(v for _, _, v in COLUMNS))), dtype=dt)


def stored(session, table):
    return sorted(session.query(table, ALL).to_list())


# What a query gives back goes in again unchanged, through every conversion.
RESULT_FORMS = {
    "to_numpy": lambda r: r.to_numpy(),
    "to_pandas": lambda r: r.to_pandas(),
    "to_pandas-arrow": lambda r: r.to_pandas(dtype_backend="pyarrow"),
    "to_arrow": lambda r: r.to_arrow(),
    "to_polars": lambda r: r.to_polars(),
    "rows": lambda r: r,
    "record-batch": lambda r: r.to_arrow().to_batches()[0],
    "duckdb": lambda r: pytest.importorskip("duckdb").sql("select * from r"),
}


@pytest.mark.parametrize(
    "form", ["structured", "shuffled-fields", "frame", "tuples", *RESULT_FORMS])
def test_every_fixed_size_type_round_trips(session, form):
    if form in ("to_pandas-arrow", "to_arrow", "rows", "record-batch"):
        pytest.importorskip("pyarrow")
    if form == "to_polars":
        pytest.importorskip("polars")
    schema = make_table(session, COLUMNS)
    if form in RESULT_FORMS:
        source = make_table(session, COLUMNS)
        assert session.insert(source.name, natural_array()) == 3
        result = session.query(source.name, ALL)
        data = RESULT_FORMS[form](result)
        session.drop_table(source.name)
    elif form == "structured":
        data = natural_array()
    elif form == "shuffled-fields":
        arr = natural_array()
        data = arr[list(reversed(arr.dtype.names))]  # any order, a strided view
    elif form == "frame":
        data = pd.DataFrame({n: list(v) for n, _, v in COLUMNS})
    else:
        data = list(zip(*(v for _, _, v in COLUMNS)))
    assert session.insert(schema.name, data) == 3
    assert stored(session, schema.name) == expected_rows()
    session.drop_table(schema.name)


def test_a_natural_layout_is_not_taken_for_packed_rows(session):
    # 9-byte records for a table of 12-byte rows: four rows, not three of garbage.
    schema = make_table(session, [("x", "f64"), ("y", "u8")])
    arr = np.array([(1.5, 3), (2.5, 4), (-1.0, 255), (0.0, 0)], dtype=[("x", "<f8"), ("y", "u1")])
    assert session.insert(schema.name, arr) == 4
    assert stored(session, schema.name) == sorted(arr.tolist())
    session.drop_table(schema.name)


def test_widening_and_nulls(session):
    schema = make_table(session, [("k", "i64"), ("v", "f64"), ("n", "u8")])
    frame = pd.DataFrame({"k": np.array([1, 2], dtype=np.int32), "v": np.array([3, 4], dtype=np.int16),
                          "n": pd.array([7, None], dtype="UInt8")})
    with pytest.raises(kvex.DataError, match=r"column \"n\": a null in a column that takes no nulls \(row 1\)"):
        session.insert(schema.name, frame)
    frame["n"] = pd.array([7, 8], dtype="UInt8")
    assert session.insert(schema.name, frame) == 2
    assert stored(session, schema.name) == [(1, 3.0, 7), (2, 4.0, 8)]
    session.drop_table(schema.name)


@pytest.mark.parametrize(
    "data, message",
    [
        (pd.DataFrame({"k": [1], "v": [1.0]}), r'column "n" of the table is missing from the data'),
        (pd.DataFrame({"k": [1], "v": [1.0], "n": [1], "z": [0]}), r'the data has a column "z"'),
        (pd.DataFrame({"k": [1, 2], "v": [1.0, 2.0], "n": [1, 256]}),
         r"column \"n\": 256 cannot be held by a u8 column unchanged \(row 1\)"),
        (pd.DataFrame({"k": [1.5], "v": [1.0], "n": [1]}), r"column \"k\": a i64 column takes integers, not floats"),
        (pd.DataFrame({"k": [1], "v": [0.1], "n": [1]}).astype({"v": "float64"}), None),  # f64 holds it
        ([(1, 2.0)], r"row 0 has 2 values; the table has 3 columns"),
        (np.zeros(3, dtype=np.uint8), r"without named fields"),
        (np.zeros(1, dtype=[("k", "<i8"), ("v", "<f8"), ("n", "<M8[s]")]), r'column "n": data of type datetime64'),
    ],
    ids=["missing", "extra", "out-of-range", "float-into-int", "fits", "short-tuple", "unstructured", "datetime"],
)
def test_refusals_name_the_problem_and_store_nothing(session, data, message):
    schema = make_table(session, [("k", "i64"), ("v", "f64"), ("n", "u8")])
    if message is None:
        assert session.insert(schema.name, data) == 1
    else:
        with pytest.raises(kvex.DataError, match=message) as e:
            session.insert(schema.name, data)
        assert isinstance(e.value, ValueError)
        assert stored(session, schema.name) == []
    session.drop_table(schema.name)


def test_every_kind_of_columns_is_matched_by_one_rule():
    # Structured arrays, frames and Arrow data: the core matches the names,
    # and says the same of each (a structured array cannot repeat a name).
    pa = pytest.importorskip("pyarrow")
    import _kvex_driver_py as driver
    from kvex import _columns

    schema = kvex.Schema("t", [("k", "i64"), ("v", "f64")])

    def each_kind(names):
        values = {"k": [1], "v": [2.0], "z": [3]}
        arrays = [pa.array(values[n]) for n in names]
        frame = pd.DataFrame([[values[n][0] for n in names]], columns=names)
        kinds = [frame, pa.table(arrays, names=names), pa.record_batch(arrays, names=names)]
        if len(set(names)) == len(names):
            dtypes = {"k": "<i8", "v": "<f8", "z": "<i8"}
            kinds.append(np.array([tuple(values[n][0] for n in names)], dtype=[(n, dtypes[n]) for n in names]))
        return kinds

    for names, message in [
        (["k"], 'column "v" of the table is missing from the data'),
        (["v", "z"], 'column "k" of the table is missing from the data'),
        (["k", "v", "z"], 'the data has a column "z" that the table does not have'),
        (["k", "v", "k"], 'the data has a column "k" more than once'),
    ]:
        for data in each_kind(names):
            with pytest.raises(kvex.DataError) as e:
                _columns.pack(driver, schema, data)
            assert str(e.value) == message, (names, type(data))
    for data in each_kind(["v", "k"]):
        assert len(_columns.pack(driver, schema, data)) == schema.row_type.row_size, type(data)


FLAT = [("a", "i64"), ("b", "f64"), ("c", "i32"), ("d", "u32")]  # 24 bytes, no padding
PADDED = [("a", "i32"), ("b", "u16"), ("c", "f64"), ("d", "i64")]  # 22 bytes, rows of 24


def numbered(dtype, n):
    """n records holding their number in every field (in both of a pair's)."""
    arr = np.zeros(n, dtype=dtype)
    for name in arr.dtype.names:
        field = arr[name]
        field[...] = np.arange(n).reshape((n,) + (1,) * (field.ndim - 1))
    return arr


# (table's columns, the array, whether its records are the table's rows byte
# for byte and so sent from where they lie). Either way the same rows go in.
LAYOUTS = {
    "the rows themselves": (FLAT, lambda n: numbered([("a", "<i8"), ("b", "<f8"), ("c", "<i4"), ("d", "<u4")], n),
                            True),
    "fields viewed in another order": (
        FLAT, lambda n: numbered([("a", "<i8"), ("b", "<f8"), ("c", "<i4"), ("d", "<u4")], n)[["d", "c", "b", "a"]],
        True),
    "every other record (read at its stride)": (
        FLAT, lambda n: np.repeat(numbered([("a", "<i8"), ("b", "<f8"), ("c", "<i4"), ("d", "<u4")], n), 2)[1::2],
        False),
    "records in reverse (copied first)": (
        FLAT, lambda n: numbered([("a", "<i8"), ("b", "<f8"), ("c", "<i4"), ("d", "<u4")], n)[::-1], True),
    "the table's fields of wider records": (
        FLAT, lambda n: numbered([("a", "<i8"), ("b", "<f8"), ("c", "<i4"), ("d", "<u4"), ("e", "<i8")],
                                 n)[["a", "b", "c", "d"]], False),
    "every third record of rows with padding": (
        PADDED, lambda n: np.repeat(numbered([("a", "<i4"), ("b", "<u2"), ("c", "<f8"), ("d", "<i8")], n), 3)[::3],
        False),
    "pairs": ([("k", "i64"), ("r", "i32range")], lambda n: numbered([("k", "<i8"), ("r", "<i4", (2,))], n), True),
    "fields in another order": (FLAT, lambda n: numbered([("b", "<f8"), ("a", "<i8"), ("c", "<i4"), ("d", "<u4")], n),
                                False),
    "a narrower field": (FLAT, lambda n: numbered([("a", "<i4"), ("b", "<f8"), ("c", "<i4"), ("d", "<u4")], n), False),
    "big-endian fields": (FLAT, lambda n: numbered([("a", ">i8"), ("b", ">f8"), ("c", ">i4"), ("d", ">u4")], n),
                          False),
    "rows with padding": (PADDED, lambda n: numbered([("a", "<i4"), ("b", "<u2"), ("c", "<f8"), ("d", "<i8")], n),
                          False),
    "aligned records of rows with padding": (
        PADDED, lambda n: numbered(np.dtype([("a", "<i4"), ("b", "<u2"), ("c", "<f8"), ("d", "<i8")], align=True), n),
        False),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_records_that_are_the_rows_are_sent_from_where_they_lie(session, layout):
    import _kvex_driver_py as driver
    from kvex import _columns

    cols, make, in_place = LAYOUTS[layout]
    schema = make_table(session, cols)
    arr = make(5)
    packed = _columns.pack(driver, schema, arr)
    assert packed.in_place is in_place
    assert len(packed) == 5 * schema.row_type.row_size
    assert session.insert(schema.name, arr) == 5
    want = [tuple((n, n) if t.endswith("range") else n for _, t in cols) for n in range(5)]
    assert stored(session, schema.name) == want
    session.drop_table(schema.name)


@pytest.mark.parametrize("layout", ["the rows themselves", "rows with padding"])
def test_large_inserts_are_checked_whole_before_anything_is_sent(session, layout):
    # Enough rows that the check and the packing are shared out in pieces:
    # a NaN in a dimension near the end refuses all of them.
    cols, make, _ = LAYOUTS[layout]
    schema = make_table(session, cols)
    n = 400_000
    arr = make(n)
    arr["b" if layout == "the rows themselves" else "c"][n - 10] = np.nan
    column = "b" if layout == "the rows themselves" else "c"
    _refused(session, schema.name, arr,
             rf'column "{column}": NaN in a dimension of the table, where no box can select it \(row {n - 10}\)')
    assert len(session.query(schema.name, ALL)) == 0
    arr[column][n - 10] = n - 10
    assert session.insert(schema.name, arr) == n
    back = np.sort(session.query(schema.name, ALL).to_numpy(), order="a")
    assert len(back) == n
    for name in arr.dtype.names:
        assert np.array_equal(back[name], np.arange(n).astype(back.dtype[name])), name
    session.drop_table(schema.name)


def random_records(dtype, n, seed):
    """n records of `dtype` of any bits, but for floats: any value but NaN,
    the first rows holding the infinities, -0.0 and the least subnormal."""
    rng = np.random.default_rng(seed)
    arr = rng.integers(0, 256, size=n * np.dtype(dtype).itemsize, dtype=np.uint8).view(dtype)
    for name in arr.dtype.names:
        field = arr[name]
        if field.dtype.kind == "f":
            field[np.isnan(field)] = 1.0
            tiny = np.finfo(field.dtype).smallest_subnormal
            field[:4] = [np.inf, -np.inf, -0.0, tiny]
    return arr


def row_bytes(schema, arr):
    """The records in the table's own layout: fields back to back, each row
    padded to the row size."""
    offsets = np.cumsum([0] + [arr.dtype[f].itemsize for f in arr.dtype.names])[:-1]
    rows = np.zeros(len(arr), dtype={"names": list(arr.dtype.names), "formats": [arr.dtype[f] for f in arr.dtype.names],
                                     "offsets": list(offsets), "itemsize": schema.row_type.row_size})
    for f in arr.dtype.names:
        rows[f] = arr[f]
    return rows.tobytes()


def stored_bytes(session, schema):
    """The table's rows as a query gives them, byte for byte (without the
    padding), in byte order."""
    rows = session.query(schema.name, ALL)
    data = rows.to_bytes()
    return np.sort(np.frombuffer(data, dtype=f"V{len(data) // max(len(rows), 1)}"))


@pytest.mark.parametrize("cols", [FLAT, PADDED], ids=["unpadded", "padded"])
def test_records_sent_where_they_lie_and_packed_store_the_same_bytes(session, cols):
    # Enough rows for several pieces, and for each packing after the first
    # to go into the buffer the insert before gave back; every bit of every
    # value counts.
    import _kvex_driver_py as driver
    from kvex import _columns

    natural = np.dtype(FLAT_RECORDS if cols is FLAT else PADDED_RECORDS)
    arr = random_records(natural, 360_000, seed=len(cols) + natural.itemsize)
    shuffled = np.zeros(len(arr), dtype=[(n, natural[n]) for n in reversed(natural.names)])
    for n in natural.names:
        shuffled[n] = arr[n]
    forms = {"natural": arr, "fields in another order": shuffled, "every other record": np.repeat(arr, 2)[::2]}
    reference = make_table(session, cols)
    assert session.insert(reference.name, row_bytes(reference, arr)) == len(arr)
    want = stored_bytes(session, reference)
    assert len(want) == len(arr)
    for form, data in forms.items():
        schema = make_table(session, cols)
        in_place = _columns.pack(driver, schema, data).in_place
        assert in_place is (form == "natural" and cols is FLAT), form
        assert session.insert(schema.name, data) == len(arr), form
        assert np.array_equal(stored_bytes(session, schema), want), form
        session.drop_table(schema.name)
    session.drop_table(reference.name)


BIG = 400_000
LATE = BIG - 10  # in the last of the pieces a large packing is cut into
NAN_LATE = f"NaN in a dimension of the table, where no box can select it (row {LATE})"
FLAT_RECORDS = [("a", "<i8"), ("b", "<f8"), ("c", "<i4"), ("d", "<u4")]
PADDED_RECORDS = [("a", "<i4"), ("b", "<u2"), ("c", "<f8"), ("d", "<i8")]


def with_field(records, name, dtype):
    return [(n, dtype if n == name else t) for n, t in records]


# (table's columns, the records' fields, a view of them, the value put in at
# row LATE of the view (None: none), the refusal).
LATE_REFUSALS = {
    "NaN, records sent where they lie": (FLAT, FLAT_RECORDS, None, ("b", np.nan), f'column "b": {NAN_LATE}'),
    "NaN, records packed": (PADDED, PADDED_RECORDS, None, ("c", np.nan), f'column "c": {NAN_LATE}'),
    "NaN, every other record": (FLAT, FLAT_RECORDS, slice(None, None, 2), ("b", np.nan), f'column "b": {NAN_LATE}'),
    "NaN, records in reverse": (FLAT, FLAT_RECORDS, slice(None, None, -1), ("b", -np.nan), f'column "b": {NAN_LATE}'),
    "a wider integer out of range": (PADDED, with_field(PADDED_RECORDS, "a", "<i8"), None, ("a", 2**31),
                                     f'column "a": 2147483648 cannot be held by a i32 column unchanged (row {LATE})'),
    "a big-endian integer out of range": (
        PADDED, with_field(PADDED_RECORDS, "a", ">i8"), None, ("a", -(2**31) - 1),
        f'column "a": -2147483649 cannot be held by a i32 column unchanged (row {LATE})'),
    "a negative into unsigned": (PADDED, with_field(PADDED_RECORDS, "b", "<i4"), slice(None, None, 2), ("b", -1),
                                 f'column "b": -1 cannot be held by a u16 column unchanged (row {LATE})'),
    "whole floats into an integer column": (PADDED, with_field(PADDED_RECORDS, "d", "<f8"), None, None,
                                            'column "d": a i64 column takes integers, not floats'),
    "text": (PADDED, with_field(PADDED_RECORDS, "b", "<U5"), None, None,
             'column "b": data of type <U5 cannot be inserted'),
}


def test_a_refusal_late_in_a_large_insert_sends_nothing(session):
    # The same refusal, word for word, as of a small array, when the one bad
    # row is in a later piece than the first, and nothing is stored.
    tables = {id(cols): make_table(session, cols) for cols in (FLAT, PADDED)}
    for case, (cols, records, view, bad, message) in LATE_REFUSALS.items():
        step = 1 if view is None else abs(view.step)
        arr = np.zeros(BIG * step, dtype=records)
        for name, t in records:
            if np.dtype(t).kind in "iuf":
                arr[name] = np.arange(len(arr)) % 30_000
        data = arr if view is None else arr[view]
        assert len(data) == BIG
        if bad is not None:
            data[bad[0]][LATE] = bad[1]
        table = tables[id(cols)].name
        with pytest.raises(kvex.DataError) as e:
            session.insert(table, data)
            pytest.fail(f"{case}: inserted")
        assert str(e.value) == message, case
        assert len(session.query(table, ALL)) == 0, case
    for schema in tables.values():
        session.drop_table(schema.name)


def test_awaited_insert_takes_the_same_data(cluster):
    import asyncio

    async def run():
        async with await kvex.connect_async(cluster) as s:
            schema = make_table(kvex.connect(cluster), [("x", "f64"), ("y", "u8")])
            arr = np.array([(1.5, 3), (2.5, 4)], dtype=[("x", "<f8"), ("y", "u1")])
            for _ in range(2000):
                with contextlib.suppress(kvex.UnknownTable):
                    await s.schema(schema.name)
                    break
                await asyncio.sleep(0.002)
            assert await s.insert(schema.name, arr) == 2
            assert sorted((await s.query(schema.name, ALL)).to_list()) == [(1.5, 3), (2.5, 4)]
            await s.drop_table(schema.name)
            # Records that are the rows go from where they lie here too.
            flat = make_table(kvex.connect(cluster), FLAT)
            for _ in range(2000):
                with contextlib.suppress(kvex.UnknownTable):
                    await s.schema(flat.name)
                    break
                await asyncio.sleep(0.002)
            assert await s.insert(flat.name, LAYOUTS["the rows themselves"][1](3)) == 3
            assert sorted((await s.query(flat.name, ALL)).to_list()) == [(n, float(n), n, n) for n in range(3)]
            await s.drop_table(flat.name)

    asyncio.run(run())


def arrow_refusals():
    pa = pytest.importorskip("pyarrow")
    ok = {"k": pa.array([1, 2], pa.int64()), "t": pa.array([10, 20], pa.timestamp("s")),
          "r": pa.array([[1, 2], [3, 4]], pa.list_(pa.int32(), 2))}

    def table(**changes):
        return pa.table({**ok, **changes})

    return [
        (table(), [(1, 10, (1, 2)), (2, 20, (3, 4))]),
        (table(t=pa.array([1000, 2000], pa.timestamp("ms", tz="UTC"))), [(1, 1, (1, 2)), (2, 2, (3, 4))]),
        (table(r=pa.array([[1, 2], [3, 4]], pa.list_(pa.int32()))), r'column "r": Arrow data of type "\+l" cannot'),
        (table(k=pa.array([1, None], pa.int64())), r'column "k": a null in a column that takes no nulls \(row 1\)'),
        (table(k=pa.array([1, 2**63], pa.uint64())), r'column "k": 9223372036854775808 cannot be held by a i64'),
        (table(k=pa.array([1, 2], pa.timestamp("s"))), r'column "k": a i64 column takes no timestamps'),
        (table(t=pa.array([1000, 1500], pa.timestamp("ms"))), r'column "t": 1500 at 1000 a second is not a whole'),
        (table(r=pa.array([[1, 2], [3, None]], pa.list_(pa.int32(), 2))), r'column "r": a null inside a pair'),
        (table(r=pa.array([[1, 2], [3, 2**40]], pa.list_(pa.int64(), 2))), r"cannot be held by a i32range column"),
        (pa.table({"k": ok["k"], "t": ok["t"]}), r'column "r" of the table is missing from the data'),
        (table(z=pa.array([0, 0])), r'the data has a column "z" that the table does not have'),
        (table(k=pa.array(["a", "b"])), r'column "k": Arrow data of type "u" cannot be inserted'),
        (pa.array([1, 2]), r'Arrow data of type "l" cannot be inserted; give a table or record batch'),
    ]


def test_arrow_data_is_checked_like_any_other(session):
    schema = make_table(session, [("k", "i64"), ("t", "epoch"), ("r", "i32range")])
    for data, message in arrow_refusals():
        if isinstance(message, list):
            assert session.insert(schema.name, data) == 2
            assert stored(session, schema.name) == message
            session.delete(schema.name, ALL)
            continue
        with pytest.raises(kvex.DataError, match=message):
            session.insert(schema.name, data)
        assert stored(session, schema.name) == []
    session.drop_table(schema.name)


def _refused(session, table, data, message):
    with pytest.raises(kvex.DataError, match=message):
        session.insert(table, data)


# Values given one by one (tuples, and pandas columns of Python objects) are
# held to the rule value by value: nothing is rounded, cut or parsed.
VALUE_CASES = [
    ([(1.5, 5, 2.0)], r'column "id": 1.5 cannot be held by a i64 column unchanged \(row 0\)'),
    ([(1, "5", 2.0)], r"column \"a\": a i8 column takes numbers, not str \('5'\) \(row 0\)"),
    ([(1, 5, 2**53 + 1)], r'column "f": 9007199254740993 cannot be held by a f64 column unchanged \(row 0\)'),
    ([(1, 2, 1.0), (2, 2.7, 1.0)], r'column "a": 2.7 cannot be held by a i8 column unchanged \(row 1\)'),
    ([(1, 2, "abc")], r"column \"f\": a f64 column takes numbers, not str \('abc'\) \(row 0\)"),
    ([(1, -129, 1.0)], r'column "a": -129 cannot be held by a i8 column unchanged \(row 0\)'),
    ([(2**64, 1, 1.0)], r'column "id": 18446744073709551616 cannot be held by a i64 column unchanged \(row 0\)'),
    ([(1, 1, 1.0, 1)], r"row 0 has 4 values; the table has 3 columns"),
    ([(1, 1, 1.0), "abc"], r"row 1 is a str, not a tuple of 3 values"),
    ([(1, None, 1.0)], r'column "a": a null in a column that takes no nulls \(row 0\)'),
    ([(1, 1, b"x")], r"column \"f\": a f64 column takes numbers, not bytes \(b'x'\) \(row 0\)"),
    (pd.DataFrame({"id": pd.Series([1, "x"], dtype=object), "a": [1, 2], "f": [1.0, 2.0]}),
     r"column \"id\": a i64 column takes numbers, not str \('x'\) \(row 1\)"),
    (pd.DataFrame({"id": pd.Series([1, 2.5], dtype=object), "a": [1, 2], "f": [1.0, 2.0]}),
     r'column "id": 2.5 cannot be held by a i64 column unchanged \(row 1\)'),
    (pd.DataFrame({"id": [1], "a": pd.Series(["7"], dtype="string"), "f": [1.0]}),
     r"column \"a\": a i8 column takes numbers, not str \('7'\) \(row 0\)"),
]


@pytest.mark.parametrize("data, message", VALUE_CASES, ids=[m.split(":")[0] + str(i) for i, (_, m) in
                                                             enumerate(VALUE_CASES)])
def test_values_given_one_by_one_are_never_changed(session, data, message):
    schema = make_table(session, [("id", "i64"), ("a", "i8"), ("f", "f64")])
    _refused(session, schema.name, data, message)
    assert stored(session, schema.name) == []
    session.drop_table(schema.name)


def test_values_given_one_by_one_that_fit_go_in_as_they_are(session):
    schema = make_table(session, [("id", "i64"), ("a", "i8"), ("e", "epoch"), ("f", "f32"), ("r", "i32range")])
    rows = [
        (2**63 - 1, -128, 2**32 - 1, 0.5, (-(2**31), 2**31 - 1)),
        (np.int64(-(2**63)), np.uint8(127), 7.0, np.float32(0.1), [1.0, 2]),
        (3.0, True, 0, 2**24, np.array([5, 6])),
    ]
    assert session.insert(schema.name, rows) == 3
    assert stored(session, schema.name) == sorted([
        (2**63 - 1, -128, 2**32 - 1, 0.5, (-(2**31), 2**31 - 1)),
        (-(2**63), 127, 7, float(np.float32(0.1)), (1, 2)),
        (3, 1, 0, 2.0**24, (5, 6)),
    ])
    # A pair column takes pairs, null only as a whole; times whole seconds.
    _refused(session, schema.name, [(1, 1, 1, 1.0, (1, 2, 3))],
             r"column \"r\": a i32range column takes pairs of values, not tuple \(\(1, 2, 3\)\) \(row 0\)")
    _refused(session, schema.name, [(1, 1, 1, 1.0, 7)],
             r"column \"r\": a i32range column takes pairs of values, not int \(7\) \(row 0\)")
    _refused(session, schema.name, [(1, 1, 1, 1.0, (1, None))], r'column "r": a null inside a pair \(row 0\)')
    _refused(session, schema.name, [(1, 1, 1.5, 1.0, (1, 2))],
             r'column "e": 1.5 cannot be held by a epoch column unchanged \(row 0\)')
    _refused(session, schema.name, [(1, 1, 1, 0.1, (1, 2))],
             r'column "f": 0.1 cannot be held by a f32 column unchanged \(row 0\)')
    assert len(stored(session, schema.name)) == 3
    session.drop_table(schema.name)


def test_nan_is_a_float_value_but_no_box_selects_it_in_a_dimension(session):
    # "x" is the one dimension; "v" and "w" are values.
    schema = make_table(session, [("x", "f64"), ("v", "f64"), ("w", "f32"), ("n", "i64")], weights=[1.0, 0, 0, 0])
    nan = float("nan")
    frame = pd.DataFrame({"x": [1.0, 2.0], "v": [nan, 0.5], "w": np.array([1.5, nan], np.float32), "n": [1, 2]})
    assert session.insert(schema.name, frame) == 2
    back = session.query(schema.name, ALL).to_pandas().sort_values("x", ignore_index=True)
    assert np.isnan(back.v[0]) and back.v[1] == 0.5 and np.isnan(back.w[1])
    assert session.insert(schema.name, back) == 2  # a result with NaN goes back in
    assert session.insert(schema.name, [(3.0, nan, 0.25, 3)]) == 1
    assert len(session.query(schema.name, [[(-np.inf, np.inf)]])) == 5

    dim = r'column "x": NaN in a dimension of the table, where no box can select it \(row 1\)'
    bad_frame = pd.DataFrame({"x": [1.0, nan], "v": [0.0, 0.0], "w": np.zeros(2, np.float32), "n": [1, 2]})
    bad_array = bad_frame.to_records(index=False)
    assert schema.row_type.row_size == 28  # x, v, w, n back to back
    packed = struct.pack("<ddfq", 1.0, 0.0, 0.0, 1) + struct.pack("<ddfq", nan, 0.0, 0.0, 2)
    for data in ([(1.0, 0.0, 0.0, 1), (nan, 0.0, 0.0, 2)], bad_frame, bad_array, packed):
        _refused(session, schema.name, data, dim)
    pa = pytest.importorskip("pyarrow")
    arrow = pa.table({c: pa.array(bad_frame[c].to_numpy()) for c in bad_frame.columns})  # NaN, not null
    _refused(session, schema.name, arrow, dim)
    # NaN in an integer column is no integer.
    _refused(session, schema.name, pd.DataFrame({"x": [1.0], "v": [0.0], "w": np.zeros(1, np.float32),
                                                 "n": [nan]}), r'column "n": a i64 column takes integers, not floats')
    _refused(session, schema.name, [(1.0, 0.0, 0.0, nan)], r'column "n": nan cannot be held by a i64 column')
    assert len(session.query(schema.name, [[]])) == 5
    session.drop_table(schema.name)


@pytest.mark.parametrize("form", ["tuples", "frame", "to_list", "to_pandas", "numpy", "arrow"])
def test_nothing_to_insert_stores_nothing(session, form):
    schema = make_table(session, [("k", "i64"), ("r", "i32range"), ("c", "f64change"), ("v", "f32")])
    if form == "tuples":
        data = []
    elif form == "frame":
        data = pd.DataFrame({"k": [], "r": [], "c": [], "v": []})
    elif form in ("to_list", "to_pandas", "numpy"):
        empty = session.query(schema.name, [])
        data = {"to_list": empty.to_list, "to_pandas": empty.to_pandas, "numpy": empty.to_numpy}[form]()
    else:
        pytest.importorskip("pyarrow")
        data = session.query(schema.name, ALL).to_arrow()
    assert session.insert(schema.name, data) == 0
    assert stored(session, schema.name) == []
    session.drop_table(schema.name)
