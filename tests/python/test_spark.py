"""kvex.spark: tables read and written by Spark (local[2]) through the
"kvex" data source: every fixed-size type there and back, filters pushed
as boxes giving the rows a plain query gives, writes that store exactly
the frame's rows and say what they stored, a secured ensemble reached from
the executors with the credentials named."""

import json
import math
import os
import re
import subprocess
import sys

import pytest

import kvex
from conftest import ZK_SECRET_ENV, new_kvex_table

pytest.importorskip("pyspark.sql.datasource", reason="kvex.spark needs pyspark 4: pip install 'kvex-driver[spark]'")
pa = pytest.importorskip("pyarrow")
pc = pytest.importorskip("pyarrow.compute")

import kvex.spark as ks  # noqa: E402
from engine_tables import N, connector_of, filled_table, new_table, same_rows, table_rows  # noqa: E402

from pyspark.sql import SparkSession  # noqa: E402


@pytest.fixture(scope="module")
def spark(zk_secret):
    # Executors' Python is this one (with this tree's kvex); they inherit
    # the environment, ZK_SECRET_ENV among it, from here through the JVM.
    os.environ["PYSPARK_PYTHON"] = sys.executable
    try:
        session = (
            SparkSession.builder.master("local[2]")
            .appName("kvex-tests")
            .config("spark.ui.enabled", "false")
            .config("spark.sql.shuffle.partitions", "2")
            .config("spark.driver.bindAddress", "127.0.0.1")
            .config("spark.driver.host", "127.0.0.1")
            .getOrCreate()
        )
    except Exception as e:  # noqa: BLE001 - no Java, no Spark
        pytest.skip(f"Spark does not start here: {e}")
    session.sparkContext.setLogLevel("ERROR")
    ks.register(session)
    yield session
    session.stop()


@pytest.fixture(scope="module")
def session(cluster):
    with kvex.connect(cluster) as s:
        yield s


@pytest.fixture(scope="module")
def source_table(session):
    return filled_table(session, "spark_t")


def reader(spark, zk, table, **options):
    r = spark.read.format("kvex").option("zk", zk).option("table", table)
    for k, v in options.items():
        r = r.option(k, v)
    return r


def as_arrow(frame):
    return pa.Table.from_batches(frame._collect_as_arrow()) if frame.count() else None


def test_importing_kvex_imports_no_pyspark():
    code = "import sys, kvex, kvex.spark; print('pyspark' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "False"


def test_every_fixed_size_type_goes_there_and_back(spark, cluster, session, source_table):
    frame = reader(spark, cluster, source_table).load()
    want = table_rows(session, source_table)
    types = {f.name: f.dataType.simpleString() for f in frame.schema.fields}
    assert (types["c"], types["e"], types["g"], types["t"], types["ru"]) == (
        "smallint", "bigint", "decimal(20,0)", "timestamp", "array<decimal(20,0)>"
    )
    assert not any(f.nullable for f in frame.schema.fields)
    copy = new_table(session, "spark_copy")
    frame.write.format("kvex").option("zk", cluster).option("table", copy).mode("append").save()
    same_rows(table_rows(session, copy), want)
    # And the values as Spark holds them: the unsigned and time columns
    # widened without loss.
    got = {r["k"]: r for r in frame.select("k", "g", "t", "ru").collect()}
    for row in want.select(["k", "g", "t", "ru"]).to_pylist():
        assert int(got[row["k"]]["g"]) == row["g"]
        assert got[row["k"]]["t"].timestamp() == row["t"].timestamp()
        assert [int(v) for v in got[row["k"]]["ru"]] == row["ru"]


def test_a_read_of_only_a_table_and_reads_cut_into_partitions(spark, cluster, source_table):
    assert reader(spark, cluster, source_table).load().count() == N
    for options, parts in [
        ({"partitions": "4", "boxes": json.dumps([[[0, N - 1]]])}, 4),
        ({"partition_column": "k", "cut_points": "[59.5, 120, 200]"}, 4),
        ({"partition_column": "y", "partitions": "3", "boxes": "[[[-Infinity, Infinity], [-Infinity, Infinity], [-1, 1]]]"}, 3),
    ]:
        frame = reader(spark, cluster, source_table, **options).load()
        assert frame.rdd.getNumPartitions() == parts
        assert sorted(r.k for r in frame.select("k").collect()) == list(range(N))


FILTERS = [
    # (Spark SQL, the same as a pyarrow expression, applied by Spark afterwards)
    ("k >= 10 and k < 50 and y > 0.25", (pc.field("k") >= 10) & (pc.field("k") < 50) & (pc.field("y") > 0.25), False),
    ("x in (-3, 0, 7) and not (k = 21)", pc.field("x").isin([-3, 0, 7]) & (pc.field("k") != 21), False),
    ("k > 100.5 and y <= -0.5", (pc.field("k") > 100.5) & (pc.field("y") <= -0.5), False),
    ("x <> 0 and c = 255", (pc.field("x") != 0) & (pc.field("c") == 255), True),  # c is no dimension
    ("k < 30 or x = 2", (pc.field("k") < 30) | (pc.field("x") == 2), True),  # Spark pushes no OR
    ("k is null", pc.field("k").is_null(), False),
]


