"""Filters turned into boxes, without a cluster: the boxes of a polars
predicate hold every row polars keeps (all of them, exactly, when the
planner says so), compared the way the nodes compare; what cannot be
bounded is left open."""

import math
import subprocess
import sys
from datetime import datetime, timezone

import pytest

import kvex
from kvex import _planner

pl = pytest.importorskip("polars")
pytest.importorskip("pyarrow")
pytest.importorskip("hypothesis")

from hypothesis import HealthCheck, assume, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import kvex.polars as kp  # noqa: E402
from filters import COLUMNS, cases, frame  # noqa: E402

INF = math.inf


def schema(weights=None, cols=COLUMNS):
    s = kvex.Schema("t", list(cols))
    if weights is not None:
        s.weights = weights
    return s


def coordinate(type_text, value):
    """A value as the nodes compare it with a bound: a double."""
    return float(value)  # integers widened, epoch seconds, f32 widened exactly


def node_holds(boxes, dims, row):
    """What a node does with a row: closed bounds compared as doubles, the
    dimensions a box leaves out open, the row kept when any box holds it."""
    coords = [coordinate(t, row[i]) for i, t in dims]
    return any(all(lo <= c <= hi for (lo, hi), c in zip(box, coords)) for box in boxes)


def check(weights, rows, predicate):
    s = schema(weights)
    data = frame(rows, kp._polars_schema(s)).with_row_index("_i")
    try:
        kept = set(data.filter(predicate)["_i"].to_list())
    except pl.exceptions.PolarsError:
        assume(False)  # a predicate polars itself refuses
    planned = _planner.plan(s, predicate=predicate)
    (boxes,) = planned.pieces
    names = [n for n, _ in COLUMNS]
    dims = [(names.index(n), t) for n, t in _planner.dimensions(s)]
    held = {i for i, row in enumerate(rows) if node_holds(boxes, dims, row)}
    missed = kept - held
    assert not missed, (boxes, [rows[i] for i in sorted(missed)])
    if planned.exact:
        assert held == kept, (boxes, [rows[i] for i in sorted(held - kept)])
    return planned


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(cases())
def test_the_boxes_of_a_predicate_hold_every_row_it_keeps(case):
    check(*case)


ALL_DIMS = [1.0] * 6 + [0.0]
ROWS = [
    (0, 0, -0.0, 0.0, 0, 0, math.nan),
    (1, 1, 0.0, -0.0, 1, 1, 1.0),
    (2**53 + 1, 2, INF, INF, 2, 255, INF),
    (-(2**63), -3, -INF, -INF, 2**32 - 1, 7, -0.0),
    (2**53, 3, 5e-324, 1.401298464324817e-45, 3, 3, 2.0),
]
UTC = timezone.utc


@pytest.mark.parametrize(
    "predicate, boxes, exact",
    [
        # strict bounds: the next double, the next whole number
        (pl.col("y") > 0.0, [[(-INF, INF)] * 2 + [(5e-324, INF)]], True),
        (pl.col("y") < -0.0, [[(-INF, INF)] * 2 + [(-INF, -5e-324)]], True),
        (pl.col("k") > 2.5, [[(3.0, INF)]], True),
        (pl.col("k") <= -0.5, [[(-INF, -1.0)]], True),
        (pl.col("k") != 1, [[(-INF, 0.0)], [(2.0, INF)]], True),
        (pl.col("x").is_between(1, 3), [[(-INF, INF), (1.0, 3.0)]], True),
        # the infinities and NaN: polars orders NaN above every number
        (pl.col("y") > INF, [], True),
        (pl.col("y") >= INF, [[(-INF, INF)] * 2 + [(INF, INF)]], True),
        (pl.col("y") == math.nan, [], True),
        (pl.col("y") < math.nan, [[]], True),
        (pl.col("y").is_in([math.nan, 1.0]), [[(-INF, INF)] * 2 + [(1.0, 1.0)]], True),
        # f32: the literal as polars types it, the column's float
        (pl.col("f") == 0.1, [[(-INF, INF)] * 3 + [(0.10000000149011612, 0.10000000149011612)]], True),
        # time: instants in whole seconds
        (pl.col("t") > datetime(1970, 1, 1, 0, 0, 1, 500, tzinfo=UTC), [[(-INF, INF)] * 4 + [(2.0, INF)]], True),
        # polars brings the literal to the column's milliseconds first
        (pl.col("t") == datetime(1970, 1, 1, 0, 0, 1, 500, tzinfo=UTC), [[(-INF, INF)] * 4 + [(1.0, 1.0)]], True),
        (pl.col("t").is_between(datetime(1970, 1, 1, 0, 0, 2, tzinfo=UTC), datetime(1970, 1, 1, 0, 0, 3, tzinfo=UTC),
                                closed="left"), [[(-INF, INF)] * 4 + [(2.0, 2.0)]], True),
        # beyond 2**53 the nodes' doubles hold the bound only roughly
        (pl.col("k") >= 2**53 + 1, [[(float(2**53), INF)]], False),
        (pl.col("k") <= 2**53, [[(-INF, float(2**53))]], False),  # 2**53 + 1 is 2**53 as a double
        (pl.col("k") < 2**53, [[(-INF, float(2**53 - 1))]], True),
        # & meets, | adds a box
        ((pl.col("k") >= 0) & (pl.col("x") < 3) & (pl.col("k") <= 10), [[(0.0, 10.0), (-INF, 2.0)]], True),
        ((pl.col("k") == 1) | (pl.col("x") == 2), [[(1.0, 1.0)], [(-INF, INF), (2.0, 2.0)]], True),
        ((pl.col("k") > 5) & (pl.col("k") < 3), [], True),
        # what is not bounded stays open, and polars filters
        ((pl.col("k") > 0) & (pl.col("v") > 1), [[(1.0, INF)]], False),
        ((pl.col("k") > 0) | (pl.col("v") > 1), [[]], False),
        (pl.col("k") + 1 > 3, [[]], False),
        (~(pl.col("k") > 1) & (pl.col("k") > 5), [[(6.0, INF)]], False),
        (~(pl.col("k") > 1) | (pl.col("k") > 5), [[]], False),
        (pl.col("k").is_null() | (pl.col("x") == 1), [[(-INF, INF), (1.0, 1.0)]], True),
    ],
)
def test_named_predicates_become_these_boxes(predicate, boxes, exact):
    planned = check(ALL_DIMS, ROWS, predicate)
    assert planned.pieces == [boxes]
    assert planned.exact is exact
    assert kp.boxes(schema(ALL_DIMS), predicate) == boxes


