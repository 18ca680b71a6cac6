"""Scans through the kvex package: batches that are what a query's
to_arrow() gives, in both protocols; the failure rules (a node killed
under the scan, Ctrl-C, a progress callable that raises); early ends that
leave neither connections nor memory behind; to_parquet that writes a file
only for a whole scan; progress and info that add up to what arrived; and
the Arrow stream read by pyarrow, polars and DuckDB."""

import asyncio
import gc
import itertools
import os
import signal
import subprocess
import sys
import threading
import time

import pytest
from kazoo.client import KazooClient

import _kvex_driver_py
import kvex
from kvex import _planner
from conftest import REPO, new_kvex_table
from test_kvex import stopped

pa = pytest.importorskip("pyarrow")
np = pytest.importorskip("numpy")

ALL = [[kvex.RANGE_ALL]]
_names = itertools.count()

# Every column type a table can hold.
COLS = [("k", "i64"), ("a", "i8"), ("b", "u16"), ("d", "u64"), ("e", "f32"), ("h", "ts"), ("i", "epoch"),
        ("j", "tp"), ("r", "i32range"), ("s", "f64change")]


def every_type_rows(n):
    k = np.arange(n)
    data = np.zeros(n, dtype=[("k", "<i8"), ("a", "i1"), ("b", "<u2"), ("d", "<u8"), ("e", "<f4"), ("h", "<f8"),
                              ("i", "<u4"), ("j", "<f8"), ("r", "<i4", (2,)), ("s", "<f8", (2,))])
    data["k"], data["a"], data["b"], data["d"] = k, k % 256 - 128, k * 13, k * (2**52 + 3)
    data["e"], data["h"], data["i"], data["j"] = k / 8, k * 1e7 + 0.5, k * 800000, -k / 3
    data["r"], data["s"] = np.stack([-k, k], axis=1), np.stack([k / 7, k / 9], axis=1)
    return data


def by_k(table):
    return table.sort_by("k")


@pytest.fixture(scope="module")
def session(cluster):
    with kvex.connect(cluster) as s:
        yield s


@pytest.fixture(scope="module")
def typed(session):
    """A table of every column type, 5000 rows spread over the three nodes."""
    schema = new_kvex_table(session, COLS, "scan_t")
    assert session.insert(schema.name, every_type_rows(5000)) == 5000
    yield schema.name
    session.drop_table(schema.name)


@pytest.fixture(scope="module")
def large(session):
    """A table of about 4.8 MB: 200000 rows of 24 bytes."""
    schema = new_kvex_table(session, [("k", "u64"), ("x", "f64"), ("y", "f64")], "scan_large")
    n = 200_000
    data = np.zeros(n, dtype=[("k", "<u8"), ("x", "<f8"), ("y", "<f8")])
    data["k"] = np.arange(n)
    data["x"] = data["k"] * 0.5
    assert session.insert(schema.name, data) == n
    yield schema.name, n
    session.drop_table(schema.name)


def connect_with_protocol(cluster, version):
    """A kvex session speaking protocol 1.0 (0) or 1.1 (1) with the nodes."""
    native = _kvex_driver_py._Session(cluster, 0, None, None, proto_version=version)
    state = native.wait_started(30)
    assert state[0] == 0, state
    return kvex.Session(native)


# ---- What the batches hold -------------------------------------------------------------


