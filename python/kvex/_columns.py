"""Data to insert, as columns the core packs into a table's row layout: a
NumPy structured array, a pandas DataFrame, Arrow data (anything with the
Arrow PyCapsule interface: pyarrow tables and batches, polars frames,
DuckDB results) or a sequence of tuples in column order. Columns are matched to the table's by name (tuples by position); the
core converts values where none can change and refuses the rest, naming the
column and the first bad row."""

from __future__ import annotations

import json
from typing import Any

from . import _errors

_PAIR_ENDINGS = ("range", "change")


def _q(name: str) -> str:
    """A column name as the core's messages quote it: escaped, and cut
    after 200 characters."""
    shown = json.dumps(name[:200], ensure_ascii=False)
    return shown if len(name) <= 200 else f"{shown}... ({len(name)} characters)"


def _is_pair(type_text: str) -> bool:
    return type_text.endswith(_PAIR_ENDINGS)


def is_columns(data: Any) -> bool:
    """Whether `data` is given as columns rather than as packed bytes."""
    if isinstance(data, (bytes, bytearray, memoryview)):
        return False
    module = type(data).__module__.split(".")[0]
    if module in ("numpy", "pandas") or _is_arrow(data):
        return True
    return isinstance(data, (list, tuple))


def _is_arrow(data: Any) -> bool:
    return hasattr(data, "__arrow_c_stream__") or hasattr(data, "__arrow_c_array__")


def _element(np: Any, values: Any, column: str) -> tuple[Any, str]:
    """The array in a kind the core reads (native byte order, bool or
    integers or floats of 4 or 8 bytes), and that kind's letter."""
    dt = values.dtype if values.dtype.subdtype is None else values.dtype.subdtype[0]
    if dt.kind == "f" and dt.itemsize == 2:
        values, dt = values.astype(np.float32), np.dtype(np.float32)
    if dt.kind not in "biuf":
        raise _errors.DataError(f"column {_q(column)}: data of type {dt} cannot be inserted")
    if not dt.isnative:
        values = values.astype(dt.newbyteorder("="))
    return values, dt.kind


def _structured(
    native: Any, schema: Any, np: Any, arr: Any, columns: list[tuple[str, str, bool]]
) -> tuple[list[tuple[Any, ...]], int]:
    if arr.ndim != 1:
        raise _errors.DataError(f"a structured array of {arr.ndim} dimensions cannot be inserted (one row per element)")
    fields = arr.dtype.fields
    given = list(arr.dtype.names)
    at = native._match_columns(schema, given)
    raw = _record_bytes(np, arr)
    if raw is None:
        arr = np.ascontiguousarray(arr)
        raw = arr.view(np.uint8) if arr.size else np.zeros(0, np.uint8)
    stride = arr.strides[0] if len(arr) > 1 else arr.dtype.itemsize
    sources = []
    for i, (name, type_text, _) in enumerate(columns):
        field = given[at[i]]
        ft, offset = fields[field][:2]
        base = ft if ft.subdtype is None else ft.subdtype[0]
        shape = () if ft.subdtype is None else ft.subdtype[1]
        if base.kind not in "biuf" or (base.kind == "f" and base.itemsize == 2) or not base.isnative:
            # Converted first: its own array, read as a plain column.
            sources.append(_plain(np, i, name, type_text, arr[field]))
            continue
        second = base.itemsize if shape == (2,) else 0
        if shape not in ((), (2,)):
            raise _errors.DataError(f"column {_q(name)}: fields of shape {shape} cannot be inserted")
        sources.append((i, base.kind, base.itemsize, raw, offset, stride, second, None, 0, 1))
    return sources, len(arr)


def _record_bytes(np: Any, arr: Any) -> Any:
    """The bytes from the first record of a one-dimensional array to the end
    of its last, where they lie, when its records go upwards in memory (the
    core reads each record at its stride, so a view of every other record is
    packed without being copied first); None for an array that goes the
    other way, which is copied."""
    if arr.flags.c_contiguous:
        return arr.view(np.uint8) if arr.size else np.zeros(0, np.uint8)
    stride = arr.strides[0]
    if stride <= 0:
        return None
    first = arr[:1].view(np.uint8)  # one record: contiguous however it was cut
    span = (len(arr) - 1) * stride + arr.dtype.itemsize
    return np.lib.stride_tricks.as_strided(first, shape=(span,), strides=(1,), writeable=False)


