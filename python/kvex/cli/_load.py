"""kvex load: files into a table, batch by batch, with a checkpoint that lets
a stopped load go on without storing a row twice.

Batches are fixed: batch k of a file is its rows k*B to (k+1)*B-1 for
--batch-rows B, so a later run cuts the files the same way. Every value of
every file is checked against the table (the insert path's own conversion,
nothing sent) before the first batch goes out, so a bad file stores nothing.

The checkpoint is a small JSON file, replaced atomically (written beside,
flushed to disk, renamed) at each step:

- before a batch is sent, it names that batch "in doubt";
- once every node has answered for it, the batch counts as stored and the
  doubt is cleared.

A failure while a batch is out (a node that hangs up, a lost answer, the
time limit, Ctrl-C, a kill) leaves that one batch in doubt: the nodes may
have stored all, some or none of its rows. The next run with --resume reads
back from the table the rows inside that batch's bounding box, subtracts the
copies of each row that earlier batches of this load stored, and sends only
the rows the table does not hold yet. That count is right as long as no one
else writes rows equal to the batch's rows into that box meanwhile; when
the counts cannot have come from this load (more copies than it sent), the
run stops and says so, and --in-doubt=send or --in-doubt=skip decides.
"""

from __future__ import annotations

from .._rows import _import

import collections
import json
import math
import os
import re
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any

from .. import _columns, _errors
from .._rows import _native
from .._scan import Progress
from . import _files
from ._parse import Failed

VERSION = 1

# Failures of an insert that sent nothing: the batch is known not stored.
# (A table gone, a session ended or a node's refusal may come after some
# nodes have stored their rows: those leave the batch in doubt.)
NOT_SENT = (_errors.DataError, _errors.ProgrammingError, _errors.SchemaError)


class LoadProblem(Failed):
    """A load that cannot go on, with the reason; nothing more is sent."""


def file_identity(path: str) -> dict[str, Any]:
    try:
        st = os.stat(path)
    except OSError as e:
        raise _files.FileProblem(f"{path}: {e.strerror or e}") from None
    return {"path": os.path.abspath(path), "size": st.st_size, "mtime_ns": st.st_mtime_ns}


@dataclass
class State:
    """Where a load stands: files before ``file`` and batches before
    ``batch`` of it are stored; ``in_doubt`` is (file, batch) of the one
    batch whose outcome is not known."""

    table: str
    batch_rows: int
    files: list[dict[str, Any]]
    file: int = 0
    batch: int = 0
    in_doubt: tuple[int, int] | None = None
    rows_stored: int = 0
    complete: bool = False

    def to_json(self) -> str:
        return json.dumps(
            {
                "version": VERSION,
                "table": self.table,
                "batch_rows": self.batch_rows,
                "files": self.files,
                "next": [self.file, self.batch],
                "in_doubt": list(self.in_doubt) if self.in_doubt is not None else None,
                "rows_stored": self.rows_stored,
                "complete": self.complete,
            },
            indent=1,
        )

    @classmethod
    def from_json(cls, text: str, where: str) -> State:
        try:
            d = json.loads(text)
            if d.get("version") != VERSION:
                raise ValueError("version")
            state = cls(
                str(d["table"]),
                int(d["batch_rows"]),
                [dict(path=str(f["path"]), size=int(f["size"]), mtime_ns=int(f["mtime_ns"])) for f in d["files"]],
                int(d["next"][0]),
                int(d["next"][1]),
                None if d["in_doubt"] is None else (int(d["in_doubt"][0]), int(d["in_doubt"][1])),
                int(d["rows_stored"]),
                bool(d["complete"]),
            )
        except (ValueError, KeyError, TypeError, IndexError):
            raise LoadProblem(f"the checkpoint {where} is not one kvex load wrote") from None
        if not 0 <= state.file <= len(state.files) or state.batch < 0 or state.batch_rows < 1:
            raise LoadProblem(f"the checkpoint {where} is not one kvex load wrote")
        return state


