"""KVEX tables as Ray datasets: :func:`read_table` and :func:`write_table`
(needs ``kvex-driver[ray]``; ``import kvex`` does not import Ray).

    import ray.data
    import kvex.ray

    ds = kvex.ray.read_table("zk:2181", "points", [[(0.0, 1000.0)]], partitions=8)
    near = ds.filter(expr=(col("x") > 10) & (col("y") <= 0.5)).select_columns(["x", "v"])
    kvex.ray.write_table(near, "zk:2181", "near")

A read is a Ray ``Datasource``: one read task per partition (the
partitions of :func:`kvex.dask.read_table`: every row is read by exactly
one), each streaming the blocks of its :meth:`kvex.Session.scan` as the
nodes' answers arrive. Where Ray pushes them into the read (Ray's
projection and predicate pushdown), the columns selected are the only ones
made, and a filter written with ``ray.data.expressions`` goes to the nodes
as boxes where it bounds the table's dimensions; the read task applies what
the boxes do not say exactly. A write is a ``Datasink``: each task inserts
its blocks through :meth:`kvex.Session.insert` and returns the rows stored.

``source`` is a connect string or a :class:`kvex.Connector` (credentials
named, read by each worker); workers keep one session per connector and
process, as :mod:`kvex.dask` workers do.
"""

from __future__ import annotations

import logging
from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import Any

from . import _planner, _workers
from ._rows import _import
from ._session import Box
from ._workers import Source

__all__ = ["read_table", "write_table"]

_log = logging.getLogger("kvex.ray")


def _ray(module: str) -> Any:
    return _import(module, "ray", needed_by="kvex.ray")


# ---- Ray's expressions as the planner's filters ---------------------------------------

_COMPARISONS = {"gt": ">", "lt": "<", "ge": ">=", "le": "<=", "eq": "==", "ne": "!="}
_FLIPPED = {">": "<", "<": ">", ">=": "<=", "<=": ">=", "==": "==", "!=": "!="}


def condition(expr: Any) -> _planner.Filter | None:
    """A Ray expression as the planner's filter; None for what it cannot
    read (the planner then bounds nothing by it)."""
    kind = type(expr).__name__
    op = getattr(getattr(expr, "op", None), "value", None)
    if kind == "BinaryExpr":
        if op in ("and", "or"):
            left, right = condition(expr.left), condition(expr.right)
            if op == "and":
                parts = tuple(p for p in (left, right) if p is not None)
                return _planner.AllOf(parts) if parts else None
            if left is None or right is None:
                return None
            return _planner.AnyOf((left, right))
        left, right = expr.left, expr.right
        if op in _COMPARISONS:
            text = _COMPARISONS[op]
            if type(left).__name__ == "LiteralExpr" and type(right).__name__ == "ColumnExpr":
                left, right, text = right, left, _FLIPPED[text]
            if type(left).__name__ == "ColumnExpr" and type(right).__name__ == "LiteralExpr":
                return _planner.Condition(left.name, text, right.value)
            return None
        if op in ("in", "not_in") and type(left).__name__ == "ColumnExpr" and type(right).__name__ == "LiteralExpr":
            values = right.value
            if isinstance(values, (list, tuple, set, frozenset)):
                return _planner.Condition(left.name, "in" if op == "in" else "not in", tuple(values))
        return None
    if kind == "UnaryExpr":
        if op == "not":
            inner = condition(expr.operand)
            return None if inner is None else _planner.Negation(inner)
        if op in ("is_null", "is_not_null") and type(expr.operand).__name__ == "ColumnExpr":
            return _planner.Condition(expr.operand.name, "is null" if op == "is_null" else "is not null")
    return None


def _columns_of(expr: Any) -> set[str]:
    """The names of the columns an expression reads."""
    if type(expr).__name__ == "ColumnExpr":
        return {expr.name}
    out: set[str] = set()
    for name in ("left", "right", "operand", "expr"):
        child = getattr(expr, name, None)
        if child is not None and hasattr(child, "to_pyarrow"):
            out |= _columns_of(child)
    for child in getattr(expr, "args", None) or ():
        if hasattr(child, "to_pyarrow"):
            out |= _columns_of(child)
    return out


