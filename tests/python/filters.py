"""Hypothesis strategies shared by the tests of filters turned into boxes:
tables of integer, float (NaN, the infinities and -0.0 among the values)
and time columns, and polars predicates over them."""

import math
import struct
from datetime import datetime, timedelta, timezone

import polars as pl
from hypothesis import strategies as st

INF = math.inf
BIG = 2**53

# (name, type) of every column a generated table may have; "v" is never a
# dimension, so NaN can be stored in it.
COLUMNS = [("k", "i64"), ("x", "i32"), ("y", "f64"), ("f", "f32"), ("t", "epoch"), ("u", "u8"), ("v", "f64")]
DIMENSION_CHOICES = ["k", "x", "y", "f", "t", "u"]


def f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


_F64 = [-0.0, 0.0, INF, -INF, 1.5, -1.5, 2.0, 5e-324, -5e-324, 1e308, 0.1, 0.30000000000000004]
_F32 = [f32(0.1), f32(1.1), -0.0, 0.0, INF, -INF, 2.0, f32(3.4e38), 1.401298464324817e-45]
_I64 = [BIG - 1, BIG, BIG + 1, -BIG - 1, 2**62 + 1, -(2**63), 2**63 - 1]

VALUES = {
    "k": st.one_of(st.integers(-4, 4), st.sampled_from(_I64)),
    "x": st.one_of(st.integers(-4, 4), st.sampled_from([2**31 - 1, -(2**31)])),
    "y": st.one_of(st.sampled_from(_F64), st.floats(-4, 4, allow_nan=False)),
    "f": st.one_of(st.sampled_from(_F32), st.floats(-4, 4, width=32, allow_nan=False)),
    "t": st.one_of(st.integers(0, 8), st.sampled_from([2**32 - 1, 1_700_000_000])),
    "u": st.integers(0, 255),
    "v": st.one_of(st.sampled_from([math.nan, INF, -INF, -0.0]), st.floats(-4, 4, allow_nan=False)),
}


@st.composite
def tables(draw, max_rows=24):
    """(weights, rows): which columns are dimensions (at least one) and the rows."""
    dims = draw(st.sets(st.sampled_from(DIMENSION_CHOICES), min_size=1))
    weights = [1.0 if name in dims else 0.0 for name, _ in COLUMNS]
    rows = draw(st.lists(st.tuples(*(VALUES[name] for name, _ in COLUMNS)), max_size=max_rows))
    return weights, rows


def frame(rows, polars_schema):
    """The rows as a polars frame of the table's polars types ("epoch" given in seconds)."""
    columns = list(zip(*rows)) if rows else [[] for _ in COLUMNS]
    data = {}
    for (name, type_text), values in zip(COLUMNS, columns):
        if type_text == "epoch":
            data[name] = pl.Series(name, [v * 1000 for v in values], pl.Int64).cast(polars_schema[name])
        else:
            data[name] = pl.Series(name, list(values), polars_schema[name])
    return pl.DataFrame(data)


def _instant(seconds):
    return datetime(1970, 1, 1, tzinfo=timezone.utc) + timedelta(seconds=seconds)


def literals(name, seen=()):
    """Literals to compare column ``name`` with: values of the table
    (``seen``) and values near them, and the values where bounds go wrong."""
    if name in ("k", "x", "u"):
        pool = st.one_of(
            VALUES[name],
            st.integers(-6, 6),
            st.sampled_from([2.5, -0.5, 0.0, float(BIG), 1e19, 256, -1]),
        )
    elif name == "t":
        pool = st.one_of(
            st.integers(0, 9).map(_instant),
            st.sampled_from([0.5, 1.001, 1.0005, 3.999, -0.5, -1.0005, 2**32 - 1.5]).map(_instant),
        )
        seen = [_instant(v) for v in seen]
    elif name == "f":
        pool = st.one_of(VALUES["f"], st.sampled_from([0.1, 1.1, math.nan, 3.4e38, 3.5e38, 1e-46]))
    else:
        pool = st.one_of(VALUES[name], st.sampled_from([math.nan, 4.000000000000001]))
    return st.one_of(pool, st.sampled_from(list(seen))) if seen else pool


SHAPES = ["cmp"] * 6 + ["flip", "between", "between", "in", "arith", "not", "null"]


@st.composite
def leaves(draw, dims, rows):
    """A comparison, mostly of a dimension of the table with a value near its own."""
    names = [name for name, _ in COLUMNS]
    pick = dims if dims and draw(st.integers(0, 4)) else names
    name = draw(st.sampled_from(sorted(pick)))
    col = pl.col(name)
    seen = [row[names.index(name)] for row in rows]
    shape = draw(st.sampled_from(SHAPES))
    lit = draw(literals(name, seen))
    if shape == "cmp":
        op = draw(st.sampled_from(["<", "<=", ">", ">=", "==", "!="]))
        return {"<": col < lit, "<=": col <= lit, ">": col > lit, ">=": col >= lit, "==": col == lit, "!=": col != lit}[op]
    if shape == "flip":
        return pl.lit(lit) < col if draw(st.booleans()) else pl.lit(lit) >= col
    if shape == "between":
        other = draw(literals(name, seen))
        closed = draw(st.sampled_from(["both", "left", "right", "none"]))
        return col.is_between(lit, other, closed=closed)
    if shape == "in":
        values = draw(st.lists(literals(name, seen), min_size=1, max_size=4))
        if name != "t" and len({type(v) for v in values}) > 1:
            values = [float(v) for v in values]
        return col.is_in(values)
    if shape == "arith":
        return (col + 1) > lit if name != "t" else col.dt.second() > 3
    if shape == "not":
        return ~(col < lit)
    return col.is_null() if draw(st.booleans()) else col.is_not_null()


@st.composite
def cases(draw, max_rows=24, max_leaves=4):
    """(weights, rows, predicate): a table and a predicate over it."""
    weights, rows = draw(tables(max_rows))
    dims = [name for (name, _), w in zip(COLUMNS, weights) if w > 0]
    predicate = draw(
        st.recursive(
            leaves(dims, rows),
            lambda inner: st.one_of(
                st.builds(lambda a, b: a & b, inner, inner),
                st.builds(lambda a, b: a | b, inner, inner),
            ),
            max_leaves=max_leaves,
        )
    )
    return weights, rows, predicate
