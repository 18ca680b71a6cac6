"""A table of every fixed-size column type and rows at the edges of each,
shared by the tests of the engines (Dask, Spark, Ray): what an engine
reads and writes back must be what a plain query gives."""

import math

import kvex
from conftest import new_kvex_table

# The first three are the dimensions (k the cubing column); the others have
# weight 0, so NaN and the infinities can be stored in the floats.
TYPES = [
    ("k", "i64"), ("x", "i32"), ("y", "f64"),
    ("a", "i8"), ("b", "i16"), ("c", "u8"), ("d", "u16"), ("e", "u32"), ("g", "u64"),
    ("f", "f32"), ("h", "f64"), ("t", "epoch"), ("s", "ts"), ("p", "tp"),
    ("ri", "i32range"), ("ru", "u64range"), ("rf", "f32range"), ("rt", "tsrange"), ("re", "epochrange"),
    ("ci", "i64change"), ("cu", "u16change"),
]
WEIGHTS = [1.0, 1.0, 1.0] + [0.0] * (len(TYPES) - 3)
N = 240


def edge_rows(n=N):
    """``n`` rows as tuples in column order: k runs 0..n-1; x in -10..10;
    y in -1.0..1.0; the other columns cycle through each type's extremes."""
    rows = []
    for i in range(n):
        pick = i % 4
        rows.append((
            i,
            i % 21 - 10,
            (i % 21 - 10) / 10.0,
            (-128, 127, 0, -1)[pick],
            (-(2**15), 2**15 - 1, 0, 7)[pick],
            (0, 255, 1, 128)[pick],
            (0, 2**16 - 1, 1, 300)[pick],
            (0, 2**32 - 1, 1, 70000)[pick],
            (0, 2**64 - 1, 2**63, 2**53 + 1)[pick],
            (math.nan, math.inf, -0.0, 1.5)[pick],
            (-math.inf, 5e-324, 1e308, math.nan)[pick],
            (0, 2**32 - 1, 1_700_000_000, i)[pick],
            (0.0, -1.5, 1e9, 0.25)[pick],
            (0.0, 3600.0, -2.0, 0.5)[pick],
            ((-(2**31), 2**31 - 1), (0, 0), (i, i + 1), (-5, 5))[pick],
            ((0, 2**64 - 1), (2**63, 2**63 + 1), (i, i), (1, 2))[pick],
            ((-math.inf, math.inf), (0.5, 1.5), (-0.0, 0.0), (1.0, 2.0))[pick],
            ((0.0, 1.0), (-3.5, 7.25), (i, i + 0.5), (1e9, 2e9))[pick],
            ((0, 2**32 - 1), (i, i + 60), (1_700_000_000, 1_700_000_001), (0, 0))[pick],
            ((-(2**63), 2**63 - 1), (i, -i), (0, 0), (5, 6))[pick],
            ((0, 2**16 - 1), (i, i + 1), (7, 7), (300, 2))[pick],
        ))
    return rows


def new_table(session, prefix):
    schema = new_kvex_table(session, TYPES, prefix, weights=WEIGHTS)
    return schema.name


def filled_table(session, prefix, rows=None):
    """A new table holding ``rows`` (edge_rows() when None)."""
    name = new_table(session, prefix)
    rows = edge_rows() if rows is None else rows
    assert session.insert(name, rows) == len(rows)
    return name


def table_rows(session, table, where=None):
    """The table's rows through a plain query, as a pyarrow Table sorted by
    k; filtered by the pyarrow expression ``where`` when given."""
    got = session.query(table, [[]]).to_arrow()
    if where is not None:
        got = got.filter(where)
    return got.sort_by("k")


def same_rows(got, want):
    """Compares two pyarrow Tables row by row, NaN equal to NaN and -0.0
    told from 0.0 (both by the bits of each float)."""
    got = got.sort_by("k").select(want.column_names)
    assert got.schema == want.schema, (got.schema, want.schema)
    for name in want.column_names:
        a, b = got[name].to_pylist(), want[name].to_pylist()
        assert [_bits(v) for v in a] == [_bits(v) for v in b], name


def _bits(v):
    if isinstance(v, float):
        return ("f", math.copysign(1.0, v), "nan" if math.isnan(v) else v)
    if isinstance(v, (list, tuple)):
        return tuple(_bits(x) for x in v)
    return v


def connector_of(secured):
    return kvex.Connector(**secured)
