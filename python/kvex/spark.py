"""KVEX tables as a Spark data source named "kvex" (needs Spark 4 and
``kvex-driver[spark]``; ``import kvex`` does not import pyspark).

    import kvex.spark

    kvex.spark.register(spark)
    frame = (spark.read.format("kvex").option("zk", "zk:2181").option("table", "points")
             .option("partitions", 8).option("partition_column", "x").load())
    frame.where("x > 10").write.format("kvex").option("zk", "zk:2181") \\
        .option("table", "positive").mode("append").save()

Options (Spark gives them as strings):

- ``zk``: ZooKeeper's connect string; ``table``: the table's name.
- ``boxes``: the boxes to read, as JSON (``[[[0, 10], [-1.5, 1.5]]]``;
  ``Infinity`` and ``-Infinity`` are numbers there); none: the whole table.
- ``partitions``: how many partitions to cut the read into, along
  ``partition_column`` or the first indexed column every box bounds;
  ``cut_points``: a JSON list of values of ``partition_column`` to cut at
  instead (works for a whole-table read). As :func:`kvex.dask.read_table`
  cuts them: every row is read by exactly one partition.
- ``columns``: the columns to read, comma-separated (or give the reader a
  schema of some of the table's columns).
- ``batch_rows``, ``timeout``: as :meth:`kvex.Session.scan` takes them.
- The settings of :class:`kvex.Connector`: ``tls_ca_file``,
  ``tls_cert_file``, ``tls_key_file``, ``zk_auth_scheme``, ``zk_auth_env``,
  ``zk_auth_file``, ``schema_acl``, ``liveness``, ``connect_timeout``,
  ``response_timeout``, ``call_timeout``. Credentials are named (an
  environment variable or a file each executor reads), never given: Spark
  shows options in plans and logs.
- Writes: ``report``, a file the commit writes its report to (JSON).

The schema comes from the table: the types of :meth:`kvex.Rows.to_arrow`
as Spark holds them (unsigned integers in the next wider signed type,
"u64" as ``decimal(20,0)``; "epoch" as a timestamp; ranges and changes as
arrays of two). Each partition is read on an executor through
:meth:`kvex.Session.scan`, its Arrow record batches handed to Spark as they
arrive. The filters Spark pushes (Spark 4.1 and later; :func:`register`
turns ``spark.sql.python.filterPushdown.enabled`` on) on the table's
dimensions go to the nodes as boxes; those the boxes say exactly are not
applied again, the others are left to Spark. The option ``pushdown`` =
``false`` reads without taking filters.

A write (``mode("append")``; tables are never replaced) inserts each
partition's Arrow batches with :meth:`kvex.Session.insert` as they come. The
commit logs the rows stored (logger "kvex.spark") and writes them to the
``report`` file when given; a failed job's abort says the same of the
partitions that had finished, whose rows stay (an insert is not undone).

Executors keep one session per connector and process, as :mod:`kvex.dask`
workers do.
"""

from __future__ import annotations

import dataclasses
import json
import logging
import math
from collections.abc import Iterator
from typing import Any

from . import _planner, _workers
from ._connector import Connector
from ._rows import _import

__all__ = ["register"]

NAME = "kvex"
_log = logging.getLogger("kvex.spark")

# The options that are Connector settings, by their name in the options.
_CONNECTOR_TEXT = ("tls_ca_file", "tls_cert_file", "tls_key_file", "zk_auth_scheme", "zk_auth_env",
                   "zk_auth_file", "schema_acl", "liveness")
_CONNECTOR_SECONDS = ("connect_timeout", "response_timeout", "call_timeout")
# Options that would carry a secret; refused, whatever their value.
_SECRETS = ("zk_auth", "password", "credentials", "zk_password")


def _pyspark(module: str = "pyspark.sql.datasource") -> Any:
    return _import(module, "spark", needed_by="kvex.spark")


PUSHDOWN_CONF = "spark.sql.python.filterPushdown.enabled"


def register(spark: Any, *, pushdown: bool = True) -> None:
    """Makes ``spark.read.format("kvex")`` and ``df.write.format("kvex")``
    known to the Spark session ``spark``.

    With ``pushdown`` it also turns on Spark's filter pushdown to Python
    data sources (``spark.sql.python.filterPushdown.enabled``; sources that
    push nothing are not changed by it): Spark refuses to read through a
    source that could push filters while it is off. A read given the option
    ``pushdown`` = ``false`` pushes nothing and works either way."""
    spark.dataSource.register(_classes()["source"])
    if pushdown:
        spark.conf.set(PUSHDOWN_CONF, "true")


