"""Traces and the duration histogram through OpenTelemetry, when the program
uses it.

Nothing is imported here: a program that never imported opentelemetry set
no tracer provider, and then every call costs one dictionary lookup. Once
opentelemetry is imported, a call looks at whether a tracer provider (for
spans) or a meter provider (for ``db.client.operation.duration``) has been
set, and does nothing more while neither has.

Each call of a session is one CLIENT span named "<operation> <table>" (or
the operation alone) with the stable database conventions: db.system.name
"kvex", db.operation.name, db.collection.name, db.response.returned_rows,
error.type (and db.response.status_code, the node's status) on failure, and
server.address/server.port where one node is meant. A query's or a scan's
span has one child per node asked, made from what that node sent (its rows,
bytes, the server's execution time and query id); a scan's span lasts until
the scan ends. While calls are in flight, the coordinator's state changes
are events of their spans.
"""

from __future__ import annotations

import sys
import threading
import time
from typing import Any

from . import _info

SYSTEM = "kvex"
_ERROR_PREFIX = "kvex."

# The modules as the program imported them, found once they are there.
_trace_api: Any = None
_metrics_api: Any = None
_StatusCode: Any = None
_SpanKind: Any = None
_set_span_in_context: Any = None

# What was made for the providers seen last: made anew should one change
# (which OpenTelemetry allows once, and tests do more often).
_tracer_for: Any = None
_tracer: Any = None
_meter_for: Any = None
_histogram: Any = None
_lock = threading.Lock()

_COORDINATOR_KINDS = frozenset({0, 1, 2, 3})


def _find_modules() -> None:
    global _trace_api, _metrics_api, _StatusCode, _SpanKind, _set_span_in_context
    trace_api = sys.modules.get("opentelemetry.trace")
    if trace_api is not None and _trace_api is None:
        _StatusCode = trace_api.StatusCode
        _SpanKind = trace_api.SpanKind
        _set_span_in_context = trace_api.set_span_in_context
        _trace_api = trace_api
    if _metrics_api is None:
        # Where the meter provider set is kept.
        _metrics_api = sys.modules.get("opentelemetry.metrics._internal")


def _tracer_now() -> Any:
    """The tracer of the tracer provider set, or None while none is."""
    global _tracer_for, _tracer
    provider = getattr(_trace_api, "_TRACER_PROVIDER", None)
    if provider is None:
        return None
    if provider is not _tracer_for:
        from . import __version__

        with _lock:
            _tracer = provider.get_tracer("kvex", __version__)
            _tracer_for = provider
    return _tracer


def _histogram_now() -> Any:
    """db.client.operation.duration of the meter provider set, or None."""
    global _meter_for, _histogram
    provider = getattr(_metrics_api, "_METER_PROVIDER", None)
    if provider is None:
        return None
    if provider is not _meter_for:
        from . import __version__

        with _lock:
            meter = provider.get_meter("kvex", __version__)
            _histogram = meter.create_histogram(
                "db.client.operation.duration",
                unit="s",
                description="Duration of database client operations.",
                explicit_bucket_boundaries_advisory=[0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 10],
            )
            _meter_for = provider
    return _histogram


def begin(owner: Any, operation: str, table: str | None = None) -> Call | None:
    """A traced call of `owner` (a session), or None when nothing wants it:
    the one check made on every call."""
    if _trace_api is None or _metrics_api is None:
        if "opentelemetry" not in sys.modules:
            return None
        _find_modules()
    tracer = _tracer_now()
    histogram = _histogram_now()
    if tracer is None and histogram is None:
        return None
    call = Call(owner, tracer, histogram, operation, table)
    # A span sampled out, and no histogram: nothing is left to do.
    return call if call.span is not None or histogram is not None else None


def error_type(exc: BaseException) -> str:
    cls = type(exc)
    if cls.__module__.startswith("kvex"):
        return _ERROR_PREFIX + cls.__qualname__
    if cls.__module__ == "builtins":
        return cls.__qualname__
    return f"{cls.__module__}.{cls.__qualname__}"


def _host_port(address: str) -> tuple[str, int | None]:
    host, sep, port = address.rpartition(":")
    if not sep:
        return address, None
    try:
        return host.strip("[]"), int(port)
    except ValueError:
        return address, None


