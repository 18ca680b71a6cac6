"""kvex.dask: tables read into Dask frames and written from them by two
worker processes, the cut of a read into sub-boxes that share no row, the
workers' sessions and the errors that reach the client."""

import math
import subprocess
import sys

import pytest

import kvex
from conftest import new_kvex_table
from engine_tables import N as EDGE_ROWS
from engine_tables import connector_of, filled_table, new_table, same_rows, table_rows

REASON = "kvex.dask needs Dask: pip install 'kvex-driver[dask]' (scripts/bootstrap test installs it)"
dask = pytest.importorskip("dask", reason=REASON)
pytest.importorskip("distributed", reason=REASON)
pd = pytest.importorskip("pandas")
np = pytest.importorskip("numpy")
pytest.importorskip("pyarrow")

import dask.dataframe as dd  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

import kvex.dask as kd  # noqa: E402

N = 600
COLS = [("x", "i64"), ("y", "f64"), ("r", "i32range")]


def test_importing_kvex_imports_no_dask():
    code = "import sys, kvex; print(sorted(m for m in ('dask', 'distributed') if m in sys.modules))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"


def test_without_dask_the_calls_say_what_to_install():
    code = (
        "import sys; sys.modules['dask'] = None\n"
        "import kvex.dask\n"
        "try:\n"
        "    kvex.dask.read_table('127.0.0.1:1', 't')\n"
        "except ModuleNotFoundError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert "kvex-driver[dask]" in out.stdout


# ---- Cutting a read into sub-boxes (no cluster) ---------------------------------------


def schema(cols=(("x", "i64"), ("y", "f64"), ("r", "i32range"), ("t", "epoch"))):
    return kvex.Schema("t", list(cols))


def holds(boxes, values):
    """What a node does: closed bounds compared as doubles, a box of fewer
    dimensions leaving the rest open, a row taken when it lies in any box."""
    return any(all(lo <= v <= hi for (lo, hi), v in zip(box, values)) for box in boxes)


@pytest.mark.parametrize(
    "boxes, partitions, count",
    [
        ([[(0, 99)]], 4, 4),
        ([[(0, 10)]], 40, 11),  # never more slabs than whole numbers
        ([[(0, 50)], [(40, 99)]], 3, 3),  # overlapping boxes
        ([[(0, 99), (-1.0, 1.0)]], {"y": 4}, 4),
        ([[kvex.RANGE_ALL, (-1.0, 1.0)]], 4, 4),  # the first bounded column: y
        (None, {"x": [10, 20.5, 50]}, 4),
        (None, {"y": [0.0]}, 2),
        ([[(0, 99)]], {"x": [-5, 200]}, 1),  # slabs that meet no box are left out
        ([[(0, 99)], [(0, 99), (0.0, 0.5)]], {"y": [0.25]}, 2),  # a box shorter than the cut column
        ([], 4, 1),  # no box, no row
    ],
)
def test_sub_boxes_hold_every_row_of_the_read_once(boxes, partitions, count):
    pieces = kd._split(schema(), boxes, partitions)
    assert len(pieces) == count
    xs = [-3, -1, 0, 1, 9, 10, 11, 20, 20.5, 21, 40, 49, 50, 51, 98, 99, 100]
    ys = [-math.inf, -1.0, -0.5, 0.0, math.nextafter(0.0, 1.0), 0.25, 0.5, 1.0, math.inf]
    read = [[]] if boxes is None else boxes
    for x in xs:
        for y in ys:
            row = (x, y)
            owners = [i for i, piece in enumerate(pieces) if holds(piece, row)]
            assert len(owners) == holds(read, row), (row, owners)


@pytest.mark.parametrize(
    "partitions, cut_at",
    [({"x": [10]}, 10.0), ({"y": [0.5]}, 0.5), (2, 49.0)],
)
def test_a_row_on_a_cut_point_goes_to_the_slab_below(partitions, cut_at):
    lower, upper = kd._split(schema(), [[(0, 99), (0.0, 1.0)]], partitions)
    dim = 1 if isinstance(partitions, dict) and "y" in partitions else 0
    assert lower[0][dim][1] == cut_at
    assert upper[0][dim][0] == math.nextafter(cut_at, math.inf)


@pytest.mark.parametrize(
    "boxes, partitions, error, text",
    [
        (None, 4, ValueError, "no indexed column of numbers or times is bounded in every box"),
        ([[kvex.RANGE_ALL]], 2, ValueError, "bounded in every box"),
        ([[(0, 9)], []], 2, ValueError, "bounded in every box"),
        ([[(0, 9)]], {"x": 3, "y": 3}, ValueError, "one column"),
        ([[(0, 9)]], {"r": [1]}, ValueError, "its values are i32range"),
        ([[(0, 9)]], {"z": [1]}, ValueError, "not an indexed column"),
        ([[(0, 9)]], {"x": [3, 3]}, ValueError, "increasing order"),
        ([[(0, 9)]], {"x": [float("nan")]}, ValueError, "increasing order"),
        ([[(0, 9)]], {"y": 2}, ValueError, "not bounded in every box"),
        ([[(0, 9)]], 0, ValueError, "at least 1"),
        ([[(0, 9)]], 2.5, TypeError, "partitions must be"),
        ([[(0, 9)]], True, TypeError, "partitions must be"),
    ],
)
def test_cuts_that_cannot_be_made_are_refused(boxes, partitions, error, text):
    with pytest.raises(error, match=text):
        kd._split(schema(), boxes, partitions)


# ---- Against the local cluster and two worker processes ---------------------------------


@pytest.fixture(scope="module")
def client(zk_secret):
    # The workers inherit this process's environment, ZK_SECRET_ENV among it.
    with LocalCluster(n_workers=2, threads_per_worker=2, processes=True, dashboard_address=None) as cluster:
        with Client(cluster) as c:
            yield c


@pytest.fixture(scope="module")
def session(cluster):
    with kvex.connect(cluster) as s:
        yield s


def source_frame():
    rng = np.random.default_rng(7)
    x = rng.permutation(N).astype(np.int64)
    return pd.DataFrame({
        "x": x,
        "y": (x % 21 - 10) / 10.0,  # -1.0 ... 1.0, the cut points below among them
        "r": [(int(v), int(v) + 3) for v in x],
    })


@pytest.fixture(scope="module")
def written(client, cluster, session):
    """A table written from a frame of three partitions, and that frame."""
    source = source_frame()
    table = new_kvex_table(session, COLS, "dask_t").name
    with dask.config.set({"dataframe.convert-string": False}):  # keep the pairs tuples
        frame = dd.from_pandas(source, npartitions=3)
    assert kd.write_table(frame, cluster, table) == N
    return table, source


def by_x(frame):
    return frame.sort_values("x").reset_index(drop=True)


def expected(source, boxes):
    if boxes is None:
        return source
    keep = [holds(boxes, (x, y)) for x, y in zip(source.x, source.y)]
    return source[keep]


@pytest.mark.parametrize(
    "boxes, partitions, count",
    [
        (None, 1, 1),
        (None, {"x": [99.5, 300, 301]}, 4),
        ([[(0, N - 1)]], 2, 2),
        ([[(0, N - 1)]], 7, 7),
        ([[(100, 399)]], 3, 3),
        ([[(0, 199)], [(150, 399), (-0.5, 0.5)]], 4, 4),
        ([[kvex.RANGE_ALL, (-0.5, 0.5)]], {"y": [-0.2, 0.0, 0.3]}, 4),
    ],
)
def test_a_written_table_reads_back_every_row_once(written, cluster, boxes, partitions, count):
    table, source = written
    frame = kd.read_table(cluster, table, boxes, partitions=partitions)
    assert frame.npartitions == count
    got = frame.compute()
    assert list(got.dtypes) == list(frame.dtypes)
    pd.testing.assert_frame_equal(by_x(got), by_x(expected(source, boxes)))


def test_read_arrow_gives_a_table_a_partition(written, cluster):
    table, source = written
    parts = kd.read_arrow(cluster, table, partitions={"x": [300]}, columns=["x", "r"])
    lower, upper = dask.compute(*parts)
    assert lower.column_names == ["x", "r"]
    assert str(lower.schema.field("r").type) == "fixed_size_list<item: int32 not null>[2]"
    assert sorted(lower["x"].to_pylist()) == list(range(301))  # 300 on the cut point: below
    assert sorted(upper["x"].to_pylist()) == list(range(301, N))


def test_the_frame_knows_its_columns_before_reading(written, cluster):
    table, _ = written
    frame = kd.read_table(cluster, table, columns=["r", "x"], dtype_backend="pyarrow")
    assert list(frame.columns) == ["r", "x"]
    assert [str(t) for t in frame.dtypes] == ["fixed_size_list<item: int32 not null>[2][pyarrow]", "int64[pyarrow]"]
    assert list(frame.compute().dtypes) == list(frame.dtypes)


def test_a_frame_read_writes_into_another_table_unchanged(written, cluster, session):
    table, source = written
    copy = new_kvex_table(session, COLS, "dask_copy").name
    for backend in ("numpy", "pyarrow"):
        frame = kd.read_table(cluster, table, [[(0, N - 1)]], partitions=3, dtype_backend=backend)
        assert kd.write_table(frame, cluster, copy) == N
        back = kd.read_table(cluster, copy, [[(0, N - 1)]], partitions=2).compute()
        pd.testing.assert_frame_equal(by_x(back), by_x(source))
        session.delete(copy, [[kvex.RANGE_ALL]])


def _cached():
    return [id(s) for _, s in kd._sessions.values()]


def _end_cached_sessions():
    for _, s in kd._sessions.values():
        s.close()


def test_each_worker_keeps_one_session_and_replaces_one_it_lost(written, cluster, client):
    table, source = written
    frame = kd.read_table(cluster, table, [[(0, N - 1)]], partitions=8)
    frame.compute()
    first = client.run(_cached)
    frame.compute()
    assert client.run(_cached) == first
    assert all(len(ids) == 1 for ids in first.values())
    client.run(_end_cached_sessions)  # their sessions end, and stay in the cache
    pd.testing.assert_frame_equal(by_x(frame.compute()), by_x(source))
    after = client.run(_cached)
    assert all(len(ids) == 1 and ids != first[w] for w, ids in after.items())


CHILD = """
import multiprocessing, sys
import kvex, kvex.dask

def work(connect_string, log):
    close = kvex.Session.close
    def logged(self):
        if not self.closed:
            open(log, "a").write("closed\\n")
        close(self)
    kvex.Session.close = logged
    kvex.dask._session(connect_string)

if __name__ == "__main__":
    child = multiprocessing.get_context(sys.argv[3]).Process(target=work, args=sys.argv[1:3])
    child.start()
    child.join()
    sys.exit(child.exitcode)
"""


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_a_worker_process_closes_its_sessions_at_exit(cluster, tmp_path, method):
    (tmp_path / "child.py").write_text(CHILD)
    log = tmp_path / "log"
    out = subprocess.run([sys.executable, "child.py", cluster, str(log), method], cwd=tmp_path,
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert log.read_text() == "closed\n"


def test_a_session_ending_under_a_call_is_replaced_for_a_query_only(written, cluster, monkeypatch):
    table, _ = written
    kd._session(cluster).close()
    monkeypatch.setattr(kvex._workers, "_usable", lambda s: True)  # it ends after the check
    assert len(kd._query(cluster, table, [[(0, 9)]], None)) == 10
    kd._session(cluster).close()
    with pytest.raises(kvex.SessionClosed):
        kd._insert(source_frame().head(1), cluster, table, None)


def driver_error(call):
    with pytest.raises(kvex.Error) as caught:
        call()
    return caught.value


def test_errors_reach_the_client_with_the_driver_text(written, cluster, session):
    table, _ = written
    direct = driver_error(lambda: session.schema("no_such_table"))
    with pytest.raises(kvex.UnknownTable) as caught:
        kd.read_table(cluster, "no_such_table")
    assert str(caught.value) == str(direct)

    bad = pd.DataFrame({"x": [1, 2], "z": [1.0, 2.0]})
    direct = driver_error(lambda: session.insert(table, bad))
    with pytest.raises(kvex.DataError) as caught:
        kd.write_table(dd.from_pandas(bad, npartitions=2), cluster, table)
    assert str(caught.value) == str(direct)
    assert isinstance(caught.value, ValueError)

    doomed = new_kvex_table(session, COLS, "dask_doomed").name
    frame = kd.read_table(cluster, doomed, [[(0, 9)]], partitions=2)
    assert session.drop_table(doomed)
    direct = driver_error(lambda: session.query(doomed, [[(0, 9)]]))
    with pytest.raises(kvex.UnknownTable) as caught:
        frame.compute()
    assert str(caught.value) == str(direct)
    assert caught.value.status == direct.status == 2103


# ---- Every fixed-size type, filters, a secured ensemble --------------------------------


@pytest.mark.parametrize("backend", ["numpy", "pyarrow"])
def test_every_fixed_size_type_goes_there_and_back(client, cluster, session, backend):
    pa = pytest.importorskip("pyarrow")
    table = filled_table(session, "dask_types")
    want = table_rows(session, table)
    copy = new_table(session, "dask_types_copy")
    frame = kd.read_table(cluster, table, partitions={"k": [100]}, dtype_backend=backend)
    assert kd.write_table(frame, cluster, copy) == EDGE_ROWS
    same_rows(table_rows(session, copy), want)
    assert isinstance(want, pa.Table)


def test_a_filtered_frame_reads_and_writes_exactly_the_rows_of_the_filter(client, cluster, session):
    pc = pytest.importorskip("pyarrow.compute")
    table = filled_table(session, "dask_f")
    frame = kd.read_table(cluster, table, [[(0, EDGE_ROWS - 1)]], partitions=3)
    kept = frame[(frame.x >= 0) & (frame.c > 100)]
    want = table_rows(session, table, (pc.field("x") >= 0) & (pc.field("c") > 100))
    assert sorted(kept.compute().k) == want["k"].to_pylist()
    target = new_table(session, "dask_f_copy")
    assert kd.write_table(kept, cluster, target) == want.num_rows
    same_rows(table_rows(session, target), want)


def test_a_secured_ensemble_is_reached_from_the_workers_with_named_credentials(
    client, secured_cluster, zk_secret
):
    cloudpickle = pytest.importorskip("cloudpickle")
    connector = connector_of(secured_cluster)
    with connector.connect() as secured:
        table = filled_table(secured, "dask_sec")
        copy = new_table(secured, "dask_sec_copy")
        frame = kd.read_table(connector, table, [[(0, EDGE_ROWS - 1)]], partitions=2)
        # What goes to the workers names the credentials, and holds no secret.
        assert zk_secret.split(":")[1].encode() not in cloudpickle.dumps(dict(frame.dask))
        kept = frame[frame.x >= 0]
        assert kd.write_table(kept, connector, copy) == len(kept)
        assert len(secured.query(copy, [[]])) == len(kept)
        # The workers' sessions are kept under the connector.
        assert any(connector in keys for keys in client.run(lambda: list(kd._sessions)).values())
    plain = kvex.Connector(**{k: v for k, v in secured_cluster.items() if k != "zk_auth_env"})
    with pytest.raises(kvex.CoordinatorError, match="authentication required"):
        kd.read_table(plain, table)
    with pytest.raises(TypeError, match="expected a connect string or a kvex.Connector, not int"):
        kd.write_table(frame, 5, table)