# ---- Options ------------------------------------------------------------------------


def _seconds(name: str, text: str) -> float | None:
    if text.strip().lower() in ("none", ""):
        return None
    try:
        value = float(text)
    except ValueError:
        raise ValueError(f"option {name} must be a number of seconds or none, not {text!r}") from None
    if not math.isfinite(value) or value < 0:
        raise ValueError(f"option {name} must be a number of seconds or none, not {text!r}")
    return value


def connector(options: Any) -> Connector:
    """The :class:`kvex.Connector` of the options (names of credentials only)."""
    given = {k.lower(): v for k, v in dict(options).items()}
    for secret in _SECRETS:
        if secret in given:
            raise ValueError(
                f"option {secret}: the kvex data source takes no credentials; name where each executor "
                "reads them with zk_auth_env (an environment variable) or zk_auth_file"
            )
    zk = given.get("zk")
    if not zk:
        raise ValueError("option zk (ZooKeeper's connect string) is required")
    settings: dict[str, Any] = {k: given[k] for k in _CONNECTOR_TEXT if k in given}
    settings.update({k: _seconds(k, given[k]) for k in _CONNECTOR_SECONDS if k in given})
    return Connector(zk, **settings)


def _json(name: str, text: str) -> Any:
    try:
        return json.loads(text)
    except ValueError as e:
        raise ValueError(f"option {name} is not JSON: {e}") from None


@dataclasses.dataclass(frozen=True)
class _Read:
    table: str
    boxes: Any
    partitions: Any
    columns: list[str] | None
    batch_rows: int
    timeout: float | None


def _read_options(options: Any) -> _Read:
    given = {k.lower(): v for k, v in dict(options).items()}
    table = given.get("table")
    if not table:
        raise ValueError("option table is required")
    boxes = _json("boxes", given["boxes"]) if "boxes" in given else None
    column = given.get("partition_column") or None
    partitions: Any = None
    if "cut_points" in given:
        if column is None:
            raise ValueError("option cut_points needs partition_column: the column they cut")
        if "partitions" in given:
            raise ValueError("give option partitions or cut_points, not both")
        cuts = _json("cut_points", given["cut_points"])
        partitions = {column: cuts}
    elif "partitions" in given:
        try:
            count = int(given["partitions"])
        except ValueError:
            raise ValueError(f"option partitions must be a whole number, not {given['partitions']!r}") from None
        partitions = count if column is None else {column: count}
    elif column is not None:
        raise ValueError("option partition_column needs partitions or cut_points")
    columns = None
    if given.get("columns"):
        columns = [c.strip() for c in given["columns"].split(",") if c.strip()]
    try:
        batch_rows = int(given.get("batch_rows", 65536))
    except ValueError:
        raise ValueError(f"option batch_rows must be a whole number, not {given['batch_rows']!r}") from None
    timeout = _seconds("timeout", given["timeout"]) if "timeout" in given else None
    return _Read(table, boxes, partitions, columns, batch_rows, timeout)


# ---- Types ----------------------------------------------------------------------------


def _spark_type(pa: Any, types: Any, at: Any) -> Any:
    """The Spark type that holds the values of the Arrow type ``at`` (of
    :meth:`kvex.Rows.to_arrow`)."""
    if pa.types.is_fixed_size_list(at) or pa.types.is_list(at):
        return types.ArrayType(_spark_type(pa, types, at.value_type), containsNull=False)
    if pa.types.is_uint8(at):
        return types.ShortType()
    if pa.types.is_uint16(at):
        return types.IntegerType()
    if pa.types.is_uint32(at):
        return types.LongType()
    if pa.types.is_uint64(at):
        return types.DecimalType(20, 0)
    if pa.types.is_timestamp(at):
        return types.TimestampType()
    from pyspark.sql.pandas.types import from_arrow_type

    return from_arrow_type(at)


def spark_schema(arrow_schema: Any) -> Any:
    """The Spark schema of a table whose rows have ``arrow_schema``."""
    pa = _import("pyarrow", "spark", needed_by="kvex.spark")
    types = _pyspark("pyspark.sql.types")
    return types.StructType(
        [types.StructField(f.name, _spark_type(pa, types, f.type), nullable=False) for f in arrow_schema]
    )


def _table_arrow_schema(session: Any, table: str) -> Any:
    return session.query(table, []).to_arrow().schema