# ---- Reading --------------------------------------------------------------------------


def _read_blocks(
    source: Source,
    table: str,
    boxes: list[list[tuple[float, float]]],
    columns: list[str] | None,
    keep: list[str] | None,
    predicate: Any,
    batch_rows: int,
    timeout: float | None,
) -> Iterator[Any]:
    """The blocks of one partition: its scan's batches as pyarrow Tables,
    filtered by ``predicate`` (a pyarrow expression, or None) and cut to
    ``keep`` (None: as read)."""
    pa = _import("pyarrow", "ray", needed_by="kvex.ray")
    if not boxes:
        return
    scan = _workers.with_session(
        source,
        lambda s: s.scan(table, boxes, columns=columns, batch_rows=batch_rows, timeout=timeout),
        again=True,
    )
    with scan:
        for batch in scan:
            block = pa.Table.from_batches([batch])
            if predicate is not None:
                block = block.filter(predicate)
            if keep is not None:
                block = block.select(keep)
            if block.num_rows:
                yield block


_made: dict[str, Any] = {}


def _classes() -> dict[str, Any]:
    if _made:
        return _made
    datasource = _ray("ray.data.datasource")

    class KvexDatasource(datasource.Datasource):  # type: ignore[misc, name-defined]
        """The rows of a table, one read task per partition."""

        def __init__(
            self,
            source: Source,
            table: str,
            boxes: Sequence[Box] | None,
            partitions: int | Mapping[str, int | Sequence[float]],
            columns: Sequence[str] | None,
            batch_rows: int,
            timeout: float | None,
        ) -> None:
            super().__init__()
            self._source = _workers.connector_of(source)
            self._table = table
            self._boxes = None if boxes is None else _planner.normal_boxes(boxes)
            self._partitions = partitions
            self._batch_rows = batch_rows
            self._timeout = timeout
            self._arrow = _workers.with_session(
                self._source, lambda s: s.query(table, []).to_arrow().schema, again=True
            )
            self._projection_map = None
            if columns is not None:
                missing = [c for c in columns if c not in self._arrow.names]
                if missing:
                    raise ValueError(
                        f"table {table!r} has no column {missing[0]!r} (its columns: {self._arrow.names})"
                    )
                self._projection_map = {c: c for c in columns}

        def get_name(self) -> str:
            return f"KVEX({self._table})"

        def supports_projection_pushdown(self) -> bool:
            return True

        def supports_predicate_pushdown(self) -> bool:
            return True

        def estimate_inmemory_data_size(self) -> int | None:
            return None

        def get_read_tasks(
            self, parallelism: int, per_task_row_limit: int | None = None, data_context: Any = None
        ) -> list[Any]:
            ray_data = _ray("ray.data")
            pa = _import("pyarrow", "ray", needed_by="kvex.ray")
            schema = _workers.with_session(self._source, lambda s: s.schema(self._table), again=True)
            predicate = self.get_current_predicate()
            where = None if predicate is None else condition(predicate)
            planned = _planner.plan(schema, self._boxes, partitions=self._partitions, where=where)
            order = list(self._arrow.names)
            chosen = self._get_data_columns()
            keep = None if chosen is None else [c for c in order if c in chosen]
            residual = None if predicate is None or planned.exact else predicate
            read = keep
            if residual is not None and keep is not None:
                needed = set(keep) | _columns_of(residual)
                read = [c for c in order if c in needed]
            out_schema = self._arrow if keep is None else pa.schema([self._arrow.field(c) for c in keep])
            arrow_residual = None if residual is None else residual.to_pyarrow()
            tasks = []
            for piece in planned.pieces:
                args = (self._source, self._table, piece, read, keep if read != keep else None, arrow_residual,
                        self._batch_rows, self._timeout)
                metadata = ray_data.block.BlockMetadata(
                    num_rows=None, size_bytes=None, input_files=None, exec_stats=None
                )
                tasks.append(
                    datasource.ReadTask(
                        lambda args=args: _read_blocks(*args),
                        metadata,
                        schema=out_schema,
                        per_task_row_limit=per_task_row_limit,
                    )
                )
            return tasks

    class KvexDatasink(datasource.Datasink):  # type: ignore[misc, name-defined]
        """Inserts each task's blocks; the rows stored are summed."""

        def __init__(self, source: Source, table: str, timeout: float | None) -> None:
            self._source = _workers.connector_of(source)
            self._table = table
            self._timeout = timeout
            self.rows_stored: int | None = None

        def get_name(self) -> str:
            return f"KVEX({self._table})"

        def write(self, blocks: Iterable[Any], ctx: Any) -> int:
            accessor = _ray("ray.data.block").BlockAccessor
            stored = 0
            for block in blocks:
                arrow = accessor.for_block(block).to_arrow()
                if arrow.num_rows == 0:
                    continue
                try:
                    stored += _workers.with_session(
                        self._source, lambda s: s.insert(self._table, arrow, timeout=self._timeout), again=False
                    )
                except Exception as e:
                    note = getattr(e, "add_note", None)
                    if stored and note is not None:
                        note(f"this write task had stored {stored} rows into {self._table!r} before it failed")
                    raise
            return stored

        def on_write_complete(self, write_result: Any) -> None:
            self.rows_stored = sum(r for r in write_result.write_returns if r is not None)
            _log.info("stored %d rows into %r", self.rows_stored, self._table)

        def on_write_failed(self, error: Exception) -> None:
            _log.error("the write into %r failed (the rows of the tasks that had finished stay): %s",
                       self._table, error)

    for cls in (KvexDatasource, KvexDatasink):
        cls.__module__ = __name__
        cls.__qualname__ = cls.__name__
        globals()[cls.__name__] = cls
    _made.update(source=KvexDatasource, sink=KvexDatasink)
    return _made


