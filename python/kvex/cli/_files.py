"""Files in and out of the command line: the formats by their extension,
written under a temporary name beside the target and renamed only when the
whole result is in (:class:`Target`), and read in batches of a fixed number
of rows (:func:`batches`), so batch k of a file is always the same rows."""

from __future__ import annotations

from .._rows import _import

import datetime
import json
import math
import os
from collections.abc import Iterator
from typing import Any

from .._scan import _BatchFile, _PartialFile
from ._parse import UsageError

WRITE_FORMATS = {".parquet": "parquet", ".pq": "parquet", ".csv": "csv", ".arrow": "arrow", ".feather": "arrow",
                 ".ipc": "arrow", ".ndjson": "ndjson", ".jsonl": "ndjson"}
READ_FORMATS = {".parquet": "parquet", ".pq": "parquet", ".csv": "csv", ".arrow": "arrow", ".feather": "arrow",
                ".ipc": "arrow"}


def format_of(path: str, formats: dict[str, str], option: str) -> str:
    ext = os.path.splitext(path)[1].lower()
    if ext not in formats:
        known = ", ".join(sorted(set(formats)))
        raise UsageError(f'{option}: "{path}": the format is named by the extension, one of {known}')
    return formats[ext]


def _is_pair(field: Any) -> bool:
    pa = _import("pyarrow", "cli", needed_by="kvex")

    return bool(pa.types.is_fixed_size_list(field.type))


class FileProblem(Exception):
    """A file that cannot be read or written, named with the reason."""


def _json_value(v: Any) -> Any:
    if isinstance(v, float) and not math.isfinite(v):
        # JSON has no NaN or infinities; written as the words that
        # float() reads back.
        return "nan" if math.isnan(v) else ("inf" if v > 0 else "-inf")
    if isinstance(v, datetime.datetime):
        return v.isoformat().replace("+00:00", "Z")
    if isinstance(v, list):
        return [_json_value(x) for x in v]
    return v


def json_rows(batch: Any) -> Iterator[dict[str, Any]]:
    for row in batch.to_pylist():
        yield {k: _json_value(v) for k, v in row.items()}


class _NdjsonWriter:
    def __init__(self, path: str) -> None:
        self._f = open(path, "w", encoding="utf-8")

    def write_batch(self, batch: Any) -> None:
        for row in json_rows(batch):
            self._f.write(json.dumps(row, ensure_ascii=False, allow_nan=False))
            self._f.write("\n")

    def close(self) -> None:
        self._f.close()


class Target(_BatchFile):
    """An output file of one format, written beside ``path`` under a
    temporary name; :meth:`commit` renames it to ``path``, :meth:`abort`
    leaves nothing (and a file already at ``path`` as it was)."""

    def __init__(self, path: str, schema: Any) -> None:
        pa = _import("pyarrow", "cli", needed_by="kvex")

        kind = format_of(path, WRITE_FORMATS, "-o")
        if kind == "csv":
            pairs = [f.name for f in schema if _is_pair(f)]
            if pairs:
                raise UsageError(
                    f'-o: "{path}": column "{pairs[0]}" holds (lower, upper) pairs, which CSV cannot hold; '
                    "write .parquet, .arrow or .ndjson, or leave it out with --columns"
                )
        try:
            self._file = _PartialFile(path, "-o")
        except OSError as e:
            raise FileProblem(f"{path}: cannot be written: {e.strerror or e}") from None
        temporary = self._file.temporary
        try:
            if kind == "parquet":
                pq = _import("pyarrow.parquet", "cli", needed_by="kvex")

                self._writer: Any = pq.ParquetWriter(temporary, schema)
            elif kind == "csv":
                pcsv = _import("pyarrow.csv", "cli", needed_by="kvex")

                self._writer = pcsv.CSVWriter(temporary, schema)
            elif kind == "arrow":
                self._writer = pa.ipc.new_file(temporary, schema)
            else:
                self._writer = _NdjsonWriter(temporary)
        except BaseException:
            self._file.abort()
            raise

    @property
    def temporary(self) -> str:
        return self._file.temporary


# ---- Reading ---------------------------------------------------------------------


def _arrow_types(schema: Any) -> Any:
    """The pyarrow schema of the table's rows, as a query gives them."""
    pa = _import("pyarrow", "cli", needed_by="kvex")

    from .._rows import _native

    class _Type:
        def __arrow_c_schema__(self) -> object:
            return _native._arrow_schema(schema.row_type)

    return pa.schema(_Type())


def _raw_batches(path: str, kind: str, table_schema: Any, batch_rows: int) -> Iterator[Any]:
    pa = _import("pyarrow", "cli", needed_by="kvex")

    if kind == "parquet":
        pq = _import("pyarrow.parquet", "cli", needed_by="kvex")

        yield from pq.ParquetFile(path).iter_batches(batch_size=batch_rows)
    elif kind == "arrow":
        try:
            reader: Any = pa.ipc.open_file(path)
            for i in range(reader.num_record_batches):
                yield reader.get_batch(i)
        except pa.ArrowInvalid:
            with pa.ipc.open_stream(path) as stream:
                yield from stream
    else:
        pcsv = _import("pyarrow.csv", "cli", needed_by="kvex")

        types = {f.name: f.type for f in _arrow_types(table_schema) if not _is_pair(f)}
        # One thread: then a conversion error names its row ("Row #3": the
        # file's third line, the header being the first). Tables hold no
        # nulls, so no text means null: "nan" is the float NaN, and an empty
        # cell is refused where a number is due.
        convert = pcsv.ConvertOptions(column_types=types, null_values=[], strings_can_be_null=False)
        reader = pcsv.open_csv(path, convert_options=convert,
                               read_options=pcsv.ReadOptions(use_threads=False))
        yield from reader


def batches(path: str, table_schema: Any, batch_rows: int, skip: int = 0) -> Iterator[tuple[int, Any]]:
    """The rows of the file at ``path`` as (first row, RecordBatch) pairs
    of exactly ``batch_rows`` rows (the last may hold fewer), the first
    ``skip`` batches left out; errors as :class:`FileProblem` naming the file."""
    pa = _import("pyarrow", "cli", needed_by="kvex")

    kind = format_of(path, READ_FORMATS, "load")
    pending: list[Any] = []
    held = 0
    start = 0
    index = 0
    try:
        for raw in _raw_batches(path, kind, table_schema, batch_rows):
            while raw.num_rows:
                take = min(batch_rows - held, raw.num_rows)
                pending.append(raw.slice(0, take))
                raw = raw.slice(take)
                held += take
                if held == batch_rows:
                    if index >= skip:
                        yield start, _joined(pa, pending)
                    start += held
                    index += 1
                    pending, held = [], 0
        if held:
            if index >= skip:
                yield start, _joined(pa, pending)
    except OSError as e:
        raise FileProblem(f"{path}: {e.strerror or e}") from None
    except (pa.ArrowException, ValueError) as e:
        if isinstance(e, FileProblem):
            raise
        raise FileProblem(f"{path}: {_arrow_text(e)}") from None


def _joined(pa: Any, parts: list[Any]) -> Any:
    if len(parts) == 1:
        return parts[0]
    return pa.Table.from_batches(parts).combine_chunks().to_batches()[0]


def _arrow_text(e: BaseException) -> str:
    # pyarrow's texts end with a newline and sometimes a "Detail:" line.
    return " ".join(str(e).split())
