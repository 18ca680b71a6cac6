"""The sessions of worker processes (Dask, Spark and Ray workers): one per
:class:`kvex.Connector` and process, opened on first use, kept for the next
partitions and closed when the process exits.

A connect string stands for the connector of that string with the default
settings, so both spellings share one session. A cached session found
closed or ended is replaced by a new one; a call that fails because its
session ended (:class:`kvex.SessionClosed`, :class:`kvex.CoordinatorError`)
is made once more on a new session when the caller says it may be (queries,
never inserts: an insert may have taken effect in part).
"""

from __future__ import annotations

import atexit
import contextlib
import multiprocessing.util
import os
import threading
from collections.abc import Callable
from typing import TypeVar, Union

from . import _errors
from ._connector import Connector
from ._session import Session, Status

T = TypeVar("T")
Source = Union[str, Connector]

_lock = threading.Lock()
_sessions: dict[Connector, tuple[int, Session]] = {}


def connector_of(source: Source) -> Connector:
    """``source`` as a connector (a connect string: with the default settings)."""
    return Connector.of(source)


def _usable(session: Session) -> bool:
    return not session.closed and session.status() not in (Status.CLOSED, Status.COORDINATOR_ERROR)


def session(source: Source, *, replacing: Session | None = None) -> Session:
    """This process's session for ``source``: the cached one while it is
    usable (and is not ``replacing``), else a new one. The credentials a
    connector names are read here, by the process that connects."""
    key = connector_of(source)
    pid = os.getpid()
    with _lock:
        entry = _sessions.pop(key, None)
        if entry is not None:
            owner, cached = entry
            if owner == pid and cached is not replacing and _usable(cached):
                _sessions[key] = entry
                return cached
            if owner == pid:  # one inherited across fork() is the parent's to close
                with contextlib.suppress(_errors.Error):
                    cached.close()
        opened = key.connect()
        _sessions[key] = (pid, opened)
        _close_at_exit()
        return opened


def with_session(source: Source, call: Callable[[Session], T], *, again: bool) -> T:
    """``call`` on this process's session; once more on a new session when
    the session ended under it and ``again`` allows."""
    first = session(source)
    try:
        return call(first)
    except (_errors.SessionClosed, _errors.CoordinatorError):
        if not again:
            raise
    return call(session(source, replacing=first))


def close_sessions() -> None:
    """Closes the sessions this process opened for workers' partitions (done
    at exit; the next partition opens a new one)."""
    pid = os.getpid()
    with _lock:
        entries = list(_sessions.values())
        _sessions.clear()
    for owner, cached in entries:
        if owner == pid:
            with contextlib.suppress(_errors.Error):
                cached.close()


atexit.register(close_sessions)
_hooked = 0  # the process whose multiprocessing exit functions close its sessions


def _close_at_exit() -> None:
    # A process that multiprocessing forked ends through os._exit(), past
    # atexit, and forgets the exit functions of its parent; its own run.
    global _hooked
    if _hooked != os.getpid():
        _hooked = os.getpid()
        multiprocessing.util.Finalize(None, close_sessions, exitpriority=0)