def _to_table_types(pa: Any, batch: Any, table_schema: Any) -> Any:
    """A batch Spark gives, with the columns whose Spark types the insert
    path does not read (decimals, variable lists) brought to the table's
    Arrow types; the rest is checked by the insert itself."""
    arrays, names = [], []
    for name, array in zip(batch.schema.names, batch.columns):
        if name in table_schema.names:
            want = table_schema.field(name).type
            t = array.type
            if pa.types.is_decimal(t) or pa.types.is_list(t):
                target = want
                if pa.types.is_list(t) and not pa.types.is_decimal(t.value_type):
                    target = pa.list_(t.value_type, 2) if pa.types.is_fixed_size_list(want) else want
                try:
                    array = array.cast(target)
                except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as e:
                    from ._errors import DataError

                    raise DataError(f"column {json.dumps(name)}: {e}") from None
        arrays.append(array)
        names.append(name)
    return pa.RecordBatch.from_arrays(arrays, names=names)


# ---- Spark's filters as the planner's --------------------------------------------------

_SPARK_OPS = {
    "EqualTo": "==",
    "EqualNullSafe": "==",
    "GreaterThan": ">",
    "GreaterThanOrEqual": ">=",
    "LessThan": "<",
    "LessThanOrEqual": "<=",
}


def condition(f: Any) -> _planner.Filter | None:
    """A filter Spark pushes as the planner's, or None when it says nothing
    the planner can use (a nested column, a string match)."""
    kind = type(f).__name__
    if kind == "Not":
        inner = condition(f.child)
        return None if inner is None else _planner.Negation(inner)
    attribute = getattr(f, "attribute", None)
    if not isinstance(attribute, tuple) or len(attribute) != 1:
        return None
    (column,) = attribute
    if kind in _SPARK_OPS:
        if kind == "EqualNullSafe" and f.value is None:
            return _planner.Condition(column, "is null")
        return _planner.Condition(column, _SPARK_OPS[kind], f.value)
    if kind == "In":
        return _planner.Condition(column, "in", tuple(f.value))
    if kind == "IsNull":
        return _planner.Condition(column, "is null")
    if kind == "IsNotNull":
        return _planner.Condition(column, "is not null")
    return None


# ---- The data source ----------------------------------------------------------------


def _report(path: str | None, report: dict[str, Any]) -> None:
    if path:
        with open(path, "w", encoding="utf-8") as f:
            json.dump(report, f)


_made: dict[str, Any] = {}


