"""The kvex command line against a local cluster: each command run as the
program it is (python -m kvex), output files read back with pyarrow; bad
input fails with one line and changes nothing; a stopped load goes on with
every row stored once; and, in a real terminal, the bar of an export and
Ctrl-C during one."""

import collections
import json
import math
import os
import pathlib
import shutil
import subprocess
import sys
import time

import pytest

pa = pytest.importorskip("pyarrow")
pytest.importorskip("click")
pytest.importorskip("rich")

import pyarrow.csv as pcsv  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402

import kvex  # noqa: E402
from conftest import REPO, new_kvex_table  # noqa: E402
from kvex.cli import _app, _load, _parse  # noqa: E402

INF = math.inf


def kvex_cli(cluster, *args, stdin=None, env=None, timeout=120):
    run_env = dict(os.environ, KVEX_ZK=cluster, **(env or {}))
    return subprocess.run(
        [sys.executable, "-m", "kvex", *args],
        input=stdin,
        capture_output=True,
        text=True,
        env=run_env,
        timeout=timeout,
    )


def one_line_failure(done, code=None):
    assert done.returncode != 0, done
    if code is not None:
        assert done.returncode == code, done
    # A question asked before (drop, delete) is not part of the failure.
    lines = [line for line in done.stderr.strip().splitlines() if not line.endswith("[y/N]: ")]
    assert len(lines) == 1 and lines[0].startswith("kvex: "), done.stderr
    assert "Traceback" not in done.stderr
    return lines[0]


@pytest.fixture(scope="module")
def session(cluster):
    with kvex.connect(cluster) as s:
        yield s


def points(n=1000):
    """x in [0, 10), y = i % 7, v a value (no dimension)."""
    return pa.table(
        {
            "x": pa.array([i / 100 for i in range(n)], pa.float64()),
            "y": pa.array([i % 7 for i in range(n)], pa.int32()),
            "v": pa.array([float(i % 13) for i in range(n)], pa.float32()),
        }
    )


@pytest.fixture
def filled(session):
    schema = new_kvex_table(session, [("x", "f64"), ("y", "i32"), ("v", "f32")], prefix="cli_t", weights=[1, 1, 0])
    data = points()
    assert session.insert(schema.name, data) == data.num_rows
    return schema.name, data


def table_rows(session, table):
    got = session.query(table, [[]]).to_arrow()
    return collections.Counter(zip(*(got.column(n).to_pylist() for n in got.column_names)))


def rows_of(table):
    return collections.Counter(zip(*(table.column(n).to_pylist() for n in table.column_names)))


# ---- Parsing, without a cluster --------------------------------------------------------


@pytest.mark.parametrize(
    "text, box",
    [
        ("x=0:10", [(0.0, 10.0)]),
        ("x=0:10,y=*", [(0.0, 10.0), (-INF, INF)]),
        ("y=3", [(-INF, INF), (3.0, 3.0)]),
        ("x=:5, y=2:", [(-INF, 5.0), (2.0, INF)]),
        ("x=-inf:1e300", [(-INF, 1e300)]),
        ("*", []),
    ],
)
def test_boxes_name_intervals_per_dimension(text, box):
    assert _parse.parse_box(text, ["x", "y"]) == box


@pytest.mark.parametrize(
    "text, says",
    [
        ("x=1:b", '"b" is not a number'),
        ("z=1", '"z" is not a dimension'),
        ("x", "is not NAME=INTERVAL"),
        ("x=1:2:3", "one colon"),
        ("x=nan:1", "NaN is no bound"),
        ("x=1,x=2", "given twice"),
    ],
)
def test_malformed_boxes_are_named(text, says):
    with pytest.raises(_parse.UsageError, match="^--box: .*" + says.replace("(", r"\(")):
        _parse.parse_box(text, ["x", "y"])


TYPES = {"x": "f64", "y": "i32", "v": "f32", "r": "f64range"}


