"""KVEX tables as lazy polars frames and DuckDB tables on a local cluster:
a filtered read equals polars (or DuckDB) filtering the whole table read
plainly, the boxes sent never miss a row the filter keeps, only the
projected columns come back, a limit stops the read, and the bytes
received show what was pushed."""

import gc
import math
from datetime import datetime, timezone

import pytest

import kvex
from conftest import new_kvex_table

pl = pytest.importorskip("polars")
pa = pytest.importorskip("pyarrow")
pytest.importorskip("hypothesis")

from hypothesis import HealthCheck, assume, given, settings  # noqa: E402
from polars.testing import assert_frame_equal  # noqa: E402

import kvex.polars as kp  # noqa: E402
from filters import COLUMNS, cases  # noqa: E402

UTC = timezone.utc

@pytest.fixture(scope="module")
def session(cluster):
    with kvex.connect(cluster) as s:
        yield s


@pytest.fixture
def sent(monkeypatch):
    """The boxes of every read of kvex.polars, as they go to the session."""
    calls = []
    read = kp._read_batches

    def recording(session, table, boxes, columns, batch_rows):
        calls.append({"boxes": boxes, "columns": columns, "batch_rows": batch_rows})
        return read(session, table, boxes, columns, batch_rows)

    monkeypatch.setattr(kp, "_read_batches", recording)
    return calls


def by_rows(frame):
    return frame.sort(frame.columns, nulls_last=True)


# The generated tables differ in which columns are dimensions; one table a
# choice of dimensions, filled anew for every example.
_tables: dict = {}


def table_for(session, weights):
    key = tuple(weights)
    if key not in _tables:
        _tables[key] = new_kvex_table(session, COLUMNS, "lazy_t", weights).name
    return _tables[key]


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture,
                                                                 HealthCheck.too_slow])
@given(case=cases(max_rows=16, max_leaves=3))
def test_a_filtered_frame_equals_polars_filtering_the_whole_table(session, sent, case):
    weights, rows, predicate = case
    table = table_for(session, weights)
    session.delete(table, [[]])
    if rows:
        assert session.insert(table, rows) == len(rows)
    whole = session.query(table, [[]]).to_polars()
    try:
        expected = whole.filter(predicate)
    except pl.exceptions.PolarsError:
        assume(False)
    sent.clear()
    got = kp.scan_table(session, table).filter(predicate).collect()
    assert_frame_equal(by_rows(got), by_rows(expected))
    # The boxes polars' form of the predicate became, read plainly, hold every row it keeps.
    (call,) = sent
    inside = session.query(table, call["boxes"]).to_polars()
    assert_frame_equal(by_rows(inside.filter(predicate)), by_rows(expected))


N = 3000
POINTS = [("x", "i64"), ("y", "f64"), ("t", "epoch"), ("v", "f64")]


@pytest.fixture(scope="module")
def points(session):
    """A table of N points: x 0..N-1, y = x / 10, t = 1000 + x seconds, v
    NaN for every 7th row (not a dimension)."""
    table = new_kvex_table(session, POINTS, "lazy_p", weights=[1.0, 1.0, 1.0, 0.0]).name
    rows = [(i, i / 10, 1000 + i, math.nan if i % 7 == 0 else i * 1.5) for i in range(N)]
    assert session.insert(table, rows) == N
    return table


def received(session, call):
    before = session.metrics()["bytes_received"]
    out = call()
    return out, session.metrics()["bytes_received"] - before


def test_only_the_projected_columns_come_back(session, points, sent):
    frame = kp.scan_table(session, points)
    assert frame.collect_schema() == session.query(points, []).to_polars().schema
    got = frame.filter(pl.col("v") > 4000).select("x").collect()  # v is read for the filter only
    assert got.columns == ["x"]
    # polars orders NaN above every number
    assert sorted(got["x"]) == [i for i in range(N) if i % 7 == 0 or i * 1.5 > 4000]
    assert sent[-1]["columns"] == ["x", "v"]
    assert frame.select("t", "y").head(2).collect().columns == ["t", "y"]


