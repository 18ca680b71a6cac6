"""kvex.ray: tables read into Ray datasets (num_cpus=2) and written from
them: every fixed-size type there and back, filters and column selections
pushed into the read giving the rows a plain query gives, writes that store
exactly the dataset's rows, a secured ensemble reached from the workers
with the credentials named."""

import subprocess
import sys

import pytest

import kvex

ray = pytest.importorskip("ray", reason="kvex.ray needs Ray: pip install 'kvex-driver[ray]'")
pytest.importorskip("ray.data")
pa = pytest.importorskip("pyarrow")
pc = pytest.importorskip("pyarrow.compute")

import kvex.ray as kr  # noqa: E402
from engine_tables import N, connector_of, filled_table, new_table, same_rows, table_rows  # noqa: E402
from ray.data.expressions import col  # noqa: E402


@pytest.fixture(scope="module")
def ray_workers(zk_secret):
    # Workers inherit this process's environment, ZK_SECRET_ENV among it.
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, configure_logging=False)
    ctx = ray.data.DataContext.get_current()
    ctx.enable_progress_bars = False
    yield
    ray.shutdown()


@pytest.fixture(scope="module")
def session(cluster):
    with kvex.connect(cluster) as s:
        yield s


@pytest.fixture(scope="module")
def source_table(session):
    return filled_table(session, "ray_t")


def arrow_of(dataset):
    blocks = [ray.get(ref) for ref in dataset.to_arrow_refs()]
    blocks = [b for b in blocks if b.num_rows]
    return pa.concat_tables(blocks) if blocks else None


def test_importing_kvex_imports_no_ray():
    code = "import sys, kvex, kvex.ray; print('ray' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "False"


def test_every_fixed_size_type_goes_there_and_back(ray_workers, cluster, session, source_table):
    want = table_rows(session, source_table)
    dataset = kr.read_table(cluster, source_table)  # only a table: one partition, every row
    same_rows(arrow_of(dataset), want)
    copy = new_table(session, "ray_copy")
    assert kr.write_table(kr.read_table(cluster, source_table, partitions={"k": [50, 150]}), cluster, copy) == N
    same_rows(table_rows(session, copy), want)


@pytest.mark.parametrize(
    "boxes, partitions, count",
    [(None, {"k": [59.5, 120, 200]}, 4), ([[(0, N - 1)]], 3, 3), ([[(0, N - 1), (-5, 5)]], {"x": 2}, 2)],
)
def test_partitions_read_every_row_once(ray_workers, cluster, source_table, boxes, partitions, count):
    dataset = kr.read_table(cluster, source_table, boxes, partitions=partitions, columns=["k", "x"])
    source = kr._classes()["source"](cluster, source_table, boxes, partitions, ["k", "x"], 65536, None)
    assert len(source.get_read_tasks(2)) == count
    got = arrow_of(dataset)
    assert got.column_names == ["k", "x"]
    expected = [k for k in range(N) if boxes is None or -5 <= k % 21 - 10 <= 5 or len(boxes[0]) == 1]
    assert sorted(got["k"].to_pylist()) == expected


FILTERS = [
    # (a Ray expression, the same in pyarrow, whether the boxes say it exactly)
    ((col("k") >= 10) & (col("k") < 50) & (col("y") > 0.25),
     (pc.field("k") >= 10) & (pc.field("k") < 50) & (pc.field("y") > 0.25), True),
    ((col("k") < 30) | (col("x") == 2), (pc.field("k") < 30) | (pc.field("x") == 2), True),
    (col("x").is_in([-3, 0, 7]) & ~(col("k") == 21), pc.field("x").isin([-3, 0, 7]) & (pc.field("k") != 21), True),
    ((col("x") != 0) & (col("c") == 255), (pc.field("x") != 0) & (pc.field("c") == 255), False),
    ((col("k") > 100.5) & (col("h") > 0), (pc.field("k") > 100.5) & (pc.field("h") > 0), False),
    (col("k") > 2**60, pc.field("k") > 2**60, False),
]


@pytest.mark.parametrize("expr, where, exact", FILTERS)
def test_a_filtered_read_gives_the_rows_of_the_same_filter_on_a_query(
    ray_workers, cluster, session, source_table, expr, where, exact, capsys
):
    dataset = kr.read_table(cluster, source_table, [[(0, N - 1)]], partitions=3).filter(expr=expr)
    dataset = dataset.select_columns(["k", "y"])
    got = arrow_of(dataset)
    want = table_rows(session, source_table, where)
    assert (0 if got is None else got.num_rows) == want.num_rows
    if got is not None:
        assert got.column_names == ["k", "y"]
        assert sorted(got["k"].to_pylist()) == want["k"].to_pylist()
    # The filter and the selection went into the read, and the boxes say
    # the filter exactly where they can.
    capsys.readouterr()
    dataset.explain()
    shown = capsys.readouterr().out
    optimized = shown.split("Logical Plan (Optimized)")[1].split("Physical Plan")[0]
    assert "Filter" not in optimized and "Project" not in optimized, shown
    planned = kr._planner.plan(session.schema(source_table), [[(0, N - 1)]], where=kr.condition(expr))
    assert planned.exact == exact


def test_a_write_of_a_filtered_dataset_stores_exactly_its_rows(ray_workers, cluster, session, source_table):
    target = new_table(session, "ray_filtered")
    dataset = kr.read_table(cluster, source_table, [[(0, N - 1)]], partitions=2)
    kept = dataset.filter(expr=(col("x") >= 0) & (col("c") > 100))
    want = table_rows(session, source_table, (pc.field("x") >= 0) & (pc.field("c") > 100))
    assert kr.write_table(kept, cluster, target) == want.num_rows
    same_rows(table_rows(session, target), want)


def test_a_failed_write_raises_the_driver_error(ray_workers, cluster, session):
    from conftest import new_kvex_table

    target = new_kvex_table(session, [("k", "i64"), ("x", "i32")], "ray_failed").name
    bad = ray.data.from_arrow(pa.table({"k": [1, 2], "x": [0, 2**40]}))
    with pytest.raises(Exception, match='column "x"'):
        kr.write_table(bad, cluster, target)
    with pytest.raises(TypeError, match="not list"):
        kr.write_table([], cluster, target)


def test_a_secured_ensemble_is_reached_from_the_workers_with_named_credentials(
    ray_workers, secured_cluster, zk_secret
):
    connector = connector_of(secured_cluster)
    with connector.connect() as secured:
        table = filled_table(secured, "ray_sec")
        copy = new_table(secured, "ray_sec_copy")
        dataset = kr.read_table(connector, table, [[(0, N - 1)]], partitions=2).filter(expr=col("x") >= 0)
        want = table_rows(secured, table, pc.field("x") >= 0)
        assert kr.write_table(dataset, connector, copy) == want.num_rows
        same_rows(table_rows(secured, copy), want)
    plain = kvex.Connector(**{k: v for k, v in secured_cluster.items() if k != "zk_auth_env"})
    with pytest.raises(kvex.CoordinatorError, match="authentication required"):
        kr.read_table(plain, table)