class Call:
    """One call's span and its duration."""

    __slots__ = ("owner", "span", "histogram", "attributes", "start", "start_ns", "ended")

    def __init__(self, owner: Any, tracer: Any, histogram: Any, operation: str, table: str | None) -> None:
        attributes: dict[str, Any] = {"db.system.name": SYSTEM, "db.operation.name": operation}
        if table is not None:
            attributes["db.collection.name"] = table
        self.owner = owner
        self.histogram = histogram
        self.attributes = attributes
        self.ended = False
        self.start = time.perf_counter()
        self.start_ns = time.time_ns()
        self.span = None
        if tracer is not None:
            name = f"{operation} {table}" if table is not None else operation
            self.span = tracer.start_span(name, kind=_SpanKind.CLIENT, attributes=attributes, start_time=self.start_ns)
            if self.span.is_recording():
                _in_flight(owner).add(self)
            else:
                self.span.end()
                self.span = None

    def event(self, name: str, attributes: dict[str, Any], when_ns: int) -> None:
        span = self.span
        if span is not None and not self.ended:
            span.add_event(name, attributes, timestamp=when_ns)

    def done(self, rows: int | None = None, info: Any = None, affected: int | None = None) -> None:
        """The call succeeded: `rows` returned, `info` the nodes' answers."""
        if self.ended:
            return
        self.ended = True
        span = self.span
        if span is not None:
            if rows is not None:
                span.set_attribute("db.response.returned_rows", rows)
            if affected is not None:
                span.set_attribute("kvex.response.affected_rows", affected)
            nodes: tuple[_info.NodeInfo, ...] = info.nodes if info is not None else ()
            if len(nodes) == 1:
                self._server(nodes[0].address)
            if nodes:
                context = _set_span_in_context(span)
                for node in nodes:
                    self._node_span(node, context)
        self._finish(None)

    def fail(self, exc: BaseException) -> None:
        if self.ended:
            return
        self.ended = True
        kind = error_type(exc)
        self.attributes["error.type"] = kind
        span = self.span
        if span is not None:
            span.set_attribute("error.type", kind)
            status = getattr(exc, "status", None)
            if isinstance(status, int):
                span.set_attribute("db.response.status_code", str(status))
            span.record_exception(exc)
            span.set_status(_StatusCode.ERROR, str(exc))
        self._finish(kind)

    def _server(self, address: str) -> None:
        host, port = _host_port(address)
        assert self.span is not None
        self.span.set_attribute("server.address", host)
        if port is not None:
            self.span.set_attribute("server.port", port)

    def _node_span(self, node: _info.NodeInfo, context: Any) -> None:
        tracer = _tracer
        parent = self.span
        if tracer is None or parent is None:
            return
        host, port = _host_port(node.address)
        attributes: dict[str, Any] = dict(self.attributes)
        attributes.pop("error.type", None)
        attributes["server.address"] = host
        if port is not None:
            attributes["server.port"] = port
        attributes["db.response.returned_rows"] = node.rows
        attributes["kvex.node.index"] = node.index
        attributes["kvex.response.bytes"] = node.bytes
        if node.exec_time is not None:
            attributes["kvex.server.exec_time"] = node.exec_time
        if node.query_id is not None:
            attributes["kvex.query.id"] = node.query_id
        if node.first_byte is not None:
            attributes["kvex.response.first_byte"] = node.first_byte
        end_ns = time.time_ns()
        if node.last_byte is not None:
            end_ns = min(end_ns, self.start_ns + int(node.last_byte * 1e9))
        name = getattr(parent, "name", None) or attributes["db.operation.name"]
        child = tracer.start_span(
            name,
            context=context,
            kind=_SpanKind.CLIENT,
            attributes=attributes,
            start_time=self.start_ns,
        )
        child.end(end_time=max(end_ns, self.start_ns))

    def _finish(self, error: str | None) -> None:
        if self.histogram is not None:
            self.histogram.record(time.perf_counter() - self.start, self.attributes)
        if self.span is not None:
            _in_flight(self.owner).discard(self)
            self.span.end()


# ---- The coordinator's changes as events of the calls in flight ----------------------


class _InFlight:
    """The traced calls of one session under way, and a listener of its
    coordinator events that adds them to their spans. The listener starts
    with the session's first traced call."""

    def __init__(self, owner: Any) -> None:
        self.calls: set[Call] = set()
        self.lock = threading.Lock()
        self.watching = False
        self.owner = owner

    def add(self, call: Call) -> None:
        with self.lock:
            self.calls.add(call)
            if self.watching:
                return
            self.watching = True
        native = getattr(self.owner, "_native", None)
        if native is not None:
            threading.Thread(target=self._watch, args=(native.events(),), name="kvex-trace-events", daemon=True).start()

    def discard(self, call: Call) -> None:
        with self.lock:
            self.calls.discard(call)

    def _watch(self, events: Any) -> None:
        while True:
            raw = events.next(None)
            if raw is None:
                return
            kind, when, _, _, _, detail, _ = raw
            if kind not in _COORDINATOR_KINDS:
                continue
            from ._events import EventKind

            attributes = {"kvex.event.kind": EventKind(kind).name}
            if detail:
                attributes["kvex.event.detail"] = detail
            # Under the lock: a call ends its span only once it is off the set.
            with self.lock:
                for call in self.calls:
                    call.event(EventKind(kind).name, attributes, int(when * 1e9))


def _in_flight(owner: Any) -> _InFlight:
    found = owner.__dict__.get("_trace_in_flight")
    if found is None:
        with _lock:
            found = owner.__dict__.get("_trace_in_flight")
            if found is None:
                found = _InFlight(owner)
                owner.__dict__["_trace_in_flight"] = found
    return found  # type: ignore[no-any-return]


def run(owner: Any, operation: str, table: str | None, fn: Any, returned: Any = None, affected: bool = False) -> Any:
    """`fn()` as a traced call of `owner`; `returned(result)` the rows it
    returned, `affected` when the result is a count of rows written."""
    call = begin(owner, operation, table)
    if call is None:
        return fn()
    try:
        out = fn()
    except BaseException as e:
        call.fail(e)
        raise
    call.done(rows=returned(out) if returned is not None else None, affected=out if affected else None)
    return out


async def run_async(
    owner: Any, operation: str, table: str | None, fn: Any, returned: Any = None, affected: bool = False
) -> Any:
    """:func:`run` for a coroutine function."""
    call = begin(owner, operation, table)
    if call is None:
        return await fn()
    try:
        out = await fn()
    except BaseException as e:
        call.fail(e)
        raise
    call.done(rows=returned(out) if returned is not None else None, affected=out if affected else None)
    return out