@pytest.mark.parametrize("version", [0, 1], ids=["v1.0", "v1.1"])
def test_every_column_type_scans_as_to_arrow_gives_it(cluster, typed, version):
    with connect_with_protocol(cluster, version) as s:
        whole = s.query(typed, ALL).to_arrow()
        with s.scan(typed, ALL, batch_rows=999) as scan:
            batches = list(scan)
            info = scan.info
        assert all(0 < b.num_rows <= 999 for b in batches)
        scanned = pa.Table.from_batches(batches)
        scanned.validate(full=True)
        assert scanned.schema == whole.schema
        assert by_k(scanned).equals(by_k(whole))
        assert whole.num_rows == 5000
        # What each node sent adds up to what came.
        assert info.complete and info.rows == 5000
        assert sum(n.rows for n in info.nodes) == 5000
        assert sorted(n.index for n in info.nodes) == [0, 1, 2]
        assert all(n.query_id and n.exec_time is not None for n in info.nodes)
        assert all(0 <= n.first_byte <= n.last_byte <= info.elapsed for n in info.nodes)

        # Only the columns named, in the order named, with the same values.
        part = s.scan(typed, ALL, columns=["s", "k", "i"], batch_rows=700).read_all()
        assert part.column_names == ["s", "k", "i"]
        assert by_k(part).equals(by_k(whole).select(["s", "k", "i"]))


def test_an_empty_scan_has_the_schema_and_no_batch(session, typed):
    nothing = [[(1e9, 2e9)]]
    assert list(session.scan(typed, nothing)) == []
    table = session.scan(typed, nothing, columns=["b"]).read_all()
    assert table.num_rows == 0 and table.column_names == ["b"]
    assert table.schema == session.query(typed, ALL).to_arrow().select(["b"]).schema
    assert session.scan(typed, []).read_all().num_rows == 0


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"columns": ["k", "nope"]}, kvex.ProgrammingError, 'has no column "nope"'),
        ({"columns": ["k", "a", "k"]}, kvex.ProgrammingError, 'column "k" is named twice'),
        ({"columns": "k"}, TypeError, "not a single str"),
        ({"columns": [1]}, TypeError, "columns must hold str names"),
        ({"batch_rows": 0}, ValueError, "batch_rows must be at least 1"),
        ({"batch_rows": 2**64}, ValueError, r"batch_rows must be less than 2\*\*64"),
        ({"batch_rows": 2.0}, TypeError, "batch_rows must be an int"),
        ({"timeout": "1"}, TypeError, "timeout must be a number"),
        ({"progress": 3}, TypeError, "progress must be a callable"),
    ],
)
def test_arguments_are_refused_when_the_scan_is_made(session, typed, kwargs, error, text):
    before = session.metrics()["rows_received"]
    with pytest.raises(error, match=text):
        session.scan(typed, ALL, **kwargs)
    assert session.metrics()["rows_received"] == before


def test_failures_of_the_table_and_the_boxes(session, typed):
    with pytest.raises(kvex.UnknownTable):
        session.scan("no_such_scan_table", ALL)
    # Boxes the table refuses: raised when the scan is read, before any row.
    scan = session.scan(typed, [[(0.0, 1.0)] * 20])
    with pytest.raises(kvex.ProgrammingError, match="interval"):
        next(scan)
    assert scan.closed
    assert list(scan) == []  # ended: nothing more


# ---- Failure rules -------------------------------------------------------------------