def test_a_filter_on_dimensions_reads_only_its_boxes(session, points, sent):
    frame = kp.scan_table(session, points)
    _, whole = received(session, lambda: frame.collect())
    predicate = pl.col("x").is_between(100, 109) & (pl.col("y") > 10.25)
    got, narrow = received(session, lambda: frame.filter(predicate).collect())
    assert sorted(got["x"]) == list(range(103, 110))
    assert sent[-1]["boxes"] == [[(100.0, 109.0), (math.nextafter(10.25, math.inf), math.inf)]]
    _, by_hand = received(session, lambda: session.query(points, sent[-1]["boxes"]))
    assert narrow == by_hand < whole / 100


@pytest.mark.parametrize(
    "predicate",
    [
        (pl.col("x") < 100) & (pl.col("v") > 30),  # v is no dimension
        pl.col("x").is_between(5, 50) | (pl.col("v") < 3),
        (pl.col("x") + 1 > 2990) & (pl.col("y") >= 2),  # arithmetic stays with polars
        ~(pl.col("x") > 5),
        pl.col("x").is_in(list(range(0, 2000, 9))),  # too many values: one box around them
        pl.col("t").is_between(datetime.fromtimestamp(1500, UTC), datetime.fromtimestamp(1600.5, UTC)) & (pl.col("y").cast(pl.Int64) % 3 == 0),
        (pl.col("y") > 299.95) | (pl.col("x") == 3) | pl.col("v").is_nan(),
        pl.col("v").is_nan() & (pl.col("x") > 2900),
    ],
)
def test_filters_with_parts_polars_must_apply(session, points, predicate):
    whole = session.query(points, [[]]).to_polars()
    got = kp.scan_table(session, points).filter(predicate).collect()
    assert_frame_equal(by_rows(got), by_rows(whole.filter(predicate)), check_column_order=True)
    assert got.height < N


def test_a_limit_reads_the_first_rows_before_the_filter(session, points):
    # The rows come as the nodes' answers arrive: a limit keeps the first n
    # to come, which are some n rows of the table, and a filter after it
    # keeps those of them that match.
    frame = kp.scan_table(session, points)
    whole = session.query(points, [[]]).to_polars()
    every = set(whole["x"].to_list())
    for n in (0, 1, 5, N + 5):
        got = frame.head(n).collect()
        assert got.height == min(n, N)
        assert got.columns == whole.columns
        assert set(got["x"].to_list()) <= every
        kept = frame.head(n).filter(pl.col("x") > 2).collect()
        assert kept.height <= min(n, N)
        assert all(x > 2 for x in kept["x"])
        if n > N:
            assert_frame_equal(by_rows(kept), by_rows(whole.filter(pl.col("x") > 2)))


def test_a_limit_stops_the_read_early(session):
    # Answers far larger than what the sockets and the readers hold.
    import numpy as np

    big = new_kvex_table(session, [("x", "i64"), ("y", "f64")], "lazy_big").name
    rows = np.zeros(600_000, dtype=[("x", "<i8"), ("y", "<f8")])
    rows["x"] = np.arange(len(rows))
    assert session.insert(big, rows) == len(rows)
    frame = kp.scan_table(session, big)
    _, whole = received(session, lambda: frame.collect())
    got, few = received(session, lambda: frame.head(3).collect())
    assert got.height == 3
    assert few < whole / 2
    session.drop_table(big)


class Scanning(kvex.Session):
    """A session whose scan hands out batches of the rows of a table in the
    boxes (bounds on x, y) and counts the batches taken."""

    def __init__(self, table, batch):
        self._closed = False
        self.table, self.batch, self.taken, self.asked = table, batch, 0, []

    def schema(self, name, *, timeout=None):
        return kvex.Schema(name, [("x", "i64"), ("y", "f64")])

    def scan(self, table, boxes, *, columns=None, batch_rows=65536):
        self.asked.append((table, boxes, columns, batch_rows))
        data = pl.from_arrow(self.table)
        inside = pl.any_horizontal(
            pl.all_horizontal(pl.lit(True), *(pl.col(c).is_between(lo, hi) for c, (lo, hi) in zip("xy", box)))
            for box in boxes
        ) if boxes else pl.lit(False)
        rows = data.filter(inside).to_arrow()
        for start in range(0, rows.num_rows, self.batch):
            self.taken += 1
            part = rows.slice(start, self.batch)
            yield from (part if columns is None else part.select(columns)).to_batches()


