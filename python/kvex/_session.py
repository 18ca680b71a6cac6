"""Sessions: :func:`connect` and :class:`Session`, :func:`connect_async` and
:class:`AsyncSession`."""

from __future__ import annotations

import asyncio
import dataclasses
import enum
import json
import os
from collections.abc import Awaitable, Callable, Mapping, Sequence
from types import TracebackType
from typing import Any, Literal, TypeVar, Union

import _kvex_driver_py
from _kvex_driver_py import Schema

from . import _columns, _errors, _logging, _planner, _trace
from ._events import AsyncEvents, Event, EventListener, Events
from ._rows import Rows
from ._scan import AsyncScan, ProgressArg, Scan, _progress_of, _reporter

_native: Any = _kvex_driver_py

T = TypeVar("T")

#: One hyper-rectangle: a closed (low, high) interval of floats per
#: dimension of the table (its columns of weight above 0, in column order);
#: fewer intervals leave the other dimensions open.
Box = Sequence[tuple[float, float]]

Liveness = Literal["covered", "all"]
_LIVENESS = {"covered": 0, "all": 1}


class Status(enum.Enum):
    """A session's status."""

    #: Connected to every node the liveness rule asks for.
    CONNECTED = 0
    #: Not connected to the cluster now; the session tries again on the next
    #: change of the cluster or the next data operation.
    DISCONNECTED = 1
    #: The coordination service could not be used; the session has ended.
    COORDINATOR_ERROR = 2
    #: The session was closed.
    CLOSED = 3


@dataclasses.dataclass(frozen=True)
class Node:
    """A live storage node: its index in the cluster and its address."""

    index: int
    address: str


def _check_timeout(name: str, value: float | None) -> None:
    if value is not None and (isinstance(value, bool) or not isinstance(value, (int, float))):
        raise TypeError(f"{name} must be a number of seconds or None, not {type(value).__name__}")


def _start(
    connect_string: str,
    liveness: Liveness,
    response_timeout: float | None,
    call_timeout: float | None,
    tls: tuple[str | None, str | None, str | None] = (None, None, None),
    zk_auth: tuple[str, str | bytes] | None = None,
    schema_acl: str | None = None,
    zk_session_timeout: float | None = None,
) -> Any:
    if not isinstance(connect_string, str):
        raise TypeError(f"connect_string must be a str, not {type(connect_string).__name__}")
    if liveness not in _LIVENESS:
        raise ValueError(f"liveness must be 'covered' or 'all', not {liveness!r}")
    _check_timeout("response_timeout", response_timeout)
    _check_timeout("call_timeout", call_timeout)
    _check_timeout("zk_session_timeout", zk_session_timeout)
    _logging.check()
    for name, value in zip(("tls_ca_file", "tls_cert_file", "tls_key_file"), tls):
        if value is not None and not isinstance(value, (str, os.PathLike)):
            raise TypeError(f"{name} must be a path or None, not {type(value).__name__}")
    paths = tuple(None if v is None else os.fspath(v) for v in tls)
    scheme, credentials = None, None
    if zk_auth is not None:
        # Never echoed back in an error: it holds a password.
        if not isinstance(zk_auth, tuple) or len(zk_auth) != 2:
            raise TypeError("zk_auth must be a (scheme, credentials) tuple, e.g. ('digest', 'user:password'), or None")
        scheme, credentials = zk_auth
        if not isinstance(scheme, str) or not scheme:
            raise TypeError("zk_auth's scheme must be a non-empty str, e.g. 'digest'")
        if not isinstance(credentials, (str, bytes)):
            raise TypeError(f"zk_auth's credentials must be str or bytes, not {type(credentials).__name__}")
    if schema_acl is not None and not isinstance(schema_acl, str):
        raise TypeError(f"schema_acl must be a str or None, not {type(schema_acl).__name__}")
    return _native._Session(
        connect_string,
        _LIVENESS[liveness],
        response_timeout,
        call_timeout,
        *paths,
        scheme,
        credentials,
        schema_acl,
        zk_session_timeout=zk_session_timeout,
    )


Partitions = Union[int, Mapping[str, Union[int, Sequence[float]]]]