def _classes() -> dict[str, Any]:
    """The data source classes, made once pyspark is imported."""
    if _made:
        return _made
    ds = _pyspark()

    class KvexPartition(ds.InputPartition):  # type: ignore[misc, name-defined]
        def __init__(self, index: int, boxes: list[list[tuple[float, float]]]) -> None:
            super().__init__(index)
            self.boxes = boxes

    class KvexReader(ds.DataSourceReader):  # type: ignore[misc, name-defined]
        def __init__(self, options: Any, schema: Any) -> None:
            self.connector = connector(options)
            self.read_options = _read_options(options)
            self.schema = schema
            self.where: list[_planner.Filter] = []

        def partitions(self) -> list[Any]:
            o = self.read_options
            session = _workers.session(self.connector)
            table_schema = session.schema(o.table)
            where = _planner.AllOf(tuple(self.where)) if self.where else None
            planned = _planner.plan(table_schema, o.boxes, partitions=o.partitions, where=where)
            return [KvexPartition(i, piece) for i, piece in enumerate(planned.pieces)]

        def read(self, partition: Any) -> Iterator[Any]:
            pa = _import("pyarrow", "spark", needed_by="kvex.spark")
            from pyspark.sql.pandas.types import to_arrow_schema

            o = self.read_options
            target = to_arrow_schema(self.schema, timezone="UTC")
            names = list(target.names)
            if not partition.boxes:
                return
            scan = _workers.with_session(
                self.connector,
                lambda s: s.scan(o.table, partition.boxes, columns=names, batch_rows=o.batch_rows, timeout=o.timeout),
                again=True,
            )
            with scan:
                for batch in scan:
                    yield pa.RecordBatch.from_arrays(
                        [col.cast(f.type) for col, f in zip(batch.columns, target)], schema=target
                    )

    class KvexPushingReader(KvexReader):  # type: ignore[misc, valid-type]
        """A reader that takes Spark's filters (Spark then insists that
        pushdown is on: a separate class, so that a read without it works)."""

        def pushFilters(self, filters: list[Any]) -> Iterator[Any]:  # noqa: N802 - Spark's name
            session = _workers.session(self.connector)
            dims = _planner.dimensions(session.schema(self.read_options.table))
            for f in filters:
                cond = condition(f)
                if cond is None:
                    yield f
                    continue
                region = _planner.filter_region(dims, cond)
                if region.exact or region.boxes != [(_planner._OPEN,) * len(dims)]:
                    self.where.append(cond)  # narrows the read, at least
                if not region.exact:
                    yield f

    class KvexWriter(ds.DataSourceArrowWriter):  # type: ignore[misc, name-defined]
        def __init__(self, options: Any) -> None:
            given = {k.lower(): v for k, v in dict(options).items()}
            self.connector = connector(options)
            self.table = given.get("table") or ""
            if not self.table:
                raise ValueError("option table is required")
            self.timeout = _seconds("timeout", given["timeout"]) if "timeout" in given else None
            self.report = given.get("report")

        def write(self, iterator: Iterator[Any]) -> Any:
            from pyspark import TaskContext

            pa = _import("pyarrow", "spark", needed_by="kvex.spark")
            context = TaskContext.get()
            index = context.partitionId() if context is not None else -1
            session = _workers.session(self.connector)
            table_schema = _workers.with_session(
                self.connector, lambda s: _table_arrow_schema(s, self.table), again=True
            )
            stored = 0
            for batch in iterator:
                if batch.num_rows == 0:
                    continue
                try:
                    stored += session.insert(
                        self.table, _to_table_types(pa, batch, table_schema), timeout=self.timeout
                    )
                except Exception as e:
                    note = getattr(e, "add_note", None)
                    if stored and note is not None:
                        # What this task stored stays; say so where the job's failure is read.
                        note(f"partition {index} had stored {stored} rows into {self.table!r} before this")
                    raise
            return KvexCommit(index, stored)

        def commit(self, messages: list[Any]) -> None:
            rows = sum(m.rows for m in messages if m is not None)
            _log.info("stored %d rows into %r from %d partitions", rows, self.table, len(messages))
            _report(self.report, {"table": self.table, "rows_stored": rows, "partitions": len(messages),
                                  "failed": False})

        def abort(self, messages: list[Any]) -> None:
            done = [m for m in messages if m is not None]
            rows = sum(m.rows for m in done)
            _log.error(
                "the write into %r failed: %d of %d partitions had finished, storing %d rows, which stay",
                self.table, len(done), len(messages), rows,
            )
            _report(self.report, {"table": self.table, "rows_stored": rows, "partitions": len(messages),
                                  "partitions_finished": len(done), "failed": True})

    class KvexCommit(ds.WriterCommitMessage):  # type: ignore[misc, name-defined]
        def __init__(self, partition: int, rows: int) -> None:
            self.partition = partition
            self.rows = rows

    class KvexDataSource(ds.DataSource):  # type: ignore[misc, name-defined]
        @classmethod
        def name(cls) -> str:
            return NAME

        def schema(self) -> Any:
            o = _read_options(self.options)
            arrow = _workers.with_session(connector(self.options), lambda s: _table_arrow_schema(s, o.table), again=True)
            if o.columns is not None:
                missing = [c for c in o.columns if c not in arrow.names]
                if missing:
                    raise ValueError(f"table {o.table!r} has no column {missing[0]!r} (its columns: {arrow.names})")
                arrow = _import("pyarrow", "spark", needed_by="kvex.spark").schema(
                    [arrow.field(c) for c in o.columns]
                )
            return spark_schema(arrow)

        def reader(self, schema: Any) -> Any:
            pushdown = str(dict(self.options).get("pushdown", "true")).strip().lower()
            if pushdown not in ("true", "false"):
                raise ValueError(f"option pushdown must be true or false, not {pushdown!r}")
            return (KvexPushingReader if pushdown == "true" else KvexReader)(self.options, schema)

        def writer(self, schema: Any, overwrite: bool) -> Any:
            if overwrite:
                raise ValueError('the kvex data source only appends: use mode("append")')
            return KvexWriter(self.options)

    # Pickled by reference: executors find them here by these names.
    for cls in (KvexPartition, KvexReader, KvexPushingReader, KvexWriter, KvexCommit, KvexDataSource):
        cls.__module__ = __name__
        cls.__qualname__ = cls.__name__
        globals()[cls.__name__] = cls
    _made.update(source=KvexDataSource)
    return _made


def __getattr__(name: str) -> Any:
    # The classes exist once pyspark is imported; unpickling on an executor
    # asks for them by name.
    if name in ("KvexPartition", "KvexReader", "KvexPushingReader", "KvexWriter", "KvexCommit", "KvexDataSource"):
        _classes()
        return globals()[name]
    raise AttributeError(name)