def test_many_values_become_one_box_around_them():
    values = list(range(0, 400, 3))
    planned = _planner.plan(schema(ALL_DIMS), predicate=pl.col("k").is_in(values))
    assert planned.pieces == [[[(0.0, 399.0)]]]
    assert not planned.exact
    wide = (pl.col("k").is_in(list(range(40))) & pl.col("x").is_in(list(range(40))))
    planned = _planner.plan(schema(ALL_DIMS), predicate=wide)
    assert len(planned.pieces[0]) <= _planner.MAX_BOXES and not planned.exact
    assert planned.pieces == [[[(0.0, 39.0), (0.0, 39.0)]]]


def test_pairs_and_columns_of_weight_zero_are_never_bounded():
    s = schema([1.0, 0.0], [("k", "i64"), ("w", "i64")])
    assert kp.boxes(s, pl.col("w") > 3) == [[]]
    s = schema(None, [("k", "i64"), ("r", "i32range")])
    assert kp.boxes(s, (pl.col("k") > 3) & (pl.col("r").arr.first() > 2)) == [[(4.0, INF)]]


@settings(max_examples=60, deadline=None)
@given(
    st.lists(st.tuples(st.integers(-20, 20), st.integers(-20, 20)), max_size=30),
    st.integers(-25, 25), st.integers(-25, 25), st.sampled_from([1, 2, 3, {"x": 4}, {"k": [-3, 0, 7]}]),
)
def test_partitions_of_a_predicate_hold_each_row_once(rows, lo, hi, partitions):
    s = schema(None, [("k", "i64"), ("x", "i64")])
    predicate = (pl.col("k").is_between(lo, hi) & (pl.col("x") > lo)) | (pl.col("x") == hi)
    try:
        planned = _planner.plan(s, predicate=predicate, partitions=partitions)
    except ValueError as e:
        assert "bounded in every box" in str(e)  # a cut needs bounds, or cut points
        return
    data = pl.DataFrame(rows, schema={"k": pl.Int64, "x": pl.Int64}, orient="row")
    kept = [tuple(r) for r in data.filter(predicate).rows()]
    dims = [(0, "i64"), (1, "i64")]
    for row in rows:
        owners = sum(node_holds(piece, dims, row) for piece in planned.pieces)
        if row in kept:
            assert owners == 1, (row, planned.pieces)
        elif planned.exact:
            assert owners == 0, (row, planned.pieces)


def test_given_boxes_are_narrowed_by_the_predicate():
    s = schema(None, [("k", "i64"), ("x", "f64")])
    planned = _planner.plan(s, [[(0, 10)], [(20, 30), (0.0, 1.0)]], pl.col("k") > 5)
    assert planned.pieces == [[[(6.0, 10.0)], [(20.0, 30.0), (0.0, 1.0)]]]
    # a box of more intervals than dimensions goes as given, for the session to refuse
    planned = _planner.plan(s, [[(0, 1), (0, 1), (0, 1)]], pl.col("k") > 5)
    assert planned.pieces == [[[(0.0, 1.0)] * 3]] and not planned.exact
    # A filter given in another form (SQL text, a Python callable) is not
    # read as an expression, it is refused.
    for wrong in ("k > 5", lambda row: row.k > 5):
        with pytest.raises(TypeError, match="predicate must be a polars expression, not"):
            _planner.plan(s, None, wrong)


