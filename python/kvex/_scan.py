"""Scans: a range query whose rows come as Arrow record batches while the
nodes' answers arrive (:class:`Scan`, :class:`AsyncScan`), with what each
node sent (:class:`ScanInfo`) and progress reports (:class:`Progress`)."""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import errno
import os
import sys
import tempfile
import time
from collections.abc import Awaitable, Callable, Iterator
from types import TracebackType
from typing import Any, Literal, Union

from ._info import NodeInfo
from ._rows import _import

#: How often a progress callable is called, at most, in seconds.
PROGRESS_EVERY = 0.1


@dataclasses.dataclass(frozen=True)
class NodeProgress:
    """What one node's answer has brought so far.

    ``rows_total`` and ``bytes_total`` are what the answer announced before
    its rows (None until it has; an answer of the older protocol announces
    no row count until its end)."""

    index: int
    address: str
    rows_done: int
    rows_total: int | None
    bytes_done: int
    bytes_total: int | None


@dataclasses.dataclass(frozen=True)
class Progress:
    """How far a scan has come: rows and bytes received (``rows_done``,
    ``bytes_done``) against the totals the nodes' answers announced (None
    until every node has announced its own), ``elapsed`` seconds since the
    scan started, and the same per node in ``nodes``."""

    rows_done: int
    rows_total: int | None
    bytes_done: int
    bytes_total: int | None
    elapsed: float
    nodes: tuple[NodeProgress, ...]


@dataclasses.dataclass(frozen=True)
class ScanInfo:
    """What a scan received, per node (``nodes``), in all (``rows``,
    ``bytes``), in ``elapsed`` seconds; ``complete`` when every node's
    answer was read whole."""

    nodes: tuple[NodeInfo, ...]
    rows: int
    bytes: int
    elapsed: float
    complete: bool


def _progress_of(raw: tuple[Any, ...]) -> Progress:
    rows_done, rows_total, bytes_done, bytes_total, elapsed, _, nodes = raw
    return Progress(
        rows_done,
        rows_total,
        bytes_done,
        bytes_total,
        elapsed,
        tuple(NodeProgress(n[0], n[1], n[2], n[4], n[3], n[5]) for n in nodes),
    )


def _info_of(raw: tuple[Any, ...]) -> ScanInfo:
    rows_done, _, bytes_done, _, elapsed, done, nodes = raw
    return ScanInfo(
        tuple(NodeInfo(n[0], n[1], n[2], n[3], n[7], n[6], n[8], n[9]) for n in nodes),
        rows_done,
        bytes_done,
        elapsed,
        done,
    )


ProgressArg = Union[Callable[[Progress], object], Literal["tqdm"], None]


class _TqdmBar:
    """A progress bar on standard error, in rows."""

    def __init__(self) -> None:
        import importlib

        try:
            tqdm = importlib.import_module("tqdm").tqdm
        except ImportError as e:
            raise ModuleNotFoundError(
                "progress='tqdm' needs the optional 'tqdm' package; install it, or pass a callable"
            ) from e
        self._bar = tqdm(total=None, unit="rows", unit_scale=True, file=sys.stderr)

    def __call__(self, p: Progress) -> None:
        if p.rows_total is not None and self._bar.total != p.rows_total:
            self._bar.total = p.rows_total
        self._bar.update(p.rows_done - self._bar.n)

    def close(self) -> None:
        self._bar.close()


def _reporter(progress: ProgressArg) -> Any:
    if progress is None:
        return None
    if progress == "tqdm":
        return _TqdmBar()
    if not callable(progress):
        raise TypeError(f"progress must be a callable, 'tqdm' or None, not {type(progress).__name__}")
    return progress


class _Batches:
    """One batch's capsules, for ``pyarrow.record_batch``."""

    __slots__ = ("_pair",)

    def __init__(self, pair: tuple[object, object]) -> None:
        self._pair = pair

    def __arrow_c_array__(self, requested_schema: object = None) -> tuple[object, object]:
        return self._pair


class _SchemaOf:
    __slots__ = ("_capsule",)

    def __init__(self, capsule: object) -> None:
        self._capsule = capsule

    def __arrow_c_schema__(self) -> object:
        return self._capsule


class _StreamOf:
    __slots__ = ("_native",)

    def __init__(self, native: Any) -> None:
        self._native = native

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        return self._native.stream()