class OwnCluster:
    """Two dev nodes of our own under a chroot of the shared ZooKeeper, so a
    node can be killed without touching the other tests' cluster."""

    def __init__(self, connect, size=2):
        self.root = f"/kvex_scan{next(_names)}"
        self.connect = connect + self.root
        self.zk = KazooClient(hosts=connect)
        self.zk.start(timeout=10)
        self.zk.create(self.root + "/node-count", str(size).encode(), makepath=True)
        self.zk.ensure_path(self.root + "/hexaplex-nodes")
        self.zk.ensure_path(self.root + "/vorn-schema/hx")
        devnode = os.environ.get("KVEX_DEVNODE", str(REPO / "build" / "debug" / "tools" / "devnode" / "kvex-devnode"))
        if not os.path.exists(devnode):
            pytest.skip("no kvex-devnode built")
        self.procs = [
            subprocess.Popen([devnode, "--zk", self.connect, "--index", str(i), "--zk-session-timeout", "4000"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            for i in range(size)
        ]
        for p in self.procs:
            line = p.stdout.readline()
            assert line.startswith("ready "), line

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        self.zk.delete(self.root, recursive=True)
        self.zk.stop()
        self.zk.close()


@pytest.fixture
def own_cluster(cluster):
    c = OwnCluster(cluster)
    yield c
    c.close()


def test_a_node_killed_under_the_scan_fails_it_after_its_batches(own_cluster):
    with kvex.connect(own_cluster.connect, liveness="all") as s:
        # Far more than the sockets' buffers hold: the nodes are still
        # sending when one of them dies.
        schema = new_kvex_table(s, [("k", "u64"), ("x", "f64"), ("y", "f64")], "scan_kill")
        n = 2_000_000
        data = np.zeros(n, dtype=[("k", "<u8"), ("x", "<f8"), ("y", "<f8")])
        data["k"] = np.arange(n)
        assert s.insert(schema.name, data) == n
        scan = s.scan(schema.name, ALL, batch_rows=1000)
        got = next(scan).num_rows + next(scan).num_rows
        own_cluster.procs[1].send_signal(signal.SIGKILL)
        own_cluster.procs[1].wait()
        with pytest.raises(kvex.OperationalError) as e:
            for batch in scan:
                got += batch.num_rows
        assert got < n
        assert f"after {got} rows had been delivered" in str(e.value)
        assert scan.closed and scan.info is not None and not scan.info.complete


def test_ctrl_c_while_a_scan_waits_closes_it_and_the_session_goes_on(session, cluster_env, large):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach the main thread only")
    name, n = large
    with stopped(cluster_env, 0):
        scan = session.scan(name, ALL)

        def others():
            return [node for node in scan.progress().nodes if node.index != 0]

        # The other nodes' rows first: then the scan can only wait.
        assert scan.schema.names == ["k", "x", "y"]  # started: its nodes are known
        got = 0
        while not (all(o.rows_total is not None and o.rows_done == o.rows_total for o in others())
                   and got == sum(o.rows_done for o in others())):
            got += next(scan).num_rows
        timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            next(scan)
        timer.join()
        assert scan.closed and got < n
    assert len(session.query(name, ALL)) == n
    assert session.scan(name, ALL).read_all().num_rows == n


def test_a_progress_callable_that_raises_stops_the_scan(session, large, tmp_path):
    name, n = large
    calls = []

    class Enough(Exception):
        pass

    def progress(p):
        calls.append(p)
        raise Enough

    target = tmp_path / "out.parquet"
    target.write_bytes(b"old")
    scan = session.scan(name, ALL, batch_rows=100, progress=progress)
    with pytest.raises(Enough):
        scan.to_parquet(target)
    assert scan.closed and len(calls) == 1
    # The failed write left the old file as it was, and no temporary beside it.
    assert sorted(os.listdir(tmp_path)) == ["out.parquet"] and target.read_bytes() == b"old"
    assert len(session.query(name, ALL)) == n


def test_to_parquet_of_a_failed_scan_leaves_no_file(own_cluster, tmp_path):
    with kvex.connect(own_cluster.connect, liveness="all") as s:
        schema = new_kvex_table(s, [("k", "u64"), ("x", "f64"), ("y", "f64")], "scan_parquet")
        n = 1_000_000
        data = np.zeros(n, dtype=[("k", "<u8"), ("x", "<f8"), ("y", "<f8")])
        data["k"] = np.arange(n)
        assert s.insert(schema.name, data) == n
        pq = pytest.importorskip("pyarrow.parquet")
        real_write = pq.ParquetWriter.write_batch
        written = []

        def write_then_kill(self, batch, *args, **kwargs):
            # A node dies once the file has some rows.
            written.append(batch.num_rows)
            if len(written) == 2:
                own_cluster.procs[0].send_signal(signal.SIGKILL)
                own_cluster.procs[0].wait()
            return real_write(self, batch, *args, **kwargs)

        pq.ParquetWriter.write_batch = write_then_kill
        try:
            with pytest.raises(kvex.OperationalError, match="delivered"):
                s.scan(schema.name, ALL, batch_rows=1000).to_parquet(tmp_path / "scan.parquet")
        finally:
            pq.ParquetWriter.write_batch = real_write
        assert len(written) >= 2
        assert os.listdir(tmp_path) == []


def test_a_scan_in_parts_reads_each_row_once_part_after_part(cluster, session, large):
    # A scan cut into parts asks the nodes once a part, one after another:
    # every row once, the parts' rows in turn, and the counts of them all.
    name, n = large
    for partitions, boxes in [({"k": [50_000, 150_000]}, ALL), (3, [[(0, n - 1)]])]:
        scan = session.scan(name, boxes, partitions=partitions, batch_rows=7_000)
        ks = [b.column("k").to_numpy() for b in scan]
        assert sorted(np.concatenate(ks).tolist()) == list(range(n)), partitions
        # The parts' upper bounds along k, as the planner cut them.
        tops = [piece[0][0][1] for piece in _planner.plan(session.schema(name), boxes, partitions=partitions).pieces]
        part = [int(np.searchsorted(tops, k, side="left")) for batch in ks for k in (batch.min(), batch.max())]
        assert part == sorted(part)  # no batch of a part after one of the next
        assert scan.info.rows == n and all(node.rows for node in scan.info.nodes)
        p = scan.progress()
        assert (p.rows_done, p.rows_total, p.bytes_done) == (n, n, p.bytes_total)

    async def awaited():
        async with await kvex.connect_async(cluster) as s:
            got = await s.scan(name, ALL, partitions={"k": [1, 2, 3]}).read_all()
            return sorted(got.column("k").to_pylist())

    assert asyncio.run(awaited()) == list(range(n))
    with pytest.raises(ValueError, match="needs a column to cut along"):
        session.scan(name, ALL, partitions=2)


def test_to_parquet_of_a_whole_scan(session, typed, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    target = tmp_path / "typed.parquet"
    session.scan(typed, ALL, batch_rows=1000).to_parquet(target)
    assert os.listdir(tmp_path) == ["typed.parquet"]
    read = pq.read_table(target)
    whole = session.query(typed, ALL).to_arrow()
    assert read.num_rows == 5000
    # Parquet keeps epoch seconds at a finer unit: the same instants.
    assert by_k(read).cast(whole.schema).equals(by_k(whole))
    # A directory's name is refused before anything is made beside it.
    inner = tmp_path / "inner"
    inner.mkdir()
    with pytest.raises(IsADirectoryError, match="needs a file's name"):
        session.scan(typed, ALL).to_parquet(inner)
    assert sorted(os.listdir(tmp_path)) == ["inner", "typed.parquet"] and os.listdir(inner) == []


# ---- Early ends ----------------------------------------------------------------------


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def open_sets(session):
    sets = session.metrics()["connection_sets"]
    return sets["opened"] - sets["dropped"]


def test_breaking_off_scans_leaves_no_connections_or_memory_behind(session, large):
    name, n = large

    def round_trip():
        for batch in session.scan(name, ALL, batch_rows=1000):
            assert batch.num_rows == 1000
            break
        assert len(session.query(name, [[(0.0, 999.0)]])) == 1000

    for _ in range(10):
        round_trip()
    gc.collect()
    sets, rss = open_sets(session), rss_bytes()
    for _ in range(100):
        round_trip()
    gc.collect()
    assert open_sets(session) <= sets
    # A scan's whole result is 4.8 MB: a hundred held would be far more.
    assert rss_bytes() - rss < 64 << 20
    assert len(session.query(name, ALL)) == n


def test_close_and_with_end_a_scan_at_once(session, large):
    name, _ = large
    scan = session.scan(name, ALL, batch_rows=10)
    assert next(scan).num_rows == 10
    scan.close()
    assert scan.closed and list(scan) == []
    scan.close()  # again: nothing happens
    with session.scan(name, ALL) as scan:
        next(scan)
    assert scan.closed


# ---- Progress and info ---------------------------------------------------------------


def test_progress_totals_equal_what_arrived(session, large):
    name, n = large
    seen = []
    rows = 0
    for batch in session.scan(name, ALL, batch_rows=500, progress=seen.append):
        rows += batch.num_rows
        if len(seen) < 3:
            time.sleep(0.11)  # a few reports before the end
    assert rows == n and len(seen) >= 3
    done = [p.rows_done for p in seen]
    assert done == sorted(done)
    last = seen[-1]
    assert last.rows_done == last.rows_total == n
    assert last.bytes_done == last.bytes_total
    assert sum(node.rows_done for node in last.nodes) == n
    assert all(node.rows_done == node.rows_total and node.bytes_done == node.bytes_total for node in last.nodes)
    assert all(p.rows_total in (None, n) for p in seen)


def test_tqdm_progress(session, typed, capsys):
    pytest.importorskip("tqdm")
    assert session.scan(typed, ALL, batch_rows=100, progress="tqdm").read_all().num_rows == 5000
    assert "5.00k/5.00k" in capsys.readouterr().err


def test_tqdm_missing_is_named(session, typed, monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm now fails
    with pytest.raises(ModuleNotFoundError, match="progress='tqdm' needs the optional 'tqdm' package"):
        session.scan(typed, ALL, progress="tqdm")


# ---- Consumers of the Arrow stream ----------------------------------------------------


def test_pyarrow_polars_and_duckdb_read_the_stream(session, typed):
    whole = by_k(session.query(typed, ALL).to_arrow())
    reader = pa.RecordBatchReader.from_stream(session.scan(typed, ALL, batch_rows=300))
    assert by_k(reader.read_all()).equals(whole)

    pl = pytest.importorskip("polars")
    frame = pl.DataFrame(session.scan(typed, ALL, columns=["k", "b"]))
    assert sorted(frame["k"].to_list()) == whole.column("k").to_pylist()

    duckdb = pytest.importorskip("duckdb")
    scan = session.scan(typed, ALL, batch_rows=128)
    assert duckdb.sql("select count(*), sum(k) from scan").fetchall() == [(5000, sum(range(5000)))]


# ---- The async session -----------------------------------------------------------------


def test_async_scan_reads_the_same_and_leaves_the_loop_free(cluster, cluster_env, typed, large):
    name, n = large

    async def main():
        async with await kvex.connect_async(cluster) as s:
            batches = [b async for b in s.scan(typed, ALL, batch_rows=999)]
            assert sum(b.num_rows for b in batches) == 5000
            part = await s.scan(typed, ALL, columns=["k"]).read_all()
            assert sorted(part.column("k").to_pylist()) == list(range(5000))

            # While a batch is awaited from a node that does not answer, the
            # loop goes on, progress is still shown, and no thread waits for
            # the batch; cancelling the wait closes the scan.
            threads = threading.active_count()
            with stopped(cluster_env, 0):
                reports = []
                scan = s.scan(name, ALL, progress=reports.append)
                await scan.schema()
                got = 0
                while True:
                    others = [o for o in scan.progress().nodes if o.index != 0]
                    if all(o.rows_total is not None and o.rows_done == o.rows_total for o in others) and got == sum(
                            o.rows_done for o in others):
                        break
                    got += (await scan.__anext__()).num_rows
                waiting = asyncio.ensure_future(scan.__anext__())
                shown = len(reports)
                ticks = 0
                while ticks < 5 or len(reports) < shown + 2:
                    await asyncio.sleep(0.01)
                    ticks += 1
                assert not waiting.done()
                assert threading.active_count() == threads
                waiting.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await waiting
                assert scan.closed
            assert len(await s.query(name, ALL)) == n
            with pytest.raises(kvex.ProgrammingError, match="has no column"):
                await s.scan(typed, ALL, columns=["zz"]).read_all()

    asyncio.run(asyncio.wait_for(main(), 120))