def _plain(np: Any, i: int, name: str, type_text: str, values: Any, valid: Any = None) -> tuple[Any, ...]:
    values, kind = _element(np, values, name)
    values = np.ascontiguousarray(values)
    base = values.dtype if values.dtype.subdtype is None else values.dtype.subdtype[0]
    if values.ndim == 2 and values.shape[1] == 2:
        second = values.strides[1]
    elif values.ndim == 1:
        second = 0
    else:
        raise _errors.DataError(f"column {_q(name)}: values of shape {values.shape[1:]} cannot be inserted")
    raw = values.reshape(-1).view(np.uint8) if values.size else np.zeros(0, np.uint8)
    stride = values.strides[0] if len(values) else base.itemsize
    if valid is None:
        return (i, kind, base.itemsize, raw, 0, stride, second, None, 0, 1)
    flags = np.ascontiguousarray(valid, dtype=np.uint8)
    return (i, kind, base.itemsize, raw, 0, stride, second, flags, 0, 1)


def _frame(
    native: Any, schema: Any, np: Any, df: Any, columns: list[tuple[str, str, bool]]
) -> tuple[list[tuple[Any, ...]], int]:
    # Matched by the core, as Arrow data is: by name, each name once.
    at = native._match_columns(schema, [str(c) for c in df.columns])
    sources: list[tuple[Any, ...]] = []
    for i, (name, type_text, _) in enumerate(columns):
        col = df.iloc[:, at[i]]
        if isinstance(col.dtype, np.dtype) and col.dtype != object and not _is_pair(type_text):
            # NumPy's own types hold no nulls: NaN is a float value.
            sources.append(_plain(np, i, name, type_text, col.to_numpy()))
        elif hasattr(col.dtype, "numpy_dtype") and not _is_pair(type_text):
            # A nullable extension type: the values where they are, 0 elsewhere.
            na = col.isna().to_numpy()
            values = col.to_numpy(dtype=col.dtype.numpy_dtype, na_value=0)
            sources.append(_plain(np, i, name, type_text, values, ~na if na.any() else None))
        else:
            # Python objects (or another extension type), each value checked by
            # the core on its own; pandas' missing values are nulls.
            sources.append((i, "o", _nulls_as_none(col.astype(object).tolist()), -1))
    return sources, len(df)


def _nulls_as_none(values: list[Any]) -> list[Any]:
    """pandas' markers of a missing value (None, pd.NA, pd.NaT) as None; a
    float NaN is a value and stays."""
    import pandas as pd

    return [None if v is None or v is pd.NA or v is pd.NaT else v for v in values]


def _rows(np: Any, rows: Any, columns: list[tuple[str, str, bool]]) -> tuple[list[tuple[Any, ...]], int]:
    n = len(rows)
    width = len(columns)
    for r, row in enumerate(rows):
        if isinstance(row, (str, bytes)) or not hasattr(row, "__len__"):
            raise _errors.DataError(f"row {r} is a {type(row).__name__}, not a tuple of {width} values")
        if len(row) != width:
            raise _errors.DataError(f"row {r} has {len(row)} values; the table has {width} columns")
    # The core reads every value where it lies, each checked on its own.
    return [(i, "o", rows, i) for i in range(width)], n


def pack(native: Any, schema: Any, data: Any) -> Any:
    """The rows of `data`, packed for an insert into the table of `schema`."""
    import numpy as np

    columns = list(schema.row_type.columns)
    if type(data).__module__.split(".")[0] == "pandas":
        if type(data).__name__ != "DataFrame":
            raise _errors.DataError(f"a pandas {type(data).__name__} cannot be inserted; give a DataFrame")
        if any(type(t).__name__ == "ArrowDtype" for t in data.dtypes):
            # Columns of Arrow types go over as the Arrow table they are.
            import pyarrow as pa

            return native._pack_arrow(schema, pa.Table.from_pandas(data, preserve_index=False))
        sources, n = _frame(native, schema, np, data, columns)
    elif isinstance(data, np.ndarray):
        if data.dtype.names is None:
            raise _errors.DataError("a NumPy array without named fields cannot be inserted; give a structured array")
        sources, n = _structured(native, schema, np, data, columns)
    elif _is_arrow(data):
        return native._pack_arrow(schema, data)
    else:
        if not isinstance(data, (list, tuple)):
            data = list(data)
        sources, n = _rows(np, data, columns)
    return native._pack_columns(schema, sources, n)


def check_packed(native: Any, schema: Any, data: Any) -> None:
    """Rows given packed, held to the rules packed columns are held to."""
    native._check_packed(schema, data)
