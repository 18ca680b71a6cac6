"""KVEX tables as Dask collections: :func:`read_table`, :func:`read_arrow`
and :func:`write_table` (needs ``kvex-driver[dask]``; ``import kvex`` does
not import Dask).

    import kvex.dask

    frame = kvex.dask.read_table("zk:2181", "points", [[(0.0, 1000.0)]], partitions=8)
    kvex.dask.write_table(frame[frame.y > 0], "zk:2181", "positive")

Reads cut the query's boxes into sub-boxes along one indexed column, one
partition each. The cut points split the column's values into slabs that
share no value: with cut points c1 < c2 < ... the slabs are
``[-inf, c1]``, ``[next(c1), c2]``, ..., ``[next(ck), inf]``, where
``next(c)`` is the double after ``c`` (``math.nextafter``). The nodes compare
every bound as a double, integers widened, so a value on a cut point belongs
to the slab below it, and every row of the query is read by exactly one
partition; a partition queries its slab clipped to every box at once, so
boxes that overlap still give each row once.

Only a column of numbers or times ("i64", "f32", "epoch", "ts", "tp", ...)
can be cut along: a range or change row meets an interval, and could meet
two slabs. A row whose value in the cut column is NaN lies in
no slab (as in no box with bounds); read without cutting to see it.

Where a connect string is taken, a :class:`kvex.Connector` may be given
instead: its settings and the *names* of the environment variable or file
that hold the ZooKeeper credentials travel in the graph, and each worker
reads the credentials when it connects, so a secured ensemble is reached
without the password leaving the processes that are given it.

Each partition runs on a worker as one query (or one insert) through a
session that the worker process opens on first use, keeps for the next
partitions of the same connector (a connect string stands for the
connector of that string), and closes when it exits. A cached
session found closed or ended is replaced by a new one; a query that fails
because its session ended (:class:`kvex.SessionClosed`,
:class:`kvex.CoordinatorError`) is asked once more on a new session. An
insert is never sent twice: it may have taken effect in part.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from typing import Any, Literal, TypeVar

from . import _workers
from ._planner import split as _split
from ._rows import _import
from ._session import Box, Session
from ._workers import Source

__all__ = ["close_sessions", "read_arrow", "read_table", "write_table"]

T = TypeVar("T")

# ---- Sessions, one per connector and process (shared with kvex.spark, kvex.ray) ----

_sessions = _workers._sessions


def _session(source: Source, *, replacing: Session | None = None) -> Session:
    return _workers.session(source, replacing=replacing)


def _with_session(source: Source, call: Callable[[Session], T], *, again: bool) -> T:
    return _workers.with_session(source, call, again=again)


def close_sessions() -> None:
    """Closes the sessions this process opened for partitions (done at exit;
    the next partition opens a new one). ``client.run(close_sessions)`` does
    it on every worker."""
    _workers.close_sessions()


# ---- Reading and writing --------------------------------------------------------


def _dask(module: str) -> Any:
    return _import(module, "dask", needed_by="kvex.dask")


def _query(source: Source, table: str, boxes: list[list[tuple[float, float]]], timeout: float | None) -> Any:
    return _with_session(source, lambda s: s.query(table, boxes, timeout=timeout), again=True)


def _read_frame(
    boxes: list[list[tuple[float, float]]],
    source: Source,
    table: str,
    keep: list[str] | None,
    dtype_backend: Literal["numpy", "pyarrow"],
    timeout: float | None,
) -> Any:
    frame = _query(source, table, boxes, timeout).to_pandas(dtype_backend=dtype_backend)
    return frame if keep is None else frame[keep]


def _read_arrow(
    boxes: list[list[tuple[float, float]]],
    source: Source,
    table: str,
    keep: list[str] | None,
    timeout: float | None,
) -> Any:
    result = _query(source, table, boxes, timeout).to_arrow()
    return result if keep is None else result.select(keep)


def _plan(
    source: Source,
    table: str,
    boxes: Sequence[Box] | None,
    partitions: int | Mapping[str, int | Sequence[float]],
    columns: Sequence[str] | None,
) -> tuple[list[list[list[tuple[float, float]]]], Any, list[str] | None]:
    """The partitions' boxes, an empty result of the table (a query of no box
    reads no row) and the columns asked for."""
    if isinstance(columns, str):
        raise TypeError("columns must be a sequence of column names, not a str")
    schema = _with_session(source, lambda s: s.schema(table), again=True)
    pieces = _split(schema, boxes, partitions)
    empty = _with_session(source, lambda s: s.query(table, []), again=True)
    chosen = None if columns is None else list(columns)
    if chosen is not None:
        names = [c[0] for c in schema.row_type.columns]
        unknown = [c for c in chosen if c not in names]
        if unknown:
            raise ValueError(f"table {table!r} has no column {unknown[0]!r} (its columns: {names})")
    return pieces, empty, chosen


def read_table(
    source: Source,
    table: str,
    boxes: Sequence[Box] | None = None,
    *,
    partitions: int | Mapping[str, int | Sequence[float]] = 1,
    columns: Sequence[str] | None = None,
    dtype_backend: Literal["numpy", "pyarrow"] = "numpy",
    timeout: float | None = None,
) -> Any:
    """The rows of ``table`` inside any of ``boxes`` (None: every row) as a
    ``dask.dataframe.DataFrame``, one partition a sub-box.

    Args:
        source: ZooKeeper's connect string, as :func:`kvex.connect` takes it,
            or a :class:`kvex.Connector` (credentials named, read by each worker).
        boxes: as :meth:`kvex.Session.query` takes them, or None for the whole table.
        partitions: how to cut the read: ``n`` cuts the boxes into ``n``
            slabs of equal width along the first indexed column of numbers
            or times that every box bounds (not ``RANGE_ALL``); ``{"x": n}``
            does so along "x"; ``{"x": [c1, c2, ...]}`` cuts at those values
            of "x", which works for unbounded boxes too. Slabs that meet no
            box are left out, so there may be fewer partitions.
        columns: the columns to keep (all are read; the nodes send whole rows).
        dtype_backend: as :meth:`kvex.Rows.to_pandas` takes it.
        timeout: each partition's query time limit, in seconds.

    The frame's columns and dtypes come from the table's schema; the
    partitions' indexes run from 0 in each, and the divisions are unknown.
    The graph is built on this process's session (the table's schema);
    errors of a partition are raised by ``compute()`` as the driver raised them.
    """
    dask = _dask("dask")
    dd = _dask("dask.dataframe")
    pieces, empty, chosen = _plan(source, table, boxes, partitions, columns)
    meta = empty.to_pandas(dtype_backend=dtype_backend)
    if chosen is not None:
        meta = meta[chosen]
    # The only object columns are ranges and changes, as tuples: Dask's
    # conversion of object columns to strings would spoil them.
    with dask.config.set({"dataframe.convert-string": False}):
        return dd.from_map(
            _read_frame,
            pieces,
            args=(source, table, chosen, dtype_backend, timeout),
            meta=meta,
            label=f"read-kvex-{table}",
            enforce_metadata=False,
        )


def read_arrow(
    source: Source,
    table: str,
    boxes: Sequence[Box] | None = None,
    *,
    partitions: int | Mapping[str, int | Sequence[float]] = 1,
    columns: Sequence[str] | None = None,
    timeout: float | None = None,
) -> list[Any]:
    """The read of :func:`read_table` as a list of ``dask.delayed`` objects,
    one a partition, each computing a ``pyarrow.Table`` (the Arrow types of
    :class:`kvex.Rows`). ``dask.compute(*parts)`` gives the tables,
    ``client.compute(parts)`` futures, ``dask.dataframe.from_delayed`` a frame."""
    delayed = _dask("dask").delayed
    pieces, _, chosen = _plan(source, table, boxes, partitions, columns)
    read = delayed(_read_arrow, pure=False)
    return [read(piece, source, table, chosen, timeout) for piece in pieces]


def _insert(frame: Any, source: Source, table: str, timeout: float | None) -> int:
    if len(frame) == 0:
        return 0
    return _with_session(source, lambda s: s.insert(table, frame, timeout=timeout), again=False)


def write_table(
    ddf: Any, source: Source, table: str, *, timeout: float | None = None, compute: bool = True
) -> Any:
    """Inserts every partition of the Dask DataFrame ``ddf`` into ``table``,
    each on its worker as :meth:`kvex.Session.insert` takes a pandas frame
    (columns matched by name, the index left out). Returns the number of
    rows the nodes stored, the sum over the partitions; with
    ``compute=False`` a ``dask.delayed`` object of it. A partition that
    fails fails the computation with the driver's error; the partitions
    inserted before it stay."""
    dask = _dask("dask")
    to_delayed = getattr(ddf, "to_delayed", None)
    if to_delayed is None:
        raise TypeError(f"write_table takes a dask DataFrame, not {type(ddf).__name__}")
    _workers.connector_of(source)  # a source of the wrong kind fails here, not on a worker
    insert = dask.delayed(_insert, pure=False)
    counts = [insert(part, source, table, timeout) for part in to_delayed()]
    total = dask.delayed(sum, pure=True)(counts)
    return total.compute() if compute else total