@pytest.mark.parametrize(
    "text, says",
    [
        ("__import__('os').system('true')", "Call is not allowed"),
        ("x.real > 1", "Attribute is not allowed"),
        ("x > y", "one column and one number"),
        ("z > 1", '"z" is not a column'),
        ("r > 1", "pairs"),
        ("not x < 1", "'not' is not supported"),
        ("x + 1 > 2", "BinOp is not allowed"),
        ("x > '1'", "Constant is not allowed"),
        ("x >", "invalid syntax"),
        ("x in 3", "'in' takes"),
        ("x > " + "-" * 20000 + "1", "longer than"),
    ],
)
def test_where_takes_only_comparisons(text, says):
    with pytest.raises(_parse.UsageError, match="^--where: "):
        try:
            _parse.parse_where(text, TYPES)
        except _parse.UsageError as e:
            assert any(s in str(e) for s in says.split("|")), e
            raise


# Each expression with the Python predicate it means, over points().
WHERE = [
    ("x >= 1 and x < 2 and y == 3", lambda x, y, v: 1 <= x < 2 and y == 3, True),
    ("1 <= x < 2", lambda x, y, v: 1 <= x < 2, True),
    ("y > 2.5 and y <= 4", lambda x, y, v: 2.5 < y <= 4, True),
    ("y < -0.5 or y >= 6", lambda x, y, v: y < -0.5 or y >= 6, True),
    ("y in (1, 5) and x > 9.5", lambda x, y, v: y in (1, 5) and x > 9.5, True),
    ("y not in (0, 1, 2, 3, 4)", lambda x, y, v: y not in (0, 1, 2, 3, 4), True),
    ("y != 3 and x < 0.2", lambda x, y, v: y != 3 and x < 0.2, True),
    ("y == 2.5", lambda x, y, v: False, True),
    ("5 > x and v == 12", lambda x, y, v: x < 5 and v == 12, False),
    ("v > 11 or x < 0.05", lambda x, y, v: v > 11 or x < 0.05, False),
    ("x < inf and y >= -inf", lambda x, y, v: True, True),
]


@pytest.mark.parametrize("text, keeps, exact", WHERE, ids=[w[0] for w in WHERE])
def test_where_keeps_the_rows_it_says(session, filled, text, keeps, exact):
    # The boxes hold every row the expression keeps; the filter applied to
    # what comes back (when they hold more) leaves exactly those.
    table, data = filled
    schema = session.schema(table)
    sel = _app.selection(schema, (), text)
    assert sel.exact is exact
    got = []
    scan = session.scan(table, sel.boxes)
    _app.export(scan, sel, _parse.column_types(schema), None, None, lambda b: got.append(b) or True)
    rows = rows_of(pa.Table.from_batches(got, schema=scan.schema)) if got else collections.Counter()
    want = collections.Counter(r for r in rows_of(data).elements() if keeps(*r))
    assert rows == want


def test_a_box_and_a_where_meet(session, filled):
    table, data = filled
    schema = session.schema(table)
    sel = _app.selection(schema, ("x=2:3", "x=8:9"), "y == 1 or x > 8.5")
    got = session.query(table, sel.boxes).to_arrow()
    want = [r for r in rows_of(data).elements() if (2 <= r[0] <= 3 or 8 <= r[0] <= 9) and (r[1] == 1 or r[0] > 8.5)]
    assert rows_of(got) == collections.Counter(want)


# ---- Commands -------------------------------------------------------------------------


def test_status_shows_the_nodes_and_both_rules(cluster):
    done = kvex_cli(cluster, "status", "--json")
    assert done.returncode == 0, done.stderr
    st = json.loads(done.stdout)
    assert st["coordinator"] == "connected" and st["cluster_size"] == 3
    assert sorted(n["index"] for n in st["nodes"]) == [0, 1, 2]
    assert {r: v["usable"] for r, v in st["liveness"].items()} == {"covered": True, "all": True}


