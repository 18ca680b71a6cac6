"""The cluster's events: :meth:`kvex.Session.events`,
:meth:`kvex.AsyncSession.events` and :meth:`kvex.Session.on_event`."""

from __future__ import annotations

import dataclasses
import enum
import logging
import threading
from collections.abc import Callable
from types import TracebackType
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from ._session import Node

_log = logging.getLogger("kvex")


class EventKind(enum.Enum):
    """What happened (the numbers are those of the C face's KVEX_EVENT_*)."""

    #: The connection to ZooKeeper is lost; the session serves on from its
    #: last view and waits for it to come back.
    COORDINATOR_SUSPENDED = 0
    #: Back on the same ZooKeeper session; the view is read again.
    COORDINATOR_RECONNECTED = 1
    #: The ZooKeeper session expired; the session connects ZooKeeper anew.
    COORDINATOR_EXPIRED = 2
    #: A new ZooKeeper session replaces the one lost.
    COORDINATOR_NEW_SESSION = 3
    #: A node registered (``Event.node``).
    NODE_JOINED = 4
    #: A node's registration went (``Event.node``).
    NODE_LEFT = 5
    #: The cluster no longer passes the session's liveness rule
    #: (``Event.detail`` says which part fails); calls fail until it does.
    COVERAGE_LOST = 6
    #: It passes again.
    COVERAGE_REGAINED = 7
    #: A table was created (``Event.table``).
    TABLE_CREATED = 8
    #: A table was dropped.
    TABLE_DROPPED = 9
    #: A table's schema changed, or can no longer (or again) be read.
    SCHEMA_CHANGED = 10


@dataclasses.dataclass(frozen=True)
class Event:
    """One event: its ``kind``, its ``time`` (seconds since the epoch, as
    :func:`time.time` gives them, when the session saw it) and what changed:
    the ``node`` for NODE_JOINED and NODE_LEFT, the ``table`` for the table
    events, and a ``detail`` where there is more to say (the liveness rule
    that fails, the ZooKeeper session). ``missed`` counts the events this
    subscriber lost just before this one because it fell behind by more
    than its queue holds."""

    kind: EventKind
    time: float
    node: Node | None = None
    table: str | None = None
    detail: str | None = None
    missed: int = 0


def _event_of(raw: tuple[Any, ...]) -> Event:
    from ._session import Node

    kind, when, index, address, table, detail, missed = raw
    return Event(EventKind(kind), when, None if index is None else Node(index, address or ""), table, detail, missed)


class Events:
    """The session's events from the moment :meth:`kvex.Session.events` was
    called, in order: iterate over it (each ``next`` blocks until there is
    one; the iteration ends once the session is closed and the events queued
    are taken), or take them with :meth:`get`. It holds up to ``queue_size``
    events not yet taken; an event that finds it full is lost, and the next
    one taken says how many were lost just before it (``Event.missed``;
    :attr:`missed` counts them all). Closing it unsubscribes."""

    def __init__(self, native: Any) -> None:
        self._native = native
        self._closed = False

    def __iter__(self) -> Events:
        return self

    def __next__(self) -> Event:
        if self._closed:
            raise StopIteration
        raw = self._native.next(None)
        if raw is None:
            self._closed = True
            raise StopIteration
        return _event_of(raw)

    def get(self, timeout: float | None = None) -> Event | None:
        """The next event, waiting at most ``timeout`` seconds (None: until
        there is one); None when none came, or none will."""
        if self._closed:
            return None
        raw = self._native.next(timeout)
        return None if raw is None else _event_of(raw)

    @property
    def missed(self) -> int:
        """Events lost in all because the queue was full."""
        return self._native.missed()  # type: ignore[no-any-return]

    @property
    def closed(self) -> bool:
        """Whether it was closed, or has ended with the session."""
        return self._closed

    def close(self) -> None:
        """Unsubscribes; the events not taken are dropped."""
        self._closed = True
        self._native.close()

    def __enter__(self) -> Events:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<kvex.Events{' closed' if self._closed else ''}>"


class AsyncEvents:
    """:class:`Events` as an async iterator (``async for event in
    session.events()``): each ``__anext__`` is woken by the session as the
    awaited calls are, with no thread of its own. Cancelling a wait loses no
    event."""

    def __init__(self, native: Any) -> None:
        self._native = native
        self._closed = False

    def __aiter__(self) -> AsyncEvents:
        return self

    async def __anext__(self) -> Event:
        if self._closed:
            raise StopAsyncIteration
        raw = await self._native.next_async()
        if raw is None:
            self._closed = True
            raise StopAsyncIteration
        return _event_of(raw)

    @property
    def missed(self) -> int:
        """As :attr:`Events.missed`."""
        return self._native.missed()  # type: ignore[no-any-return]

    @property
    def closed(self) -> bool:
        """Whether it was closed, or has ended with the session."""
        return self._closed

    def close(self) -> None:
        """Unsubscribes; a wait under way ends with the iteration."""
        self._closed = True
        self._native.close()

    async def aclose(self) -> None:
        """As :meth:`close`, for ``contextlib.aclosing``."""
        self.close()

    async def __aenter__(self) -> AsyncEvents:
        return self

    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<kvex.AsyncEvents{' closed' if self._closed else ''}>"


class EventListener:
    """A callback given each event on a thread of its own (from
    :meth:`kvex.Session.on_event`). :meth:`close` (or leaving a ``with``
    block) unsubscribes."""

    def __init__(self, native: Any, callback: Callable[[Event], object]) -> None:
        self._events = Events(native)
        self._callback = callback
        self._thread = threading.Thread(target=self._run, name="kvex-events", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        for event in self._events:
            try:
                self._callback(event)
            except Exception:  # noqa: BLE001 - the listener goes on
                _log.error("An event callback raised on %s; the session goes on", event.kind.name, exc_info=True)

    @property
    def missed(self) -> int:
        """As :attr:`Events.missed`."""
        return self._events.missed

    def close(self) -> None:
        """Unsubscribes, and waits for a call of the callback under way to
        end (unless called from within the callback)."""
        self._events.close()
        if threading.current_thread() is not self._thread:
            self._thread.join()

    def __enter__(self) -> EventListener:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<kvex.EventListener{' closed' if self._events.closed else ''}>"
