"""Query results: :class:`Rows`, and their conversions to Python values,
NumPy, pandas, Arrow and polars."""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any, Literal

import _kvex_driver_py

from . import _info

_native: Any = _kvex_driver_py


class Rows:
    """The rows a query returned, held as the nodes sent them.

    Iterating gives one tuple a row. The conversions build what they return
    from the rows at once: :meth:`to_numpy` (a structured array),
    :meth:`to_pandas`, :meth:`to_arrow` (a ``pyarrow.Table``),
    :meth:`to_polars`, or :meth:`iter_batches` for a large result piece by
    piece. The object is also an Arrow stream (``__arrow_c_stream__``), so
    ``pyarrow.table(rows)``, ``polars.DataFrame(rows)`` and DuckDB take it
    directly.

    Arrow types: integers and floats as themselves; "epoch" as
    ``timestamp[s, tz=UTC]``; "ts" and "tp" as ``float64`` seconds (a
    timestamp type would round them); ranges and changes as
    ``fixed_size_list<item>[2]``; text as ``large_string``, other
    variable-length values as ``large_binary``. Whatever a conversion gives
    can be inserted back with :meth:`kvex.Session.insert` unchanged.
    """

    __slots__ = ("_rows",)

    def __init__(self, rows: _kvex_driver_py.Rows) -> None:
        self._rows = rows

    def __len__(self) -> int:
        return len(self._rows)

    def __iter__(self) -> Iterator[tuple[Any, ...]]:
        return iter(self._rows)

    def __repr__(self) -> str:
        return repr(self._rows)

    @property
    def info(self) -> _info.ResultInfo:
        """Where the rows came from: ``info.nodes`` holds one
        :class:`kvex.NodeInfo` per node asked (its index and address, the
        rows and bytes it sent, the query identifier and execution time its
        answer gave, and the seconds to its first and last byte). Every
        node's rows were checked against the count its answer announced
        before the result was made. Empty for rows not made by a query."""
        return _info.of_rows(self._rows)

    @property
    def row_type(self) -> _kvex_driver_py.RowType:
        """The rows' type: column names, types and the row layout."""
        return self._rows.row_type

    def to_list(self) -> list[tuple[Any, ...]]:
        """The rows as a list of tuples of Python values."""
        return self._rows.to_list()  # type: ignore[no-any-return]

    def to_bytes(self) -> bytes:
        """The rows packed back to back (each row's values without padding),
        for results of non-nullable fixed-size columns."""
        return self._rows.to_bytes()

    def to_numpy(self, *, packed: bool = False) -> Any:
        """The rows as a NumPy structured array (needs numpy).

        For non-nullable fixed-size columns the array is read-only and its
        type is the rows' own layout: each field at its column's offset in
        the row and the row's size as ``itemsize``, padding at the end of a
        row included (the padding is no field). Where the result is one run
        of memory (see "Large results" in the README) the array is a view of
        it, not a copy; otherwise the rows are copied into an array of the
        same type, so a table's rows always come out in one type.

        ``packed=True`` gives each row's values back to back instead, with
        no padding (the type of ``_kvex_driver_py``'s ``Rows.to_numpy()``,
        and the bytes of :meth:`to_bytes`); that copies rows that carry
        padding. Rows with nullable or variable-length columns come out in
        that packed form either way, their values read one by one."""
        if packed:
            return self._rows.to_numpy()
        return _native._rows_to_numpy(self._rows)

    def to_pandas(self, *, dtype_backend: Literal["numpy", "pyarrow"] = "numpy") -> Any:
        """The rows as a pandas DataFrame (needs pandas).

        ``dtype_backend="numpy"`` gives NumPy dtypes (pairs as object
        columns of tuples), ``"pyarrow"`` gives ``pandas.ArrowDtype`` columns
        of the Arrow types above (needs pyarrow)."""
        if dtype_backend == "numpy":
            return self._rows.to_pandas()
        if dtype_backend == "pyarrow":
            import pandas as pd

            return self.to_arrow().to_pandas(types_mapper=pd.ArrowDtype)
        raise ValueError(f"dtype_backend must be 'numpy' or 'pyarrow', not {dtype_backend!r}")

    def to_arrow(self) -> Any:
        """The rows as a ``pyarrow.Table`` of one chunk (needs pyarrow)."""
        pa = _import("pyarrow", "arrow")
        return pa.table(self)

    def to_polars(self) -> Any:
        """The rows as a ``polars.DataFrame`` (needs polars)."""
        pl = _import("polars", "polars")
        return pl.DataFrame(self)

    def iter_batches(self, max_rows: int = 65536) -> Iterator[Any]:
        """The rows as ``pyarrow.RecordBatch`` objects of at most ``max_rows``
        rows each, each made when it is asked for (needs pyarrow)."""
        if isinstance(max_rows, bool) or not isinstance(max_rows, int):
            raise TypeError(f"max_rows must be an int, not {type(max_rows).__name__}")
        if max_rows < 1:
            raise ValueError(f"max_rows must be at least 1, not {max_rows}")
        pa = _import("pyarrow", "arrow")
        return iter(pa.RecordBatchReader.from_stream(_Stream(self._rows, max_rows)))

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        """The rows as an Arrow C stream capsule of one batch. A requested
        schema is not followed: the rows keep their own types."""
        return _native._arrow_stream(self._rows, max(1, len(self._rows)))

    def __arrow_c_schema__(self) -> object:
        """The rows' Arrow type as a schema capsule."""
        return _native._arrow_schema(self._rows.row_type)


class _Stream:
    """The rows as an Arrow stream of batches of a given size."""

    __slots__ = ("_rows", "_max_rows")

    def __init__(self, rows: Any, max_rows: int) -> None:
        self._rows = rows
        self._max_rows = max_rows

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        return _native._arrow_stream(self._rows, self._max_rows)


def _import(module: str, extra: str, *, needed_by: str = "this conversion") -> Any:
    """An optional dependency, imported when first used (``import kvex``
    stays light); missing, it is named with the extra that installs it."""
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError as e:
        package = module.split(".")[0]
        raise ModuleNotFoundError(
            f"{needed_by} needs the optional {package!r} package; install it, or kvex-driver[{extra}]"
        ) from e