def _scan_parts(schema: Any, boxes: Sequence[Box], partitions: Partitions | None) -> tuple[Any, Any]:
    """The boxes of a scan's first part and those of the later ones."""
    if partitions is None:
        return boxes, None
    pieces = _planner.plan(schema, boxes, partitions=partitions).pieces
    return pieces[0], pieces[1:]


def _check_scan_args(columns: Sequence[str] | None, batch_rows: int, timeout: float | None) -> list[str] | None:
    if isinstance(batch_rows, bool) or not isinstance(batch_rows, int):
        raise TypeError(f"batch_rows must be an int, not {type(batch_rows).__name__}")
    if batch_rows < 1:
        raise ValueError(f"batch_rows must be at least 1, not {batch_rows}")
    if batch_rows >= 2**64:
        raise ValueError(f"batch_rows must be less than 2**64, not {batch_rows}")
    _check_timeout("timeout", timeout)
    if columns is None:
        return None
    if isinstance(columns, (str, bytes)):
        raise TypeError("columns must be a sequence of column names, not a single str")
    names = list(columns)
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"columns must hold str names, not {type(name).__name__}")
    return names


def _queue_size(n: int) -> int:
    if isinstance(n, bool) or not isinstance(n, int):
        raise TypeError(f"queue_size must be an int, not {type(n).__name__}")
    if not 1 <= n <= 2**20:
        raise ValueError(f"queue_size must be from 1 to {2**20}, not {n}")
    return n


def _raise_unless_connected(native: Any, state: tuple[int, str, bool]) -> None:
    """Raises with the reason unless the first attempt to connect succeeded;
    the session is stopped then."""
    number, reason, _ = state
    if number == 0:
        return
    native.close()
    if number == 2:
        raise _errors.CoordinatorError(reason)
    if number == 3:
        raise _errors.SessionClosed("the session was closed while connecting")
    raise _errors.Unavailable(f"cannot connect to the cluster: {reason}")



class _CallProgress:
    """The ``progress=`` of a query, an insert or a delete: the counts the
    session keeps, shown to the caller's callable (or bar) every 100 ms
    while the call waits and once when it has ended."""

    def __init__(self, progress: ProgressArg) -> None:
        self.reporter = _reporter(progress)
        self.native = _native._Progress() if self.reporter is not None else None

    def tick(self) -> None:
        if self.reporter is not None:
            self.reporter(_progress_of(self.native.snapshot()))

    def ended(self) -> None:
        self.tick()
        self.close()

    def close(self) -> None:
        close = getattr(self.reporter, "close", None)
        if close is not None:
            close()
        self.reporter = None

    def run(self, call: Any) -> Any:
        """Runs ``call(progress, tick)`` (a blocking native call)."""
        if self.native is None:
            return call(None, None)
        try:
            out = call(self.native, self.tick)
            self.ended()
            return out
        finally:
            self.close()

    async def wait(self, call: Awaitable[T]) -> T:
        """Awaits ``call``, ticking meanwhile; a tick that raises cancels it."""
        if self.native is None:
            return await call
        task = asyncio.ensure_future(call)
        try:
            while True:
                done, _ = await asyncio.wait({task}, timeout=0.1)
                if done:
                    break
                self.tick()
            out = task.result()
            self.ended()
            return out
        except BaseException:
            task.cancel()
            raise
        finally:
            self.close()


