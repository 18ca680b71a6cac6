"""The progress bar of query -o, load and delete: bytes, rows, rate and time
left, from the totals the nodes announce (:class:`kvex.Progress`). Drawn on
standard error by rich, only when that is a terminal; otherwise (and with
--quiet) the bar is a no-op."""

from __future__ import annotations

import sys
from types import TracebackType
from typing import Any

from .._scan import Progress


def wanted(quiet: bool) -> bool:
    return not quiet and sys.stderr.isatty()


class Bar:
    """One task's bar: called with a :class:`kvex.Progress` as a
    ``progress=`` callable, or given counts by :meth:`update` (a load of
    many inserts, whose totals :meth:`set_total` fixed beforehand)."""

    def __init__(self, enabled: bool, label: str) -> None:
        self._progress: Any = None
        self._task: Any = None
        self.rows_total: int | None = None
        self.bytes_total: int | None = None
        if not enabled:
            return
        from rich.console import Console
        from rich.progress import (
            BarColumn,
            DownloadColumn,
            Progress as RichProgress,
            TextColumn,
            TimeElapsedColumn,
            TimeRemainingColumn,
            TransferSpeedColumn,
        )

        self._progress = RichProgress(
            TextColumn("{task.description}"),
            BarColumn(),
            DownloadColumn(),
            TextColumn("{task.fields[rows]}"),
            TransferSpeedColumn(),
            TimeElapsedColumn(),
            TextColumn("left"),
            TimeRemainingColumn(),
            console=Console(stderr=True),
            transient=False,
        )
        self._task = self._progress.add_task(label, total=None, rows="0 rows")

    def __enter__(self) -> Bar:
        if self._progress is not None:
            self._progress.start()
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        if self._progress is not None:
            self._progress.stop()

    def set_total(self, rows: int | None, bytes_total: int | None) -> None:
        self.rows_total, self.bytes_total = rows, bytes_total

    def update(self, rows: int, bytes_done: int, rows_total: int | None = None, bytes_total: int | None = None) -> None:
        """Shows ``rows`` and ``bytes_done`` against the totals (those of
        :meth:`set_total` when given there)."""
        if self._progress is None:
            return
        rows_total = self.rows_total if self.rows_total is not None else rows_total
        bytes_total = self.bytes_total if self.bytes_total is not None else bytes_total
        text = f"{rows:,} rows" if rows_total is None else f"{rows:,}/{rows_total:,} rows"
        self._progress.update(self._task, completed=bytes_done, total=bytes_total, rows=text)

    def __call__(self, p: Progress) -> None:
        """A ``progress=`` callable: the call's own totals, as the nodes announced them."""
        self.update(p.rows_done, p.bytes_done, p.rows_total, p.bytes_total)