@pytest.fixture
def lone_cluster(tmp_path):
    """ZooKeeper and one node of their own, for a test that stops the node."""
    env = dict(os.environ, KVEX_CLUSTER_DIR=str(tmp_path / "lone"))
    script = str(REPO / "scripts" / "cluster")
    up = subprocess.run([script, "up", "1"], capture_output=True, text=True, env=env)
    if up.returncode != 0:
        subprocess.run([script, "down"], capture_output=True, env=env)
        pytest.skip(f"no cluster: {up.stderr.strip().splitlines()[-1:]}")
    recorded = dict(
        line.split("=", 1) for line in (tmp_path / "lone" / "cluster.env").read_text().splitlines() if "=" in line
    )
    try:
        yield up.stdout.strip().splitlines()[-1], int(recorded["NODE_0_PID"])
    finally:
        subprocess.run([script, "down"], capture_output=True, env=env)


def test_status_watch_shows_each_change_until_ctrl_c(lone_cluster):
    import signal

    connect, node_pid = lone_cluster
    watch = subprocess.Popen(
        [sys.executable, "-m", "kvex", "status", "--watch", "--json", "--zk", connect],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        first = json.loads(watch.stdout.readline())
        assert first["cluster_size"] == 1 and [n["index"] for n in first["nodes"]] == [0]
        assert first["liveness"]["all"]["usable"] and first["liveness"]["covered"]["usable"]
        os.kill(node_pid, signal.SIGTERM)  # it leaves ZooKeeper as it stops
        gone = json.loads(watch.stdout.readline())
        while gone["nodes"]:  # a change seen before the node's registration went
            gone = json.loads(watch.stdout.readline())
        assert gone["cluster_size"] == 1
        assert not gone["liveness"]["all"]["usable"] and gone["liveness"]["all"]["reason"]
        watch.send_signal(signal.SIGINT)
        assert watch.wait(timeout=30) == 130
        assert watch.stderr.read().strip() == "kvex: interrupted"
    finally:
        watch.kill()
        watch.wait()


def test_create_describe_list_and_drop(cluster, session, tmp_path):
    name = f"cli_made{os.getpid()}"
    made = kvex_cli(
        cluster, "create", name, "--column", "t:epoch", "--column", "a:i64", "--column", "b:f64range",
        "--cubef", "a / 100", "--weights", "1,0,1",
    )
    assert made.returncode == 0, made.stderr
    d = json.loads(kvex_cli(cluster, "describe", name, "--json").stdout)
    assert d["columns"] == [{"name": "t", "type": "epoch"}, {"name": "a", "type": "i64"}, {"name": "b", "type": "f64range"}]
    assert d["weights"] == [1.0, 0.0, 1.0] and d["dimensions"] == ["t", "b"]
    assert d["row_size"] == session.schema(name).row_type.row_size
    assert "a / 100" in d["cubef"].replace("(", "").replace(")", "")
    assert name in json.loads(kvex_cli(cluster, "tables", "--json").stdout)

    # describe's schema document makes the same table again, under its name only.
    doc = tmp_path / "schema.json"
    doc.write_text(json.dumps(d["schema"]))
    assert "exists already" in one_line_failure(kvex_cli(cluster, "create", name, "--schema", str(doc)), 1)
    assert 'is of table "' in one_line_failure(kvex_cli(cluster, "create", "other", "--schema", str(doc)), 2)

    # drop asks; no answer is no.
    assert "nothing dropped" in one_line_failure(kvex_cli(cluster, "drop", name, stdin=""), 1)
    assert "nothing dropped" in one_line_failure(kvex_cli(cluster, "drop", name, stdin="n\n"), 1)
    assert kvex_cli(cluster, "drop", name, stdin="y\n").returncode == 0
    assert name not in json.loads(kvex_cli(cluster, "tables", "--json").stdout)
    assert "Unknown table" in one_line_failure(kvex_cli(cluster, "drop", name, "--yes"), 1)
    doc.write_text(json.dumps(d["schema"]))
    assert kvex_cli(cluster, "create", name, "--schema", str(doc)).returncode == 0
    assert session.schema(name).indexed_columns() == ["t", "b"]
    assert kvex_cli(cluster, "drop", name, "--yes").returncode == 0


def read_back(path):
    suffix = path.suffix
    if suffix == ".parquet":
        return pq.read_table(path)
    if suffix == ".csv":
        return pcsv.read_csv(path)
    if suffix in (".arrow", ".feather"):
        return pa.ipc.open_file(path).read_all()
    rows = [json.loads(line) for line in path.read_text().splitlines()]
    return pa.Table.from_pylist(rows)


@pytest.mark.parametrize("suffix", [".parquet", ".csv", ".arrow", ".feather", ".ndjson"])
def test_query_writes_each_format(cluster, filled, tmp_path, suffix):
    # A filter the boxes hold more rows than (v is no dimension), and a
    # projection that leaves out a column the filter reads.
    table, data = filled
    target = tmp_path / f"out{suffix}"
    done = kvex_cli(cluster, "query", table, "--where", "x < 4 and v >= 6", "--columns", "y,x", "-o", str(target),
                    "--batch-rows", "100")
    assert done.returncode == 0, done.stderr
    got = read_back(target)
    assert got.column_names == ["y", "x"]
    want = [(y, x) for x, y, v in rows_of(data).elements() if x < 4 and v >= 6]
    assert rows_of(got.select(["y", "x"])) == collections.Counter(want)
    assert sorted(p.name for p in tmp_path.iterdir()) == [target.name]  # no temporary left


def test_query_shows_the_first_rows_and_the_count(cluster, filled):
    table, data = filled
    shown = json.loads(kvex_cli(cluster, "query", table, "--box", "x=0:1.995", "--json").stdout)
    assert shown["count"] == 200 and shown["complete"] and len(shown["rows"]) == _app.SHOWN_ROWS
    limited = json.loads(kvex_cli(cluster, "query", table, "--box", "y=3", "--limit", "5", "--json").stdout)
    assert limited["count"] == 5 and not limited["complete"]
    assert all(r["y"] == 3 for r in limited["rows"])
    text = kvex_cli(cluster, "query", table, "--where", "y == 3")
    assert text.returncode == 0 and f"{sum(1 for i in range(1000) if i % 7 == 3)} rows" in text.stdout


def test_query_with_limit_writes_that_many_rows(cluster, filled, tmp_path):
    table, _ = filled
    target = tmp_path / "few.parquet"
    assert kvex_cli(cluster, "query", table, "--limit", "7", "--batch-rows", "3", "-o", str(target)).returncode == 0
    assert pq.read_table(target).num_rows == 7


def test_delete_counts_then_asks(cluster, session, filled):
    table, data = filled
    before = table_rows(session, table)
    declined = kvex_cli(cluster, "delete", table, "--box", "x=0:0.995", stdin="n\n")
    assert "100 rows of" in declined.stderr and "nothing removed" in declined.stderr
    assert declined.returncode == 1 and table_rows(session, table) == before
    refused = kvex_cli(cluster, "delete", table, "--where", "v > 3", "--yes")
    assert "cannot be sent as boxes exactly" in one_line_failure(refused, 2)
    assert "give the rows" in one_line_failure(kvex_cli(cluster, "delete", table, "--yes"), 2)
    done = kvex_cli(cluster, "delete", table, "--where", "x < 1 and y == 0", "--json", stdin="y\n")
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    removed = sum(1 for x, y, _ in before.elements() if x < 1 and y == 0)
    assert out == {"table": table, "matched": removed, "deleted": removed}
    assert sum(table_rows(session, table).values()) == 1000 - removed


def write_file(path, table):
    if path.suffix == ".parquet":
        pq.write_table(table, path)
    elif path.suffix == ".csv":
        pcsv.write_csv(table, path)
    else:
        with pa.ipc.new_file(path, table.schema) as w:
            w.write_table(table)


@pytest.mark.parametrize("suffix", [".parquet", ".csv", ".arrow"])
def test_load_stores_each_file(cluster, session, tmp_path, suffix):
    schema = new_kvex_table(session, [("x", "f64"), ("y", "i32"), ("v", "f32")], prefix="cli_l", weights=[1, 1, 0])
    data = points(500)
    first, second = tmp_path / f"a{suffix}", tmp_path / f"b{suffix}"
    write_file(first, data.slice(0, 300))
    write_file(second, data.slice(300))
    done = kvex_cli(cluster, "load", schema.name, str(first), str(second), "--batch-rows", "64", "--json")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["rows_stored"] == 500
    assert table_rows(session, schema.name) == rows_of(data)


def test_bad_input_fails_in_one_line_and_changes_nothing(cluster, session, filled, tmp_path):
    table, data = filled
    before = table_rows(session, table)
    wrong = tmp_path / "wrong.parquet"
    pq.write_table(pa.table({"x": [1.0], "y": pa.array([1], pa.int32()), "v": [1.0], "w": [2.0]}), wrong)
    # The bad value is in the third batch: the first two must not be stored either.
    bad_csv = tmp_path / "bad.csv"
    bad_csv.write_text("x,y,v\n" + "".join(f"{i},{i},1\n" for i in range(5)) + "7,seven,1\n")
    nan_csv = tmp_path / "nan.csv"
    nan_csv.write_text("x,y,v\n1,1,1\n2,2,2\nnan,3,3\n")
    cases = [
        (("query", "no_such_table"), 1, "Unknown table"),
        (("query", table, "--box", "x=1:b"), 2, '"b" is not a number'),
        (("delete", table, "--box", "x=1:b", "--yes"), 2, '"b" is not a number'),
        (("query", table, "--where", "open('x')"), 2, "Call is not allowed"),
        (("query", table, "-o", str(tmp_path / "out.xlsx")), 2, "the format is named by the extension"),
        (("load", table, str(wrong)), 1, 'has a column "w" that the table does not have'),
        (("load", table, str(bad_csv), "--batch-rows", "2"), 1, "Row #7: CSV conversion error to int32"),
        (("load", table, str(nan_csv)), 1, "NaN in a dimension of the table, where no box can select it (row 2)"),
        (("load", "no_such_table", str(nan_csv)), 1, "Unknown table"),
        (("load", table, str(tmp_path / "missing.parquet")), 1, "No such file"),
        (("create", "t2", "--column", "x"), 2, "is not NAME:TYPE"),
        (("status", "--zk-auth-env", "KVEX_TEST_UNSET_VARIABLE"), 1, "is not set"),
        (("query", table, "--bogus"), 2, "No such option"),
    ]
    for args, code, says in cases:
        line = one_line_failure(kvex_cli(cluster, *args), code)
        assert says in line, (args, line)
        if args[0] == "load" and "missing" not in args[2]:
            assert args[2] in line or "Unknown" in line  # the file is named
    assert table_rows(session, table) == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.csv", "nan.csv", "wrong.parquet"]


def test_credentials_are_only_named(cluster):
    secret = "user:hunter2-do-not-show"
    done = kvex_cli(cluster, "tables", "--zk-auth-env", "KVEX_TEST_AUTH", env={"KVEX_TEST_AUTH": secret})
    assert done.returncode == 0, done.stderr
    assert "hunter2" not in done.stdout + done.stderr
    assert "--zk-auth-password" not in kvex_cli(cluster, "tables", "--help").stdout


# ---- A load stopped mid-way ---------------------------------------------------------


class LosesAnAnswer:
    """A session whose insert number `at` fails as a lost answer would:
    after storing all of the batch ("after"), some of it ("part"), or
    before sending it ("before")."""

    def __init__(self, session, at, how):
        self._s, self._at, self._how, self._n = session, at, how, 0

    def __getattr__(self, name):
        return getattr(self._s, name)

    def insert(self, table, data, **kw):
        self._n += 1
        if self._n == self._at:
            if self._how == "after":
                self._s.insert(table, data, **kw)
            elif self._how == "part":
                self._s.insert(table, data.slice(0, data.num_rows // 3), **kw)
            raise kvex.Timeout("no answer within 1 s")
        return self._s.insert(table, data, **kw)


@pytest.mark.parametrize("how", ["after", "part", "before"])
def test_a_resumed_load_stores_every_row_once(cluster, session, tmp_path, how):
    schema = new_kvex_table(session, [("x", "f64"), ("y", "i32"), ("v", "f32")], prefix="cli_r", weights=[1, 1, 0])
    data = points(700)
    # Equal rows inside the file and across batches: the count of copies is what is checked.
    data = pa.concat_tables([data, data.slice(0, 50)])
    files = [tmp_path / "a.parquet", tmp_path / "b.csv"]
    write_file(files[0], data.slice(0, 400))
    write_file(files[1], data.slice(400))
    names = [str(f) for f in files]
    checkpoint = _load.Checkpoint(str(tmp_path / "load.ckpt"))
    with pytest.raises(kvex.Timeout):
        _load.run(LosesAnAnswer(session, 5, how), schema.name, names, 64, checkpoint)
    state = checkpoint.read()
    assert state.in_doubt == (0, 4) and state.rows_stored == 4 * 64

    done = kvex_cli(cluster, "load", schema.name, *names, "--batch-rows", "64", "--resume", "--checkpoint",
                    str(tmp_path / "load.ckpt"), "--json")
    assert done.returncode == 0, done.stderr
    assert table_rows(session, schema.name) == rows_of(data)
    again = kvex_cli(cluster, "load", schema.name, *names, "--batch-rows", "64", "--resume", "--checkpoint",
                     str(tmp_path / "load.ckpt"), "--json")
    assert json.loads(again.stdout)["already_complete"] is True
    assert table_rows(session, schema.name) == rows_of(data)


def test_a_load_killed_mid_way_goes_on_with_resume(cluster, session, tmp_path):
    # Killed wherever it is: between batches, or with one out (then in doubt).
    schema = new_kvex_table(session, [("x", "f64"), ("y", "i32"), ("v", "f32")], prefix="cli_k", weights=[1, 1, 0])
    data = points(6000)
    source = tmp_path / "a.parquet"
    write_file(source, data)
    checkpoint = tmp_path / "k.ckpt"
    args = [sys.executable, "-m", "kvex", "load", schema.name, str(source), "--batch-rows", "20", "--resume",
            "--checkpoint", str(checkpoint)]
    loading = subprocess.Popen(args, env=dict(os.environ, KVEX_ZK=cluster), stderr=subprocess.PIPE)
    try:
        def stored_some():
            try:
                return json.loads(checkpoint.read_text())["rows_stored"] >= 200
            except (OSError, ValueError):
                return False

        wait_for(stored_some, "some batches stored")
    finally:
        loading.kill()
        loading.wait()
    state = json.loads(checkpoint.read_text())
    assert not state["complete"], "the load ended before it was killed: give it more batches"
    done = kvex_cli(cluster, "load", schema.name, str(source), "--batch-rows", "20", "--resume", "--checkpoint",
                    str(checkpoint))
    assert done.returncode == 0, done.stderr
    assert table_rows(session, schema.name) == rows_of(data)


def test_a_checkpoint_of_other_files_or_batches_is_refused(cluster, session, tmp_path):
    schema = new_kvex_table(session, [("x", "f64"), ("y", "i32"), ("v", "f32")], prefix="cli_c", weights=[1, 1, 0])
    source = tmp_path / "a.parquet"
    write_file(source, points(100))
    checkpoint = _load.Checkpoint(f"{source}.kvex-load")
    with pytest.raises(kvex.Timeout):
        _load.run(LosesAnAnswer(session, 2, "before"), schema.name, [str(source)], 30, checkpoint)
    stored = table_rows(session, schema.name)
    line = one_line_failure(kvex_cli(cluster, "load", schema.name, str(source), "--resume", "--batch-rows", "10"), 1)
    assert "--batch-rows 30" in line
    write_file(source, points(101))
    line = one_line_failure(kvex_cli(cluster, "load", schema.name, str(source), "--resume", "--batch-rows", "30"), 1)
    assert "has changed since the checkpoint" in line
    assert table_rows(session, schema.name) == stored


def test_rows_another_writer_stored_meanwhile_stop_the_resume(cluster, session, tmp_path):
    schema = new_kvex_table(session, [("x", "f64"), ("y", "i32"), ("v", "f32")], prefix="cli_w", weights=[1, 1, 0])
    data = points(90)
    source = tmp_path / "a.arrow"
    write_file(source, data)
    checkpoint = _load.Checkpoint(str(tmp_path / "c"))
    with pytest.raises(kvex.Timeout):
        _load.run(LosesAnAnswer(session, 2, "after"), schema.name, [str(source)], 30, checkpoint)
    session.insert(schema.name, data.slice(30, 1))  # one more copy of a row of the batch in doubt
    line = one_line_failure(
        kvex_cli(cluster, "load", schema.name, str(source), "--batch-rows", "30", "--resume", "--checkpoint",
                 str(tmp_path / "c")), 1)
    assert "cannot tell which rows of batch 1" in line and "--in-doubt=send" in line
    done = kvex_cli(cluster, "load", schema.name, str(source), "--batch-rows", "30", "--resume", "--checkpoint",
                    str(tmp_path / "c"), "--in-doubt", "skip")
    assert done.returncode == 0, done.stderr
    assert sum(table_rows(session, schema.name).values()) == 91


# ---- In a terminal ------------------------------------------------------------------


@pytest.fixture(scope="module")
def slow_cluster(tmp_path_factory):
    """A cluster of one node that waits 30 s before it answers any request:
    an export from it lasts long enough to be looked at and interrupted."""
    if shutil.which("tmux") is None:
        pytest.skip("tmux is not installed")
    state = tmp_path_factory.mktemp("slow")
    env = dict(os.environ, KVEX_CLUSTER_DIR=str(state), KVEX_DEVNODE_ARGS="--request-delay 30000000")
    up = subprocess.run([str(REPO / "scripts" / "cluster"), "up", "1"], capture_output=True, text=True, env=env)
    if up.returncode != 0:
        subprocess.run([str(REPO / "scripts" / "cluster"), "down"], capture_output=True, env=env)
        pytest.skip(f"no slow cluster: {up.stderr.strip().splitlines()[-1:]}")
    try:
        yield up.stdout.strip().splitlines()[-1]
    finally:
        subprocess.run([str(REPO / "scripts" / "cluster"), "down"], capture_output=True, env=env)


def wait_for(condition, what, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        got = condition()
        if got:
            return got
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def test_export_in_a_terminal_shows_a_bar_and_stops_on_ctrl_c(slow_cluster, tmp_path):
    with kvex.connect(slow_cluster) as s:
        s.create_table(kvex.Schema("slow", [("x", "f64")]))
        wait_for(lambda: "slow" in [t.name for t in s.tables()], "the table")
    target = tmp_path / "out.parquet"
    done = tmp_path / "rc"
    name = f"kvex-cli-{os.getpid()}"
    command = (
        f"KVEX_ZK={slow_cluster} {sys.executable} -m kvex query slow -o {target}; echo $? > {done}"
    )
    subprocess.run(["tmux", "new-session", "-d", "-s", name, "-x", "160", "-y", "20", "bash", "--norc"], check=True)
    try:
        subprocess.run(["tmux", "send-keys", "-t", name, command, "Enter"], check=True)

        def screen():
            return subprocess.run(["tmux", "capture-pane", "-p", "-t", name], capture_output=True, text=True).stdout

        shown = wait_for(lambda: (lambda t: t if "query slow" in t and "rows" in t else None)(screen()), "the bar")
        assert "0 rows" in shown and "left" in shown
        subprocess.run(["tmux", "send-keys", "-t", name, "C-c"], check=True)
        wait_for(done.exists, "the program's end", 30)
        wait_for(lambda: done.read_text().strip(), "the exit code", 5)
        assert done.read_text().strip() == "130"
        assert "kvex: interrupted" in screen()
        assert not target.exists()
        assert [p.name for p in tmp_path.iterdir()] == ["rc"]  # no temporary either
    finally:
        subprocess.run(["tmux", "kill-session", "-t", name], capture_output=True)