class Session:
    """A session with a KVEX cluster, made by :func:`connect`.

    Every method blocks the calling thread only: the interpreter lock is
    released while it waits, so other threads run, and Ctrl-C interrupts the
    wait (the session stays usable; a late answer is dropped). Each takes an
    optional ``timeout`` in seconds (the session's ``call_timeout`` when
    None), past which it raises :class:`kvex.Timeout`. Threads may share a
    session, and their calls run at once (up to 8 data operations).

    The session keeps serving: while ZooKeeper cannot be reached it goes on
    with its last view of the cluster and connects ZooKeeper anew, with
    backoff; a query whose exchange with a node failed, or that a change of
    the cluster interrupted, is run once more on a fresh view (inserts and
    deletes never are: they may have taken effect in part). Use it as a
    context manager, or call :meth:`close`.
    """

    def __init__(self, native: Any) -> None:
        self._native = native
        self._closed = False

    def query(
        self, table: str, boxes: Sequence[Box], *, timeout: float | None = None, progress: ProgressArg = None
    ) -> Rows:
        """The rows of ``table`` inside any of ``boxes``.

        A box holds one closed ``(lower, upper)`` interval per dimension of
        the table (``Schema.indexed_columns()``, in that order); fewer leave
        the other dimensions open, so ``[[]]`` reads every row and ``[]``
        none. ``(-inf, inf)`` covers every value, :data:`kvex.RANGE_ALL`
        the finite ones; a lower bound above the upper selects nothing, and
        NaN lies in no interval. A box with more intervals than the table has
        dimensions, or a NaN bound, raises :class:`kvex.ProgrammingError`
        before anything is sent.

        ``progress`` is a callable given a :class:`kvex.Progress` at most
        every 100 ms while the query runs and once at its end, or ``"tqdm"``
        for a bar on standard error (needs tqdm): the bytes each node's
        answer announced in its header and what has come, and its rows
        (announced before them by the newer protocol; counted at the end by
        the older). A callable that raises stops the query with that
        exception. :attr:`Rows.info` says what each node sent."""
        _logging.check()
        shown = _CallProgress(progress)
        call = _trace.begin(self, "query", table)
        if call is None:
            return Rows(shown.run(lambda p, tick: self._native.query(table, boxes, timeout, p, tick)))
        try:
            rows = Rows(shown.run(lambda p, tick: self._native.query(table, boxes, timeout, p, tick)))
        except BaseException as e:
            call.fail(e)
            raise
        call.done(rows=len(rows), info=rows.info)
        return rows

    def scan(
        self,
        table: str,
        boxes: Sequence[Box],
        *,
        columns: Sequence[str] | None = None,
        batch_rows: int = 65536,
        timeout: float | None = None,
        progress: ProgressArg = None,
        partitions: Partitions | None = None,
    ) -> Scan:
        """The rows of ``table`` inside any of ``boxes`` (as :meth:`query`
        selects them) as a :class:`kvex.Scan`: ``pyarrow.RecordBatch``
        objects of at most ``batch_rows`` rows, made while the nodes'
        answers arrive, for results larger than memory (needs pyarrow).

        ``columns`` keeps only the named columns, in that order; a name the
        table does not have raises :class:`kvex.ProgrammingError` before
        anything is sent. ``timeout`` bounds the whole scan (None: none; a
        node's silence is still bounded by the session's
        ``response_timeout``). ``progress`` is a callable given a
        :class:`kvex.Progress` at most every 100 ms while the scan is read
        and once at its end, or ``"tqdm"`` for a bar on standard error
        (needs tqdm); a callable that raises stops the scan with that
        exception.

        ``partitions`` cuts the scan into parts asked of the nodes one after
        another, as :func:`kvex.dask.read_table` cuts a read (a number of
        slabs of the first bounded dimension, or ``{column: count or cut
        points}``), each row in exactly one part: a node answers one request
        with at most 4 GiB, so a scan of more than that from one node needs
        parts that each select less. The batches follow the parts in turn."""
        _logging.check()
        names = _check_scan_args(columns, batch_rows, timeout)
        call = _trace.begin(self, "scan", table)
        try:
            schema = self._native.schema(table, None)
            first, then = _scan_parts(schema, boxes, partitions)
            return Scan(self._native.scan(table, first, schema, names, batch_rows, timeout, then), progress, call)
        except BaseException as e:
            if call is not None:
                call.fail(e)
            raise

    def insert(self, table: str, data: Any, *, timeout: float | None = None, progress: ProgressArg = None) -> int:
        """Inserts rows; returns how many the nodes stored.

        ``data`` is a NumPy structured array, a pandas DataFrame, Arrow data
        (a pyarrow Table or RecordBatch, a polars DataFrame, a DuckDB result,
        or anything else with ``__arrow_c_stream__`` or ``__arrow_c_array__``),
        all with columns matched to the table's by name; a sequence of
        tuples in column order; or bytes packed in the table's row layout
        (``row_size`` bytes a row). Values are converted only where none can
        change (a float that is a whole number goes into an integer column,
        2.5 does not; a str is no number); anything else raises
        :class:`kvex.DataError` naming the column and the first bad row,
        before anything is sent, and so does NaN in a dimension of the table
        (no box could select that row). NaN elsewhere is a value, stored as
        it is. ``timeout`` bounds each exchange (the table's schema, then
        the insert).

        ``data`` must not change until the call returns: the driver reads
        it where it lies, on threads of its own, and what another thread
        changes meanwhile can reach the nodes unchecked or half written. A
        structured array whose records already are the table's rows byte for
        byte (each of the table's columns a field of its type, little-endian,
        at the column's offset in the row, and records of the row size with
        no padding) is checked and then sent from where it lies, without a
        copy; after such an insert was interrupted or cancelled, leave the
        array unchanged until the insert would have ended (the session still
        sends it then). Other data is packed into the table's layout first,
        in pieces shared out over the driver's threads; a view of every n-th
        record is read where it lies, at its stride.

        ``progress`` is as :meth:`query` takes it: the totals are the
        request's (its rows, and its bytes to each node), and the rows done
        are those every node has had."""
        _logging.check()
        shown = _CallProgress(progress)

        def insert() -> int:
            schema = self._native.schema(table, timeout)
            packed = data
            if _columns.is_columns(packed):
                packed = _columns.pack(_native, schema, packed)
            else:
                _columns.check_packed(_native, schema, packed)
            return shown.run(lambda p, tick: self._native.insert(table, packed, timeout, p, tick))  # type: ignore[no-any-return]

        return _trace.run(self, "insert", table, insert, affected=True)  # type: ignore[no-any-return]

    def delete(
        self, table: str, boxes: Sequence[Box], *, timeout: float | None = None, progress: ProgressArg = None
    ) -> int:
        """Deletes the rows of ``table`` inside any of ``boxes`` (as
        :meth:`query` reads them); returns how many. ``progress`` is as
        :meth:`query` takes it (the rows are known at the end)."""
        _logging.check()
        shown = _CallProgress(progress)
        return _trace.run(  # type: ignore[no-any-return]
            self,
            "delete",
            table,
            lambda: shown.run(lambda p, tick: self._native.delete(table, boxes, timeout, p, tick)),
            affected=True,
        )

    def create_table(self, schema: Schema, *, timeout: float | None = None) -> bool:
        """Creates a table; False if one of that name exists already.

        A table's columns are integers ("i8" to "i64", "u8" to "u64"),
        floats ("f32", "f64"), times ("epoch": whole seconds, "ts", "tp":
        float seconds), ranges ("i32range", "f64range", "tsrange",
        "epochrange", ...) and changes ("f64change", ...) of them; "bool",
        nullable columns and values of variable length (text, blobs,
        geometries) are refused when the :class:`Schema` is made
        (``ValueError``)."""
        _logging.check()
        return _trace.run(  # type: ignore[no-any-return]
            self, "create_table", getattr(schema, "name", None), lambda: self._native.create_table(schema, timeout)
        )

    def drop_table(self, name: str, *, timeout: float | None = None) -> bool:
        """Drops a table; False if there was none of that name."""
        _logging.check()
        return _trace.run(self, "drop_table", name, lambda: self._native.drop_table(name, timeout))  # type: ignore[no-any-return]

    def tables(self, *, timeout: float | None = None) -> list[Schema]:
        """The schemas of the tables the session knows."""
        _logging.check()
        return _trace.run(self, "tables", None, lambda: self._native.tables(timeout), len)  # type: ignore[no-any-return]

    def schema(self, name: str, *, timeout: float | None = None) -> Schema:
        """The schema of one table; :class:`kvex.UnknownTable` if there is none."""
        _logging.check()
        return _trace.run(self, "schema", name, lambda: self._native.schema(name, timeout))  # type: ignore[no-any-return]

    def nodes(self, *, timeout: float | None = None) -> list[Node]:
        """The storage nodes registered as nodes of the cluster (a
        registration whose index is outside 0..N-1 is ignored)."""
        _logging.check()
        return _trace.run(  # type: ignore[no-any-return]
            self, "nodes", None, lambda: [Node(i, a) for i, a in self._native.nodes(timeout)], len
        )

    def status(self, *, timeout: float | None = None) -> Status:
        """The session's status now. It is answered at once, whatever the
        session is doing; ``timeout`` is there for the likeness of the calls."""
        _check_timeout("timeout", timeout)
        _logging.check()
        return _trace.run(self, "status", None, lambda: Status(self._native.status()[0]))  # type: ignore[no-any-return]

    def status_reason(self, *, timeout: float | None = None) -> str | None:
        """Why the status is what it is, or None when there is nothing to
        tell; answered at once, as :meth:`status` is.

        For DISCONNECTED, why the cluster cannot be used (the liveness rule
        it fails, each registered node that cannot be reached and why); for
        COORDINATOR_ERROR, what failed. While ZooKeeper holds a value the
        session cannot use (a cluster size that is not a positive number),
        the session goes on serving from its last good view of the cluster,
        CONNECTED or DISCONNECTED, and the reason says so and why; it clears
        once the value is good again."""
        _check_timeout("timeout", timeout)
        _logging.check()
        return _trace.run(self, "status", None, lambda: self._native.status()[1] or None)  # type: ignore[no-any-return]

    def events(self, *, queue_size: int = 1024) -> Events:
        """The cluster's events from now on, as an iterator of
        :class:`kvex.Event` whose ``next`` blocks until there is one: the
        coordination service suspended, back, expired or replaced by a new
        ZooKeeper session; nodes joined and left; coverage lost and regained
        under the session's liveness rule; tables created, dropped, changed.
        Each comes once, in the order it happened. The session never waits
        for a subscriber: one that falls more than ``queue_size`` events
        behind loses the newest, and the next event it takes says how many
        (``Event.missed``). The iteration ends once the session is closed;
        closing the iterator unsubscribes."""
        return Events(self._native.events(_queue_size(queue_size)))

    def on_event(self, callback: Callable[[Event], object], *, queue_size: int = 1024) -> EventListener:
        """Calls ``callback`` with each event of :meth:`events`, one at a
        time, on a thread of the listener's own (never the session's): it
        may call the session, blocking calls among them. One that raises is
        logged (the "kvex" logger, level ERROR) and the listener goes on.
        Returns the listener; its ``close()`` unsubscribes."""
        if not callable(callback):
            raise TypeError(f"callback must be callable, not {type(callback).__name__}")
        return EventListener(self._native.events(_queue_size(queue_size)), callback)

    def metrics(self) -> dict[str, Any]:
        """What the session has counted so far, as a plain dict; answered at
        once, whatever the session is doing. The keys are in the README
        ("Metrics"): ``commands`` by kind (``count``, ``ok``, ``errors`` by
        kind, ``latency`` in seconds with ``p50``, ``p90``, ``p99`` and
        ``max``), ``rows_received``, ``rows_sent``, ``bytes_received``,
        ``bytes_sent``, ``nodes``, ``connection_sets``, ``view_reloads``,
        ``coordinator`` and ``seconds_in_status``."""
        return json.loads(self._native.metrics_json())  # type: ignore[no-any-return]

    def metrics_text(self) -> str:
        """The same counts in Prometheus' text exposition format, for a
        scrape endpoint of the program's own."""
        return self._native.metrics_text()  # type: ignore[no-any-return]

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` was called."""
        return self._closed

    def close(self) -> None:
        """Ends the session; calling it again does nothing."""
        if not self._closed:
            self._closed = True
            self._native.close()

    def __enter__(self) -> Session:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<kvex.Session{' closed' if self._closed else ''}>"


def connect(
    connect_string: str,
    *,
    liveness: Liveness = "covered",
    connect_timeout: float | None = 30.0,
    response_timeout: float | None = 120.0,
    call_timeout: float | None = 300.0,
    tls_ca_file: str | os.PathLike[str] | None = None,
    tls_cert_file: str | os.PathLike[str] | None = None,
    tls_key_file: str | os.PathLike[str] | None = None,
    zk_auth: tuple[str, str | bytes] | None = None,
    schema_acl: str | None = None,
    zk_session_timeout: float | None = 10.0,
) -> Session:
    """Opens a session and returns it once it is connected to the cluster.

    Args:
        connect_string: ZooKeeper's connect string, "host:port[,host:port...][/chroot]".
        liveness: when the cluster is usable: "covered" when every shard is
            held by a live node, "all" when every node is live.
        connect_timeout: seconds to wait for the first connection, or None.
        response_timeout: the longest silence of a node answering, in seconds.
        call_timeout: the longest a call may take, its wait for its turn
            included, in seconds, unless the call gives a ``timeout``.
        tls_ca_file: for ZooKeeper servers given with "tcp+tls://host:port":
            the PEM file of the certificates to trust (None: the system's
            trust store). A server's certificate and its name or address are
            always checked; a server that fails the check is never reached
            over plain TCP.
        tls_cert_file, tls_key_file: a client certificate chain and its key
            (PEM), for servers that ask for one; both or neither.
        zk_auth: credentials sent to ZooKeeper on every connection before
            any request (its "addauth"), as ``(scheme, credentials)``, e.g.
            ``("digest", "user:password")``. Never logged or shown; held in
            memory that is wiped when the session goes. A server that
            refuses them ends the session (CoordinatorError). A wrong digest
            password is not refused: the nodes its ACLs protect answer
            "not authorized".
        schema_acl: the ACL of the tables (schema nodes) this session
            creates, in ZooKeeper's "scheme:id:perms[,...]" form, e.g.
            "auth::cdrwa,world:anyone:r" (the creator may do anything,
            everyone may read). None: world:anyone with every permission.
            Every session that uses a table must be able to read its schema.
        zk_session_timeout: the ZooKeeper session timeout asked for, in
            seconds (the server grants one within its own bounds): how long
            ZooKeeper keeps the session while it hears nothing from it. A
            connection silent for two thirds of it is suspended
            (COORDINATOR_SUSPENDED), and one that stays lost for four thirds
            of it expires (COORDINATOR_EXPIRED).

    Raises:
        CoordinatorError: ZooKeeper cannot be reached or holds no usable
            cluster (for instance "/node-count" is missing, or holds no
            positive number).
        Unavailable: the cluster cannot be used (not enough live nodes, a
            node that cannot be reached).
        Timeout: nothing was decided within ``connect_timeout``; the
            message gives each ZooKeeper server's last reason for not
            answering, when there is one.
    """
    _check_timeout("connect_timeout", connect_timeout)
    native = _start(
        connect_string,
        liveness,
        response_timeout,
        call_timeout,
        (tls_ca_file, tls_cert_file, tls_key_file),
        zk_auth,
        schema_acl,
        zk_session_timeout,
    )
    try:
        state = native.wait_started(connect_timeout)
    except BaseException:
        native.close()
        raise
    _raise_unless_connected(native, state)
    return Session(native)


class AsyncSession:
    """A session with a KVEX cluster for asyncio programs, made by
    :func:`connect_async`. The methods are those of :class:`Session`, as
    coroutines; cancelling one abandons its command. Use it with
    ``async with``, or await :meth:`close`.
    """

    def __init__(self, native: Any) -> None:
        self._native = native
        self._closed = False

    @staticmethod
    async def _wait(call: Awaitable[T], timeout: float | None) -> T:
        # The session answers Timeout itself when a call's time is up; the
        # wait here ends a moment later at the latest.
        if timeout is None:
            return await call
        try:
            return await asyncio.wait_for(call, timeout + 0.25)
        except asyncio.TimeoutError:
            raise _errors.Timeout(f"no answer within {timeout} s") from None

    async def query(
        self, table: str, boxes: Sequence[Box], *, timeout: float | None = None, progress: ProgressArg = None
    ) -> Rows:
        """The rows of ``table`` inside any of ``boxes``; ``progress`` as
        :meth:`Session.query` takes it (called on the event loop)."""
        _logging.check()
        _check_timeout("timeout", timeout)
        shown = _CallProgress(progress)
        call = self._native.query_async(table, boxes, timeout, shown.native)
        traced = _trace.begin(self, "query", table)
        if traced is None:
            return Rows(await shown.wait(self._wait(call, timeout)))
        try:
            rows = Rows(await shown.wait(self._wait(call, timeout)))
        except BaseException as e:
            traced.fail(e)
            raise
        traced.done(rows=len(rows), info=rows.info)
        return rows

    def scan(
        self,
        table: str,
        boxes: Sequence[Box],
        *,
        columns: Sequence[str] | None = None,
        batch_rows: int = 65536,
        timeout: float | None = None,
        progress: ProgressArg = None,
        partitions: Partitions | None = None,
    ) -> AsyncScan:
        """As :meth:`Session.scan`, as an async iterator of batches
        (``async for batch in session.scan(...)``); the table's schema is
        read when the first batch is awaited, and unknown columns are
        refused then, before anything is sent."""
        _logging.check()
        names = _check_scan_args(columns, batch_rows, timeout)

        async def start() -> Any:
            schema = await self._native.schema_async(table)
            first, then = _scan_parts(schema, boxes, partitions)
            return self._native.scan(table, first, schema, names, batch_rows, timeout, then)

        return AsyncScan(start, progress, _trace.begin(self, "scan", table))

    async def insert(
        self, table: str, data: Any, *, timeout: float | None = None, progress: ProgressArg = None
    ) -> int:
        """Inserts rows given as :meth:`Session.insert` takes them; ``data``
        must not change until the insert is done (see there)."""
        _logging.check()
        _check_timeout("timeout", timeout)

        async def insert() -> int:
            schema: Schema = await self._wait(self._native.schema_async(table), timeout)
            packed = data
            if _columns.is_columns(packed):
                packed = _columns.pack(_native, schema, packed)
            else:
                _columns.check_packed(_native, schema, packed)
            shown = _CallProgress(progress)
            done: int = await shown.wait(
                self._wait(self._native.insert_async(table, packed, timeout, shown.native), timeout)
            )
            return done

        return await _trace.run_async(self, "insert", table, insert, affected=True)  # type: ignore[no-any-return]

    async def delete(
        self, table: str, boxes: Sequence[Box], *, timeout: float | None = None, progress: ProgressArg = None
    ) -> int:
        """Deletes the rows of ``table`` inside any of ``boxes``; returns how many."""
        _logging.check()
        _check_timeout("timeout", timeout)
        shown = _CallProgress(progress)
        call = self._native.delete_async(table, boxes, timeout, shown.native)
        return await _trace.run_async(  # type: ignore[no-any-return]
            self, "delete", table, lambda: shown.wait(self._wait(call, timeout)), affected=True
        )

    async def create_table(self, schema: Schema, *, timeout: float | None = None) -> bool:
        """Creates a table; False if one of that name exists already."""
        _logging.check()
        _check_timeout("timeout", timeout)
        call = self._native.create_table_async(schema, timeout)
        return await _trace.run_async(  # type: ignore[no-any-return]
            self, "create_table", getattr(schema, "name", None), lambda: self._wait(call, timeout)
        )

    async def drop_table(self, name: str, *, timeout: float | None = None) -> bool:
        """Drops a table; False if there was none of that name."""
        _logging.check()
        _check_timeout("timeout", timeout)
        call = self._native.drop_table_async(name, timeout)
        return await _trace.run_async(self, "drop_table", name, lambda: self._wait(call, timeout))  # type: ignore[no-any-return]

    async def tables(self, *, timeout: float | None = None) -> list[Schema]:
        """The schemas of the tables the session knows."""
        _logging.check()
        _check_timeout("timeout", timeout)
        call = self._native.tables_async()
        return await _trace.run_async(self, "tables", None, lambda: self._wait(call, timeout), len)  # type: ignore[no-any-return]

    async def schema(self, name: str, *, timeout: float | None = None) -> Schema:
        """The schema of one table; :class:`kvex.UnknownTable` if there is none."""
        _logging.check()
        _check_timeout("timeout", timeout)
        call = self._native.schema_async(name)
        return await _trace.run_async(self, "schema", name, lambda: self._wait(call, timeout))  # type: ignore[no-any-return]

    async def nodes(self, *, timeout: float | None = None) -> list[Node]:
        """As :meth:`Session.nodes`: the storage nodes of the cluster."""
        _logging.check()
        call = self._native.nodes_async()
        found: list[tuple[int, str]] = await _trace.run_async(
            self, "nodes", None, lambda: self._wait(call, timeout), len
        )
        return [Node(i, a) for i, a in found]

    async def status(self, *, timeout: float | None = None) -> Status:
        """The session's status now. It is answered at once, whatever the
        session is doing; ``timeout`` is there for the likeness of the calls."""
        _check_timeout("timeout", timeout)
        _logging.check()
        return _trace.run(self, "status", None, lambda: Status(self._native.status()[0]))  # type: ignore[no-any-return]

    async def status_reason(self, *, timeout: float | None = None) -> str | None:
        """As :meth:`Session.status_reason`: why the status is what it is, or None."""
        _check_timeout("timeout", timeout)
        _logging.check()
        return _trace.run(self, "status", None, lambda: self._native.status()[1] or None)  # type: ignore[no-any-return]

    def events(self, *, queue_size: int = 1024) -> AsyncEvents:
        """As :meth:`Session.events`, as an async iterator (``async for
        event in session.events()``), woken by the session as the awaited
        calls are; a plain method that returns at once."""
        return AsyncEvents(self._native.events(_queue_size(queue_size)))

    def on_event(self, callback: Callable[[Event], object], *, queue_size: int = 1024) -> EventListener:
        """As :meth:`Session.on_event`: the callback runs on a thread of its
        own, not on the event loop."""
        if not callable(callback):
            raise TypeError(f"callback must be callable, not {type(callback).__name__}")
        return EventListener(self._native.events(_queue_size(queue_size)), callback)

    def metrics(self) -> dict[str, Any]:
        """As :meth:`Session.metrics`; a plain method, not a coroutine: it never waits."""
        return json.loads(self._native.metrics_json())  # type: ignore[no-any-return]

    def metrics_text(self) -> str:
        """As :meth:`Session.metrics_text`; a plain method too."""
        return self._native.metrics_text()  # type: ignore[no-any-return]

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` was called."""
        return self._closed

    async def close(self) -> None:
        """Ends the session; calling it again does nothing."""
        if not self._closed:
            self._closed = True
            self._native.close()

    async def __aenter__(self) -> AsyncSession:
        return self

    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        await self.close()

    def __repr__(self) -> str:
        return f"<kvex.AsyncSession{' closed' if self._closed else ''}>"


async def connect_async(
    connect_string: str,
    *,
    liveness: Liveness = "covered",
    connect_timeout: float | None = 30.0,
    response_timeout: float | None = 120.0,
    call_timeout: float | None = 300.0,
    tls_ca_file: str | os.PathLike[str] | None = None,
    tls_cert_file: str | os.PathLike[str] | None = None,
    tls_key_file: str | os.PathLike[str] | None = None,
    zk_auth: tuple[str, str | bytes] | None = None,
    schema_acl: str | None = None,
    zk_session_timeout: float | None = 10.0,
) -> AsyncSession:
    """:func:`connect` for asyncio programs: the same arguments and errors."""
    _check_timeout("connect_timeout", connect_timeout)
    native = _start(
        connect_string,
        liveness,
        response_timeout,
        call_timeout,
        (tls_ca_file, tls_cert_file, tls_key_file),
        zk_auth,
        schema_acl,
        zk_session_timeout,
    )
    try:
        # The session's decision wakes this task, as a reply wakes an awaited call.
        decided = native.decided_async()
        timed_out = False
        state: tuple[int, str, bool] = (1, "", True)
        if connect_timeout is None:
            state = await decided
        else:
            try:
                state = await asyncio.wait_for(decided, connect_timeout)
            except asyncio.TimeoutError:
                timed_out = True
        if timed_out:
            # With why the ZooKeeper servers did not answer, when known.
            reason = native.status()[1]
            why = f": {reason}" if reason else ""
            raise _errors.Timeout(f"no answer to connect within {connect_timeout} s{why}")
    except BaseException:
        native.close()
        raise
    _raise_unless_connected(native, state)
    return AsyncSession(native)