def __getattr__(name: str) -> Any:
    # The classes exist once Ray is imported; a worker unpickling one asks
    # for it by name.
    if name in ("KvexDatasource", "KvexDatasink"):
        _classes()
        return globals()[name]
    raise AttributeError(name)


def read_table(
    source: Source,
    table: str,
    boxes: Sequence[Box] | None = None,
    *,
    partitions: int | Mapping[str, int | Sequence[float]] = 1,
    columns: Sequence[str] | None = None,
    batch_rows: int = 65536,
    timeout: float | None = None,
) -> Any:
    """The rows of ``table`` inside any of ``boxes`` (None: every row) as a
    ``ray.data.Dataset``, one read task a partition.

    ``partitions`` and ``columns`` are as :func:`kvex.dask.read_table` takes
    them (here only the columns kept are made from the rows);
    ``batch_rows`` bounds a block, ``timeout`` each partition's scan. The
    table's schema is read now (:class:`kvex.UnknownTable` if there is
    none); the blocks have the types of :meth:`kvex.Rows.to_arrow`."""
    if isinstance(columns, str):
        raise TypeError("columns must be a sequence of column names, not a str")
    ray_data = _ray("ray.data")
    made = _classes()["source"](source, table, boxes, partitions, columns, batch_rows, timeout)
    return ray_data.read_datasource(made)


def write_table(dataset: Any, source: Source, table: str, *, timeout: float | None = None) -> int:
    """Inserts every block of the Ray Dataset ``dataset`` into ``table``, as
    :meth:`kvex.Session.insert` takes Arrow data (columns matched by name);
    returns the rows the nodes stored, summed over the write tasks. A task
    that fails fails the write with the driver's error; the rows the other
    tasks stored stay."""
    sink = _classes()["sink"](source, table, timeout)
    write = getattr(dataset, "write_datasink", None)
    if write is None:
        raise TypeError(f"write_table takes a ray.data.Dataset, not {type(dataset).__name__}")
    write(sink)
    return int(sink.rows_stored or 0)