@pytest.mark.parametrize("sql, where, left_to_spark", FILTERS)
def test_a_filtered_read_gives_the_rows_of_the_same_filter_on_a_query(
    spark, cluster, session, source_table, sql, where, left_to_spark
):
    frame = reader(spark, cluster, source_table, partitions="3", boxes=json.dumps([[[0, N - 1]]])).load().where(sql)
    plan = frame._jdf.queryExecution().executedPlan().toString()
    # A filter the boxes say exactly is not applied again.
    assert bool(re.search(r"\bFilter \(", plan)) == left_to_spark, plan
    got = as_arrow(frame)
    want = table_rows(session, source_table, where)
    assert (0 if got is None else got.num_rows) == want.num_rows
    if got is not None:
        assert sorted(got["k"].to_pylist()) == want["k"].to_pylist()


def test_a_write_of_a_filtered_frame_stores_exactly_its_rows_and_reports_them(
    spark, cluster, session, source_table, tmp_path
):
    target = new_table(session, "spark_filtered")
    report = tmp_path / "report.json"
    frame = reader(spark, cluster, source_table, partitions="2", boxes=json.dumps([[[0, N - 1]]]))
    frame = frame.load().where("x >= 0 and c > 100").repartition(3)
    frame.write.format("kvex").option("zk", cluster).option("table", target).option("report", str(report)) \
        .mode("append").save()
    want = table_rows(session, source_table, (pc.field("x") >= 0) & (pc.field("c") > 100))
    same_rows(table_rows(session, target), want)
    assert json.loads(report.read_text()) == {
        "table": target, "rows_stored": want.num_rows, "partitions": 3, "failed": False
    }


def test_a_failed_write_says_what_it_stored_before_and_the_driver_error(spark, cluster, session, tmp_path):
    target = new_kvex_table(session, [("k", "i64"), ("x", "i32"), ("y", "f64")], "spark_failed").name
    report = tmp_path / "report.json"
    rows = [(i, 0, 0.0) for i in range(50)] + [(50, 2**40, 0.0)]
    frame = spark.createDataFrame(rows, "k long, x long, y double").coalesce(1)
    direct = None
    try:
        session.insert(target, [(50, 2**40, 0.0)])
    except kvex.DataError as e:
        direct = str(e)
    assert direct is not None
    # Batches of 10 rows: five are stored before the bad row's batch fails.
    spark.conf.set("spark.sql.execution.arrow.maxRecordsPerBatch", "10")
    try:
        with pytest.raises(Exception) as caught:
            frame.write.format("kvex").option("zk", cluster).option("table", target) \
                .option("report", str(report)).mode("append").save()
    finally:
        spark.conf.unset("spark.sql.execution.arrow.maxRecordsPerBatch")
    text = str(caught.value)
    assert direct in text
    assert f"partition 0 had stored 50 rows into {target!r} before this" in text
    assert len(session.query(target, [[]])) == 50
    assert json.loads(report.read_text()) == {
        "table": target, "rows_stored": 0, "partitions": 1, "partitions_finished": 0, "failed": True
    }
    with pytest.raises(Exception, match=r'only appends: use mode\("append"\)'):
        frame.write.format("kvex").option("zk", cluster).option("table", target).mode("overwrite").save()


def test_options_that_cannot_be_used_are_refused_in_their_words(spark, cluster, source_table):
    for options, text in [
        ({"zk_auth": "u:secret"}, "takes no credentials; name where each executor reads them"),
        ({"cut_points": "[1]"}, "cut_points needs partition_column"),
        ({"partitions": "x"}, "partitions must be a whole number"),
        ({"columns": "k,nope"}, "has no column 'nope'"),
        ({"partitions": "2"}, "needs a column to cut along"),
    ]:
        with pytest.raises(Exception, match=text) as caught:
            reader(spark, cluster, source_table, **options).load().count()
        assert "secret" not in str(caught.value).replace("u:secret", "") or "zk_auth" in options


def test_register_turns_pushdown_on_and_a_read_can_do_without(spark, cluster, session, source_table):
    # Spark refuses a source that takes filters while pushdown is off.
    assert spark.conf.get(ks.PUSHDOWN_CONF) == "true"
    spark.conf.set(ks.PUSHDOWN_CONF, "false")
    try:
        frame = reader(spark, cluster, source_table, pushdown="false").load().where("k < 10")
        assert sorted(r.k for r in frame.collect()) == list(range(10))
    finally:
        spark.conf.set(ks.PUSHDOWN_CONF, "true")


def test_columns_read_only_those(spark, cluster, session, source_table):
    frame = reader(spark, cluster, source_table, columns="re, k").load()
    assert frame.columns == ["re", "k"]
    assert frame.count() == N


def test_a_secured_ensemble_is_reached_from_the_executors_with_named_credentials(
    spark, secured_cluster, zk_secret
):
    connector = connector_of(secured_cluster)
    with connector.connect() as secured:
        table = filled_table(secured, "spark_sec")
        copy = new_table(secured, "spark_sec_copy")
        options = {k: v for k, v in secured_cluster.items() if k != "connect_string"}
        frame = reader(spark, secured_cluster["connect_string"], table, partitions="2",
                       boxes=json.dumps([[[0, N - 1]]]), **options).load()
        assert zk_secret.split(":")[1] not in frame._jdf.queryExecution().toString()
        frame.where("x >= 0").write.format("kvex").options(zk=secured_cluster["connect_string"], table=copy,
                                                          **options).mode("append").save()
        same_rows(table_rows(secured, copy), table_rows(secured, table, pc.field("x") >= 0))
    # Without the credentials named, ZooKeeper turns the session away.
    options.pop("zk_auth_env")
    with pytest.raises(Exception, match="authentication required"):
        reader(spark, secured_cluster["connect_string"], table, **options).load()
    assert os.environ[ZK_SECRET_ENV] == zk_secret
    assert not math.isnan(0.0)
