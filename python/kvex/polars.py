"""KVEX tables as lazy polars sources: :func:`scan_table` and :func:`boxes`
(needs ``kvex-driver[polars]``; ``import kvex`` does not import polars).

    import polars as pl
    import kvex.polars

    frame = kvex.polars.scan_table(session, "points")
    near = frame.filter(pl.col("x").is_between(0, 10) & (pl.col("y") > 0.5)).collect()

When polars collects the frame, the filter on the table's dimensions goes
to the nodes as boxes, and only the rows inside them come back. Comparisons
of a dimension with a literal (``<``, ``<=``, ``>``, ``>=``, ``==``,
``!=``), ``is_between``, ``is_in``, ``&`` and ``|`` become boxes; a strict
bound is the next double (``math.nextafter``) on float columns and the next
whole number on integer and "epoch" columns. Everything else (a column that
is no dimension, arithmetic, a cast, ``~``) leaves its part of the filter
open, and polars applies the whole filter to the rows that come back: a
filter may be sent wider than asked, never narrower. The projected columns,
a row limit and polars' batch size are honoured; a limit stops the read once
it is met. :func:`boxes` shows the boxes a filter becomes.
"""

from __future__ import annotations

import weakref
from collections.abc import Iterator
from typing import Any

from . import _planner
from ._rows import _import
from ._session import Session, connect

__all__ = ["boxes", "scan_table"]

# Rows a batch holds when polars gives no batch size.
BATCH_ROWS = 65536


def _polars() -> Any:
    return _import("polars", "polars", needed_by="kvex.polars")


def boxes(schema: Any, predicate: Any) -> list[list[tuple[float, float]]]:
    """The boxes a read of a table of ``schema`` (a :class:`kvex.Schema`)
    filtered by the polars expression ``predicate`` sends: one
    ``(lower, upper)`` interval per dimension, as
    :meth:`kvex.Session.query` takes them (``[[]]``: the whole table, ``[]``:
    no row). They hold every row the predicate keeps; where the predicate
    says more than boxes can, they hold more, and polars applies the
    predicate to the rows read."""
    _polars()
    return _planner.plan(schema, predicate=predicate).pieces[0]


class _Owned:
    """A session opened for one frame, closed when the frame is gone (or at exit)."""

    def __init__(self, session: Session) -> None:
        self.session = session
        weakref.finalize(self, session.close)


def _read_batches(
    session: Session, table: str, boxes: list[list[tuple[float, float]]], columns: list[str] | None, batch_rows: int
) -> Iterator[Any]:
    """The rows of ``table`` in ``boxes`` as pyarrow RecordBatches of at most
    ``batch_rows`` rows, with ``columns`` only (None: all), read as the
    caller takes them. Closing the iterator ends the read."""
    scan = getattr(session, "scan", None)
    if scan is not None:
        yield from scan(table, boxes, columns=columns, batch_rows=batch_rows)
        return
    result = session.query(table, boxes).to_arrow()
    if columns is not None:
        result = result.select(columns)
    yield from result.to_batches(max_chunksize=batch_rows)


def _polars_schema(schema: Any) -> Any:
    """The polars schema of the table's rows, as :meth:`kvex.Rows.to_polars` gives it."""
    pl = _polars()
    pa = _import("pyarrow", "arrow", needed_by="kvex.polars")
    from ._rows import _native

    class _Type:
        def __arrow_c_schema__(self) -> object:
            return _native._arrow_schema(schema.row_type)

    return pl.from_arrow(pa.schema(_Type()).empty_table()).schema


def scan_table(source: Session | str, table: str, **settings: Any) -> Any:
    """The rows of ``table`` as a ``polars.LazyFrame`` read when polars
    collects it, its filter on the table's dimensions sent as boxes.

    Args:
        source: a :class:`kvex.Session`, or a connect string: then a session
            is opened with ``settings`` as :func:`kvex.connect` takes them,
            kept by the frame and closed when the frame is gone.
        table: the table's name; its schema is read now
            (:class:`kvex.UnknownTable` if there is none).

    The frame's columns and types are those of :meth:`kvex.Rows.to_polars`.
    Each collect reads the table anew."""
    pl = _polars()
    if isinstance(source, str):
        owner: Any = _Owned(connect(source, **settings))
        session = owner.session
    elif isinstance(source, Session):
        if settings:
            raise TypeError(f"settings ({', '.join(settings)}) are for a connect string, not for a session")
        owner, session = None, source
    else:
        raise TypeError(f"source must be a kvex.Session or a connect string, not {type(source).__name__}")
    schema = session.schema(table)
    frame_schema = _polars_schema(schema)
    order = list(frame_schema)

    def read(
        with_columns: list[str] | None, predicate: Any, n_rows: int | None, batch_size: int | None
    ) -> Iterator[Any]:
        _ = owner  # the session lives as long as the frame
        apply = predicate
        if predicate is not None and n_rows is None:
            planned = _planner.plan(schema, predicate=predicate)
            sent = planned.pieces[0]
            if planned.exact:
                apply = None
        else:
            # A limit with a predicate asks for the first rows of the table
            # before the filter: the read is not narrowed.
            sent = [[]]
        columns = None
        if with_columns is not None:
            needed = set(with_columns)
            if apply is not None:
                needed |= set(apply.meta.root_names())
            columns = [c for c in order if c in needed]
        left = n_rows
        if left is not None and left <= 0:
            return
        batch_rows = batch_size if batch_size and batch_size > 0 else BATCH_ROWS
        if left is not None:
            batch_rows = min(batch_rows, left)
        batches = _read_batches(session, table, sent, columns, batch_rows)
        try:
            for batch in batches:
                frame = pl.from_arrow(batch)
                if left is not None:
                    frame = frame.head(left)
                    left -= frame.height
                if apply is not None:
                    frame = frame.filter(apply)
                if with_columns is not None:
                    frame = frame.select(with_columns)
                yield frame
                if left == 0:
                    return
        finally:
            close = getattr(batches, "close", None)
            if close is not None:
                close()

    from polars.io.plugins import register_io_source

    return register_io_source(read, schema=frame_schema, explain_name="KVEX", explain_detail=f"table {table}")