class Checkpoint:
    """The checkpoint file at ``path``; None path: a load without one."""

    def __init__(self, path: str | None) -> None:
        self.path = path

    def read(self) -> State | None:
        if self.path is None or not os.path.exists(self.path):
            return None
        try:
            with open(self.path, encoding="utf-8") as f:
                text = f.read()
        except OSError as e:
            raise LoadProblem(f"the checkpoint {self.path} cannot be read: {e.strerror or e}") from None
        return State.from_json(text, self.path)

    def save(self, state: State) -> None:
        if self.path is None:
            return
        target = os.path.abspath(self.path)
        temporary = f"{target}.partial"
        try:
            with open(temporary, "w", encoding="utf-8") as f:
                f.write(state.to_json())
                f.flush()
                os.fsync(f.fileno())
            os.replace(temporary, target)
            fd = os.open(os.path.dirname(target), os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        except OSError as e:
            raise LoadProblem(f"the checkpoint {self.path} cannot be written: {e.strerror or e}") from None


def _check_matches(state: State, table: str, batch_rows: int, files: list[dict[str, Any]], where: str) -> None:
    if state.table != table:
        raise LoadProblem(f"the checkpoint {where} is of a load into {state.table!r}, not {table!r}")
    if state.batch_rows != batch_rows:
        raise LoadProblem(
            f"the checkpoint {where} was written with --batch-rows {state.batch_rows}; give the same to resume"
        )
    if [f["path"] for f in state.files] != [f["path"] for f in files]:
        raise LoadProblem(f"the checkpoint {where} is of a load of other files, or in another order")
    for was, now in zip(state.files, files):
        if was != now:
            raise LoadProblem(f"{now['path']} has changed since the checkpoint {where} was written")


_ROW = re.compile(r"\(row (\d+)\)$")


def refusal(path: str, first_row: int, e: _errors.Error) -> str:
    """The insert path's refusal of a batch, with the file and the row in it."""
    text = str(e)
    text = _ROW.sub(lambda m: f"(row {int(m.group(1)) + first_row})", text)
    return f"{path}: {text}"


@dataclass
class Outcome:
    rows_stored: int = 0  # by this run
    rows_total: int = 0  # stored by the whole load, earlier runs included
    batches: int = 0
    already_complete: bool = False
    in_doubt_rows_resent: int | None = None
    notes: list[str] = field(default_factory=list)


def _from(state: State, paths: list[str], schema: Any) -> Iterator[tuple[int, int, int, Any]]:
    """(file, batch, first row, batch) from where the state stands on."""
    for i in range(state.file, len(paths)):
        skip = state.batch if i == state.file else 0
        for k, (start, batch) in enumerate(_files.batches(paths[i], schema, state.batch_rows, skip), start=skip):
            yield i, k, start, batch


# ---- Reading back a batch in doubt ---------------------------------------------------


def _normal(type_text: str, v: Any) -> Any:
    if isinstance(v, (list, tuple)):
        base = re.sub(r"(range|change)$", "", type_text) or "f64"
        return tuple(_normal(base, x) for x in v)
    if type_text == "epoch" or type_text == "epochrange":
        return int(v.timestamp()) if hasattr(v, "timestamp") else int(v)
    if type_text in ("f32",):
        np = _import("numpy", "cli", needed_by="kvex")

        v = float(np.float32(v))
    if isinstance(v, float):
        return "nan" if math.isnan(v) else v
    return v


def row_keys(batch: Any, schema: Any) -> list[tuple[Any, ...]]:
    """The rows of ``batch`` as comparable tuples of the table's columns, as
    the table holds them."""
    cols = list(schema.row_type.columns)
    values = [batch.column(name).to_pylist() for name, _, _ in cols]
    types = [t for _, t, _ in cols]
    return [tuple(_normal(types[c], values[c][r]) for c in range(len(cols))) for r in range(batch.num_rows)]


def _hull(batch: Any, schema: Any) -> list[tuple[float, float]]:
    """The box around every row of ``batch``, over the table's dimensions."""
    pa = _import("pyarrow", "cli", needed_by="kvex")
    pc = _import("pyarrow.compute", "cli", needed_by="kvex")

    box = []
    types = {n: t for n, t, _ in schema.row_type.columns}
    for name in schema.indexed_columns():
        col = batch.column(name)
        if pa.types.is_fixed_size_list(col.type):
            col = pc.list_flatten(col)
        if types[name].startswith("epoch"):
            col = col.cast(pa.int64()) if not pa.types.is_timestamp(col.type) else col.cast(pa.int64())
        col = col.cast(pa.float64())
        mm = pc.min_max(col).as_py()
        box.append((float(mm["min"]), float(mm["max"])))
    return box


def resolve_in_doubt(
    session: Any, table: str, schema: Any, state: State, paths: list[str], timeout: float | None
) -> Any:
    """The rows of the batch in doubt that the table does not hold, as a
    RecordBatch (possibly empty)."""
    file_index, batch_index = state.in_doubt  # type: ignore[misc]
    found = None
    for _, batch in _files.batches(paths[file_index], schema, state.batch_rows, batch_index):
        found = batch
        break
    if found is None:
        return None
    batch = _columns_cast(found, schema)
    keys = row_keys(batch, schema)
    wanted = collections.Counter(keys)
    # The table's copies of these rows, inside the batch's box.
    held: collections.Counter[tuple[Any, ...]] = collections.Counter()
    for got in session.scan(table, [_hull(batch, schema)], timeout=timeout):
        for k in row_keys(got, schema):
            if k in wanted:
                held[k] += 1
    # The copies earlier batches of this load stored.
    earlier: collections.Counter[tuple[Any, ...]] = collections.Counter()
    for i in range(file_index + 1):
        for n, (_, b) in enumerate(_files.batches(paths[i], schema, state.batch_rows)):
            if i == file_index and n >= batch_index:
                break
            for key in row_keys(_columns_cast(b, schema), schema):
                if key in wanted:
                    earlier[key] += 1
    keep = []
    left = {}
    for key, n in wanted.items():
        stored = held[key] - earlier[key]
        if stored < 0 or stored > n:
            raise LoadProblem(
                f"cannot tell which rows of batch {batch_index} of {paths[file_index]} (in doubt since the last run) "
                f"the table holds: it holds {held[key]} copies of one of its rows where this load sent at most "
                f"{earlier[key] + n}; another writer may have stored equal rows. Give --in-doubt=send to send "
                "the batch again, or --in-doubt=skip to count it stored"
            )
        left[key] = stored
    for r, key in enumerate(keys):
        if left[key] > 0:
            left[key] -= 1
        else:
            keep.append(r)
    pa = _import("pyarrow", "cli", needed_by="kvex")

    return found.take(pa.array(keep, pa.int64()))


def _columns_cast(batch: Any, schema: Any) -> Any:
    """The batch's columns of the table, in the table's order (extra ones
    were refused by the check)."""
    return batch.select([name for name, _, _ in schema.row_type.columns])


# ---- The load ----------------------------------------------------------------------


def run(
    session: Any,
    table: str,
    paths: list[str],
    batch_rows: int,
    checkpoint: Checkpoint,
    *,
    in_doubt: str = "check",
    timeout: float | None = None,
    bar: Any = None,
) -> Outcome:
    """Loads ``paths`` into ``table``; see the module's text for the rules."""
    schema = session.schema(table, timeout=timeout)
    files = [file_identity(p) for p in paths]
    state = checkpoint.read()
    out = Outcome()
    if state is not None:
        _check_matches(state, table, batch_rows, files, checkpoint.path or "")
        if state.complete:
            out.already_complete = True
            out.rows_total = state.rows_stored
            return out
    else:
        state = State(table, batch_rows, files)

    # Every value checked before anything is sent.
    rows_left = 0
    for i, k, start, batch in _from(state, paths, schema):
        try:
            _columns.pack(_native, schema, batch)
        except _errors.DataError as e:
            raise LoadProblem(refusal(paths[i], start, e)) from None
        rows_left += batch.num_rows
    row_size = int(schema.row_type.row_size)
    if bar is not None:
        bar.set_total(rows_left, rows_left * row_size)

    checkpoint.save(state)
    done_rows = 0

    def shown(p: Progress) -> None:
        # An insert's own bytes go to every node; the bar counts the rows'.
        if bar is not None:
            rows = done_rows + p.rows_done
            bar.update(rows, rows * row_size)

    if state.in_doubt is not None:
        i, k = state.in_doubt
        if in_doubt == "skip":
            rest = None
        else:
            rest = None
            if in_doubt == "send":
                for _, b in _files.batches(paths[i], schema, batch_rows, k):
                    rest = b
                    break
            else:
                rest = resolve_in_doubt(session, table, schema, state, paths, timeout)
        if rest is not None and rest.num_rows:
            session.insert(table, rest, timeout=timeout, progress=shown)
        sent = 0 if rest is None else rest.num_rows
        out.in_doubt_rows_resent = sent
        # The batch counts stored now; the rows sent before are counted with it.
        batch_size = _batch_size(paths[i], schema, batch_rows, k)
        state.rows_stored += batch_size
        out.rows_stored += sent
        done_rows += batch_size
        state.file, state.batch = (i, k + 1)
        state.in_doubt = None
        checkpoint.save(state)

    for i, k, start, batch in _from(state, paths, schema):
        state.in_doubt = (i, k)
        checkpoint.save(state)
        try:
            n = session.insert(table, batch, timeout=timeout, progress=shown)
        except NOT_SENT as e:
            state.in_doubt = None
            checkpoint.save(state)
            if isinstance(e, _errors.DataError):
                raise LoadProblem(refusal(paths[i], start, e)) from None
            raise
        state.in_doubt = None
        state.file, state.batch = i, k + 1
        state.rows_stored += batch.num_rows
        checkpoint.save(state)
        out.rows_stored += n
        out.batches += 1
        done_rows += batch.num_rows
        shown(Progress(0, None, 0, None, 0.0, ()))
    state.file, state.batch = len(paths), 0
    state.complete = True
    checkpoint.save(state)
    out.rows_total = state.rows_stored
    return out


def _batch_size(path: str, schema: Any, batch_rows: int, k: int) -> int:
    for _, b in _files.batches(path, schema, batch_rows, k):
        return int(b.num_rows)
    return 0