class _Core:
    """What both kinds of scan share: the native scan, the progress reports
    and the end."""

    def __init__(self, native: Any, progress: ProgressArg, call: Any = None) -> None:
        self.native = native
        self.reporter = _reporter(progress)
        self.last_report = time.monotonic()
        self.ended = False
        self.call = call  # the scan's span, traced until the scan ends

    def __del__(self) -> None:
        # A scan dropped unread still ends its span.
        if getattr(self, "call", None) is not None:
            self.end()

    def limit(self) -> float | None:
        """How long the next wait may be: until the next report is due."""
        if self.reporter is None:
            return None
        return max(0.0, self.last_report + PROGRESS_EVERY - time.monotonic())

    def report(self, *, final: bool = False) -> None:
        if self.reporter is None:
            return
        now = time.monotonic()
        if not final and now - self.last_report < PROGRESS_EVERY:
            return
        self.last_report = now
        try:
            self.reporter(_progress_of(self.native.progress()))
        except BaseException:
            # A progress callable that raises stops the scan.
            self.end()
            raise

    def take(self, got: Any, pa: Any) -> Any:
        """A batch from what the native scan gave; None at the clean end."""
        if got is None:
            self.report(final=True)
            self.end()
            return None
        batch = pa.record_batch(_Batches(got))
        self.report()
        return batch

    def end(self, error: BaseException | None = None) -> None:
        if self.ended:
            return
        self.ended = True
        if self.native is not None:
            self.native.close()
        if isinstance(self.reporter, _TqdmBar):
            self.reporter.close()
        call, self.call = self.call, None
        if call is not None:
            if error is not None and not isinstance(error, (StopIteration, StopAsyncIteration, GeneratorExit)):
                call.fail(error)
            else:
                info = _info_of(self.native.progress()) if self.native is not None else None
                call.done(rows=info.rows if info is not None else 0, info=info)


class _PartialFile:
    """A file written under a temporary name beside `path` (same directory,
    so the rename cannot cross file systems), renamed to `path` by
    :meth:`commit`; :meth:`abort` leaves nothing, and a file already at
    `path` stays as it was until the commit."""

    def __init__(self, path: str | os.PathLike[str], needed_by: str = "the output") -> None:
        self.target = os.path.abspath(os.fspath(path))
        # Said before any row is read, and before a temporary file is made
        # beside what is not a file's name.
        if os.path.isdir(self.target):
            raise IsADirectoryError(errno.EISDIR, f"{needed_by} needs a file's name, not a directory's", self.target)
        fd, self.temporary = tempfile.mkstemp(
            prefix=f".{os.path.basename(self.target)}.", suffix=".partial", dir=os.path.dirname(self.target)
        )
        os.close(fd)

    def commit(self) -> None:
        os.replace(self.temporary, self.target)

    def abort(self) -> None:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.temporary)


class _BatchFile:
    """Record batches written by `_writer` (anything with write_batch and
    close) into `_file`, a _PartialFile; subclasses make both."""

    _file: _PartialFile
    _writer: Any

    def write(self, batch: Any) -> None:
        self._writer.write_batch(batch)

    def commit(self) -> None:
        self._writer.close()
        self._file.commit()

    def abort(self) -> None:
        with contextlib.suppress(BaseException):
            self._writer.close()
        self._file.abort()


class _ParquetTarget(_BatchFile):
    """A Parquet file written under a temporary name beside `path`, renamed
    to `path` by :meth:`commit`; :meth:`abort` leaves nothing."""

    def __init__(self, path: str | os.PathLike[str], schema: Any) -> None:
        pq = _import("pyarrow.parquet", "arrow", needed_by="to_parquet")
        self._file = _PartialFile(path, "to_parquet")
        try:
            self._writer = pq.ParquetWriter(self._file.temporary, schema)
        except BaseException:
            self._file.abort()
            raise


class Scan:
    """The rows of a scan as ``pyarrow.RecordBatch`` objects, made while the
    nodes' answers arrive (from :meth:`kvex.Session.scan`).

    Iterate over it, or read it at once with :meth:`read_all` or
    :meth:`to_parquet`; it is also an Arrow stream (``__arrow_c_stream__``),
    so ``pyarrow.RecordBatchReader.from_stream(scan)``, polars and DuckDB
    read it batch by batch. Whichever way it is read, it is read once.

    A node's socket is read only as fast as batches are taken, so the
    memory a scan holds is bounded by its batches, not by its result.
    A failure (a node that fails or hangs up, a change of the cluster, the
    time limit) raises the :class:`kvex.Error` at the point reached, saying
    how many rows were delivered: a scan never ends as if whole with rows
    missing. Closing it early (:meth:`close`, leaving a ``with`` block,
    ``break`` followed by garbage collection, Ctrl-C while it waits) ends
    its exchanges at once; the session goes on serving.

    Batches have the types of :meth:`kvex.Rows.to_arrow`.
    """

    def __init__(self, native: Any, progress: ProgressArg = None, call: Any = None) -> None:
        self._core = _Core(native, progress, call)
        self._pa = _import("pyarrow", "arrow", needed_by="a scan")

    @property
    def schema(self) -> Any:
        """The batches' ``pyarrow.Schema`` (waits until the scan has started)."""
        return self._pa.schema(_SchemaOf(self._core.native.schema()))

    def __iter__(self) -> Iterator[Any]:
        return self

    def __next__(self) -> Any:
        core = self._core
        if core.ended:
            raise StopIteration
        try:
            while True:
                got = core.native.next(core.limit())
                if got is not False:
                    break
                core.report()
            batch = core.take(got, self._pa)
        except BaseException as e:
            core.end(e)
            raise
        if batch is None:
            raise StopIteration
        return batch

    def read_all(self) -> Any:
        """The rest of the rows as one ``pyarrow.Table``."""
        schema = self.schema
        return self._pa.Table.from_batches(list(self), schema=schema)

    def to_parquet(self, path: str | os.PathLike[str]) -> None:
        """Writes the rest of the rows to a Parquet file at ``path``, batch by
        batch (``pyarrow.parquet.ParquetWriter``), under a temporary name
        beside it that is renamed to ``path`` only once the scan has ended
        whole: a failed or interrupted scan leaves neither."""
        target = _ParquetTarget(path, self.schema)
        try:
            for batch in self:
                target.write(batch)
            target.commit()
        except BaseException:
            target.abort()
            raise

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        """The rest of the scan as an Arrow C stream capsule (a requested
        schema is not followed). Its reader waits for each batch; progress
        reports are not made for what it reads."""
        return self._core.native.stream()

    @property
    def info(self) -> ScanInfo | None:
        """What each node sent, once the scan has ended (None before)."""
        if not self._core.ended:
            return None
        return _info_of(self._core.native.progress())

    def progress(self) -> Progress:
        """How far the scan has come, now."""
        return _progress_of(self._core.native.progress())

    @property
    def closed(self) -> bool:
        """Whether the scan has ended: read to its end, failed or closed."""
        return self._core.ended

    def close(self) -> None:
        """Ends the scan at once; the batches not taken are dropped."""
        self._core.end()

    def __enter__(self) -> Scan:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<kvex.Scan{' ended' if self._core.ended else ''}>"