def test_importing_kvex_imports_neither_polars_nor_duckdb():
    code = (
        "import sys, kvex, kvex.dask, kvex.polars, kvex.duckdb\n"
        "print(sorted(m for m in ('polars', 'duckdb', 'dask') if m in sys.modules))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"


# ---- Filters handed over by other engines (Spark, Ray) -----------------------------

import itertools  # noqa: E402
from datetime import timedelta  # noqa: E402
from decimal import Decimal  # noqa: E402

C, All, Any_, Not = _planner.Condition, _planner.AllOf, _planner.AnyOf, _planner.Negation
T0 = datetime(2023, 11, 14, 22, 13, 20, tzinfo=timezone.utc)  # 1_700_000_000


def plain_holds(where, row, names):
    """What SQL makes of ``where`` on a row of dimensions (no null, no NaN)."""
    if isinstance(where, _planner.AllOf):
        return all(plain_holds(p, row, names) for p in where.parts)
    if isinstance(where, _planner.AnyOf):
        return any(plain_holds(p, row, names) for p in where.parts)
    if isinstance(where, _planner.Negation):
        return not plain_holds(where.part, row, names)
    v = row[names.index(where.column)]
    if where.column == "t":
        v = datetime.fromtimestamp(v, timezone.utc)
    value = where.value
    if isinstance(value, datetime) and value.tzinfo is None:
        v = v.replace(tzinfo=None)  # read as UTC, as the engine might
    if where.op in ("in", "not in"):
        found = any(x is not None and v == x for x in value)
        return found if where.op == "in" else not found
    if where.op in ("is null", "is not null"):
        return where.op == "is not null"
    if value is None:
        return False
    return {"==": v == value, "!=": v != value, "<": v < value, "<=": v <= value, ">": v > value,
            ">=": v >= value}[where.op]


FILTER_CASES = [
    (C("k", ">", 2), True),
    (C("k", ">=", 2.5), True),  # a float bound on whole numbers: the next whole number
    (C("k", "<", Decimal("2.5")), True),
    (C("k", "==", 2**53 + 1), False),  # beyond what doubles hold exactly
    (C("x", "in", (0, 1, None)), True),
    (C("x", "not in", (0, 1)), True),
    (C("x", "not in", (0, None)), False),  # SQL and Arrow disagree: left to the engine
    (Not(C("y", "<", 1.5)), True),
    (C("y", ">", math.nan), False),
    (C("y", "==", -0.0), True),
    (C("f", "<=", 2**24 + 1), False),  # becomes another float
    (C("f", ">", 1.1), True),  # compared as doubles
    (C("t", ">=", T0), True),
    (C("t", "<", T0 + timedelta(microseconds=1)), True),
    (C("t", ">", T0.replace(tzinfo=None)), False),  # a naive time
    (C("u", "is null"), True),
    (Any_((C("k", "<", 0), C("x", "==", 2))), True),
    (All((C("k", ">", 0), C("v", ">", 0))), False),  # v is no dimension
    (Not(All((C("k", ">", 0), C("u", "<", 3)))), True),
    (C("k", "==", None), True),
    # Infinities order a dimension's values as they do everywhere (it holds no NaN).
    (C("k", "<", INF), True),
    (C("k", ">=", INF), True),
    (C("y", "<", INF), True),
    (C("y", ">=", INF), True),
    (Not(C("k", ">", -INF)), True),
]


@pytest.mark.parametrize("where, exact", FILTER_CASES)
def test_the_boxes_of_an_engines_filter_hold_its_rows(where, exact):
    s = schema(ALL_DIMS)
    planned = _planner.plan(s, where=where)
    assert planned.exact == exact
    (boxes,) = planned.pieces
    names = [n for n, _ in COLUMNS]
    dims = [(names.index(n), t) for n, t in _planner.dimensions(s)]
    values = {
        "k": [-1, 0, 1, 2, 3, 2**53, 2**53 + 2], "x": [0, 1, 2, 3], "y": [-0.0, 0.0, 1.5, math.nextafter(1.5, 0), INF],
        "f": [1.100000023841858, float(2**24), 0.0], "t": [0, 1_699_999_999, 1_700_000_000, 1_700_000_001],
        "u": [0, 3, 255], "v": [1.0],
    }
    for row in itertools.product(*(values[n] for n in names)):
        held = node_holds(boxes, dims, row)
        if plain_holds(where, row, names):
            assert held, (boxes, row)
        elif exact:
            assert not held, (boxes, row)