def test_reading_stops_once_the_limit_is_met_and_passes_the_projection():
    data = pa.table({"x": pa.array(range(1000), pa.int64()), "y": pa.array([0.5] * 1000)})
    session = Scanning(data, 100)
    frame = kp.scan_table(session, "s")
    assert frame.head(250).collect()["x"].to_list() == list(range(250))
    assert session.taken == 3
    assert session.asked[-1][1:3] == ([[]], None) and session.asked[-1][3] <= 250
    got = frame.filter(pl.col("x") < 10).select("y").collect()
    assert got.columns == ["y"] and got.height == 10
    assert session.asked[-1][1] == [[(-math.inf, 9.0)]]


def test_the_read_comes_in_batches_of_the_rows_asked(session, points):
    batches = list(kp._read_batches(session, points, [[(0, 99)]], ["y", "x"], 7))
    assert all(b.num_rows <= 7 for b in batches) and sum(b.num_rows for b in batches) == 100
    assert all(b.schema.names == ["y", "x"] for b in batches)


def test_a_frame_on_a_connect_string_has_its_own_session(cluster, points, monkeypatch):
    opened = []
    connect = kp.connect

    def recording(*args, **kwargs):
        opened.append(connect(*args, **kwargs))
        return opened[-1]

    monkeypatch.setattr(kp, "connect", recording)
    frame = kp.scan_table(cluster, points, call_timeout=30.0)
    assert frame.filter(pl.col("x") < 5).collect().height == 5
    (session,) = opened
    assert not session.closed
    del frame
    gc.collect()
    assert session.closed


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda s, c: kp.scan_table(s, "no_such_table"), kvex.UnknownTable, "no_such_table"),
        (lambda s, c: kp.scan_table(s, "t", call_timeout=3), TypeError, "settings (call_timeout) are for a connect string"),
        (lambda s, c: kp.scan_table(42, "t"), TypeError, "not int"),
    ],
)
def test_sources_that_cannot_be_read_are_refused_at_once(session, cluster, call, error, text):
    with pytest.raises(error, match=None) as caught:
        call(session, cluster)
    assert text in str(caught.value)


# ---- DuckDB ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "where, boxes",
    [
        ("x between 10 and 19", [[(10.0, 19.0)]]),
        ("x in (3, 5, 8)", [[(3.0, 3.0)], [(5.0, 5.0)], [(8.0, 8.0)]]),
        ("x >= 10 and x < 20 or x = 2500", [[(10.0, 19.0)], [(2500.0, 2500.0)]]),
        ("y < 1.05 and x > 3", [[(4.0, math.inf), (-math.inf, math.nextafter(1.05, -math.inf))]]),
        ("t > TIMESTAMPTZ '1970-01-01 00:50:00+00'", [[(-math.inf, math.inf)] * 2 + [(3001.0, math.inf)]]),
        ("v > 4000", [[]]),  # not a dimension
        ("y > 299.5", None),  # DuckDB keeps lower bounds on floats to itself
    ],
)
def test_duckdb_reads_the_boxes_of_its_where(session, points, sent, where, boxes):
    duckdb = pytest.importorskip("duckdb")
    import kvex.duckdb as kdd

    con = duckdb.connect()
    assert kdd.register(con, session, points, name="points") is con
    con.register("plain", session.query(points, [[]]).to_arrow())
    query = "select x, y, epoch(t) as t, v from {} where " + where + " order by x"
    sent.clear()
    got, nbytes = received(session, lambda: con.sql(query.format("points")).pl())
    expected = con.sql(query.format("plain")).pl()
    assert got.height > 0
    assert_frame_equal(got, expected)
    (call,) = sent
    if boxes is not None:
        assert call["boxes"] == boxes
        _, by_hand = received(session, lambda: session.query(points, boxes))
        assert nbytes == pytest.approx(by_hand, rel=0.01)
    assert call["columns"] in (None, ["x", "y", "t", "v"])


def test_duckdb_reads_only_the_columns_of_the_query(session, points, sent):
    duckdb = pytest.importorskip("duckdb")
    import kvex.duckdb as kdd

    con = duckdb.connect()
    kdd.register(con, session, points)
    assert con.sql(f"select avg(v) from {points} where x between 0 and 10 and x % 7 <> 0").fetchall()[0][0] == pytest.approx(
        sum(i * 1.5 for i in range(1, 11) if i % 7) / 9
    )
    assert sent[-1]["columns"] == ["x", "v"]
    assert sent[-1]["boxes"] == [[(0.0, 10.0)]]