class AsyncScan:
    """A scan for asyncio programs (from :meth:`kvex.AsyncSession.scan`):
    ``async for batch in scan``, with :meth:`read_all`, :meth:`to_parquet`
    and :meth:`close` as coroutines and ``async with``. A wait for a batch
    holds no thread: the event loop is woken when the batch has come, as
    for the session's awaited calls; progress callables are called on the
    loop's thread. Cancelling a task that waits for a batch closes the
    scan."""

    def __init__(self, start: Callable[[], Awaitable[Any]], progress: ProgressArg = None, call: Any = None) -> None:
        self._pa = _import("pyarrow", "arrow", needed_by="a scan")
        self._core = _Core(None, progress, call)
        self._start: Callable[[], Awaitable[Any]] | None = start

    async def _native(self) -> Any:
        """The native scan, started on first use."""
        if self._start is not None:
            start, self._start = self._start, None
            try:
                self._core.native = await start()
            except BaseException as e:
                self._core.end(e)
                raise
        if self._core.native is None:
            raise RuntimeError("the scan did not start")
        return self._core.native

    async def _ready(self, native: Any, limit: float | None) -> None:
        """Until the native scan may answer at once, or `limit` seconds."""
        ready = native.ready_async()
        try:
            if limit is None:
                await ready
            else:
                await asyncio.wait_for(ready, limit)
        except asyncio.TimeoutError:
            pass
        except asyncio.CancelledError as e:
            self._end(e)
            raise

    def _end(self, error: BaseException | None = None) -> None:
        self._core.end(error)

    async def schema(self) -> Any:
        """The batches' ``pyarrow.Schema`` once the scan has started."""
        native = await self._native()
        while True:
            got = native.schema(0)
            if got is not None:
                return self._pa.schema(_SchemaOf(got))
            await self._ready(native, None)

    def __aiter__(self) -> AsyncScan:
        return self

    async def __anext__(self) -> Any:
        core = self._core
        if core.ended:
            raise StopAsyncIteration
        try:
            native = await self._native()
            while True:
                got = native.next(0)
                if got is not False:
                    break
                await self._ready(native, core.limit())
                core.report()
            batch = core.take(got, self._pa)
        except BaseException as e:
            self._end(e)
            raise
        if batch is None:
            self._end()
            raise StopAsyncIteration
        return batch

    async def read_all(self) -> Any:
        """The rest of the rows as one ``pyarrow.Table``."""
        schema = await self.schema()
        return self._pa.Table.from_batches([b async for b in self], schema=schema)

    async def to_parquet(self, path: str | os.PathLike[str]) -> None:
        """As :meth:`Scan.to_parquet`; the file is written on a thread of the
        loop's default executor."""
        target = _ParquetTarget(path, await self.schema())
        loop = asyncio.get_running_loop()
        try:
            async for batch in self:
                await loop.run_in_executor(None, target.write, batch)
            target.commit()
        except BaseException:
            target.abort()
            raise

    @property
    def info(self) -> ScanInfo | None:
        """As :attr:`Scan.info`."""
        if not self._core.ended or self._core.native is None:
            return None
        return _info_of(self._core.native.progress())

    def progress(self) -> Progress:
        """How far the scan has come, now (nothing before it has started)."""
        if self._core.native is None:
            return Progress(0, None, 0, None, 0.0, ())
        return _progress_of(self._core.native.progress())

    @property
    def closed(self) -> bool:
        """Whether the scan has ended: read to its end, failed or closed."""
        return self._core.ended

    async def close(self) -> None:
        """Ends the scan at once."""
        self._end()

    async def __aenter__(self) -> AsyncScan:
        return self

    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self._end()

    def __repr__(self) -> str:
        return f"<kvex.AsyncScan{' ended' if self._core.ended else ''}>"
