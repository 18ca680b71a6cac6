"""Spans and the duration histogram through OpenTelemetry's SDK with
in-memory exporters: names and attributes by the database conventions, one
child per node of a fan-out, an error span, a scan's span that lasts until
the scan ends, the coordinator's changes as events of a call in flight; and
nothing at all when the program set no provider."""

import asyncio
import itertools
import os
import subprocess
import sys
import time

import pytest

import kvex
from conftest import PrivateCluster, new_kvex_table

pytest.importorskip("opentelemetry.sdk")

from opentelemetry import metrics, trace  # noqa: E402
from opentelemetry.metrics import _internal as metrics_internal  # noqa: E402
from opentelemetry.sdk.metrics import MeterProvider  # noqa: E402
from opentelemetry.sdk.metrics.export import InMemoryMetricReader  # noqa: E402
from opentelemetry.sdk.trace import TracerProvider  # noqa: E402
from opentelemetry.sdk.trace.export import SimpleSpanProcessor  # noqa: E402
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter  # noqa: E402
from opentelemetry.trace import SpanKind, StatusCode  # noqa: E402
from opentelemetry.util._once import Once  # noqa: E402

ALL = [[kvex.RANGE_ALL]]
_names = itertools.count()


class Otel:
    def __init__(self):
        self.spans = InMemorySpanExporter()
        self.tracer_provider = TracerProvider()
        self.tracer_provider.add_span_processor(SimpleSpanProcessor(self.spans))
        self.reader = InMemoryMetricReader()
        self.meter_provider = MeterProvider(metric_readers=[self.reader])

    def finished(self, name=None):
        return [s for s in self.spans.get_finished_spans() if name is None or s.name == name]

    def durations(self):
        data = self.reader.get_metrics_data()
        points = []
        for rm in data.resource_metrics if data else ():
            for sm in rm.scope_metrics:
                for m in sm.metrics:
                    if m.name == "db.client.operation.duration":
                        assert m.unit == "s"
                        points += [dict(p.attributes) | {"count": p.count} for p in m.data.data_points]
        return points


@pytest.fixture
def otel(monkeypatch):
    """SDK providers set as the program's own for one test. OpenTelemetry
    lets a program set them once; its own test helpers reset the same
    globals between tests."""
    o = Otel()
    monkeypatch.setattr(trace, "_TRACER_PROVIDER_SET_ONCE", Once())
    monkeypatch.setattr(trace, "_TRACER_PROVIDER", None)
    monkeypatch.setattr(metrics_internal, "_METER_PROVIDER_SET_ONCE", Once())
    monkeypatch.setattr(metrics_internal, "_METER_PROVIDER", None)
    trace.set_tracer_provider(o.tracer_provider)
    metrics.set_meter_provider(o.meter_provider)
    yield o
    o.tracer_provider.shutdown()
    o.meter_provider.shutdown()


@pytest.fixture(scope="module")
def session(cluster):
    with kvex.connect(cluster) as s:
        yield s


def port_of(address):
    return int(address.rsplit(":", 1)[1])


def test_calls_are_client_spans_with_a_child_per_node(session, otel):
    schema = new_kvex_table(session, [("k", "u64"), ("x", "f64")], "trace_t")
    name = schema.name
    assert session.insert(name, [(i, i * 0.5) for i in range(30)]) == 30
    rows = session.query(name, ALL)
    assert len(rows) == 30

    (insert,) = otel.finished(f"insert {name}")
    assert insert.kind is SpanKind.CLIENT
    assert dict(insert.attributes) == {
        "db.system.name": "kvex",
        "db.operation.name": "insert",
        "db.collection.name": name,
        "kvex.response.affected_rows": 30,
    }
    assert otel.finished(f"create_table {name}")[0].attributes["db.operation.name"] == "create_table"

    (query,) = [s for s in otel.finished(f"query {name}") if s.parent is None]
    assert query.kind is SpanKind.CLIENT and query.status.status_code is StatusCode.UNSET
    assert query.attributes["db.system.name"] == "kvex"
    assert query.attributes["db.operation.name"] == "query"
    assert query.attributes["db.collection.name"] == name
    assert query.attributes["db.response.returned_rows"] == 30
    assert "server.address" not in query.attributes  # three nodes: none is the one meant

    children = [s for s in otel.finished() if s.parent is not None and s.parent.span_id == query.context.span_id]
    info = {n.index: n for n in rows.info.nodes}
    assert sorted(c.attributes["kvex.node.index"] for c in children) == sorted(info) == [0, 1, 2]
    for child in children:
        node = info[child.attributes["kvex.node.index"]]
        assert child.kind is SpanKind.CLIENT
        assert child.context.trace_id == query.context.trace_id
        assert child.attributes["server.address"] == node.address.rsplit(":", 1)[0]
        assert child.attributes["server.port"] == port_of(node.address)
        assert child.attributes["db.response.returned_rows"] == node.rows
        assert child.attributes["kvex.response.bytes"] == node.bytes > 0
        assert child.attributes.get("kvex.server.exec_time") == node.exec_time
        assert child.attributes.get("kvex.query.id") == node.query_id
        assert query.start_time <= child.start_time <= child.end_time <= query.end_time
    assert sum(c.attributes["db.response.returned_rows"] for c in children) == 30

    # The table calls and the status are spans too, without a table where none is meant.
    session.tables()
    session.status()
    assert otel.finished("tables")[0].attributes["db.response.returned_rows"] >= 1
    assert "db.collection.name" not in otel.finished("status")[0].attributes

    durations = otel.durations()
    ops = {(p["db.operation.name"], p.get("db.collection.name")) for p in durations}
    assert {("insert", name), ("query", name), ("tables", None)} <= ops
    assert all("error.type" not in p for p in durations)
    session.drop_table(name)


def test_an_unknown_table_makes_an_error_span(session, otel):
    with pytest.raises(kvex.UnknownTable):
        session.query("trace_no_such_table", ALL)
    (span,) = otel.finished("query trace_no_such_table")
    assert span.status.status_code is StatusCode.ERROR
    assert span.attributes["error.type"] == "kvex.UnknownTable"
    assert "db.response.returned_rows" not in span.attributes
    assert [e.name for e in span.events] == ["exception"]
    (point,) = [p for p in otel.durations() if p.get("db.collection.name") == "trace_no_such_table"]
    assert point["error.type"] == "kvex.UnknownTable" and point["count"] == 1


def test_a_scan_span_lasts_until_the_scan_ends(session, otel):
    pytest.importorskip("pyarrow")
    schema = new_kvex_table(session, [("k", "u64"), ("x", "f64")], "trace_scan")
    session.insert(schema.name, [(i, float(i)) for i in range(50)])
    otel.spans.clear()
    scan = session.scan(schema.name, ALL, batch_rows=10)
    got = next(scan).num_rows
    assert otel.finished(f"scan {schema.name}") == []  # still under way
    got += sum(b.num_rows for b in scan)
    assert got == 50
    (span,) = [s for s in otel.finished(f"scan {schema.name}") if s.parent is None]
    assert span.attributes["db.response.returned_rows"] == 50
    assert span.attributes["db.operation.name"] == "scan"
    children = [s for s in otel.finished() if s.parent is not None and s.parent.span_id == span.context.span_id]
    assert sorted(c.attributes["kvex.node.index"] for c in children) == [0, 1, 2]
    assert sum(c.attributes["db.response.returned_rows"] for c in children) == 50

    # A scan that fails at its start is an error span; one closed early ends its span.
    with pytest.raises(kvex.UnknownTable):
        session.scan("trace_no_such_scan", ALL)
    assert otel.finished("scan trace_no_such_scan")[0].attributes["error.type"] == "kvex.UnknownTable"
    early = session.scan(schema.name, ALL, batch_rows=10)
    next(early)
    early.close()
    assert len([s for s in otel.finished(f"scan {schema.name}") if s.parent is None]) == 2
    session.drop_table(schema.name)


def test_awaited_calls_are_spans(cluster, otel):
    async def main():
        async with await kvex.connect_async(cluster) as s:
            with pytest.raises(kvex.UnknownTable):
                await s.query("trace_async_missing", ALL)
            await s.tables()

    asyncio.run(main())
    (span,) = otel.finished("query trace_async_missing")
    assert span.attributes["error.type"] == "kvex.UnknownTable"
    assert otel.finished("tables")


def test_nothing_is_traced_or_imported_without_a_provider(cluster, otel, monkeypatch):
    # Providers unset: opentelemetry is imported, but nothing wants spans.
    monkeypatch.setattr(trace, "_TRACER_PROVIDER", None)
    monkeypatch.setattr(metrics_internal, "_METER_PROVIDER", None)
    with kvex.connect(cluster) as s:
        s.tables()
        with pytest.raises(kvex.UnknownTable):
            s.query("trace_untraced", ALL)
    assert otel.finished() == []
    # A program that never imported opentelemetry does not import it through kvex.
    code = (
        "import sys, kvex\n"
        f"with kvex.connect({cluster!r}) as s:\n"
        "    s.tables()\n"
        "assert not [m for m in sys.modules if m.startswith('opentelemetry')], 'imported'\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ))
    assert out.returncode == 0, out.stderr


@pytest.fixture(scope="module")
def private(tmp_path_factory):
    c = PrivateCluster(tmp_path_factory.mktemp("trace-cluster"))
    yield c
    c.close()


def test_coordinator_changes_are_events_of_the_calls_in_flight(private, otel):
    pytest.importorskip("pyarrow")
    with kvex.connect(private.connect, zk_session_timeout=6.0) as s:
        schema = new_kvex_table(s, [("k", "u64")], "trace_flight")
        s.insert(schema.name, [(i,) for i in range(20)])
        events = s.events()
        scan = s.scan(schema.name, ALL, batch_rows=1)
        next(scan)
        call = scan._core.call  # the scan's span, open while the scan is
        with private.frozen_zookeeper():
            e = events.get(60)
            assert e is not None and e.kind is kvex.EventKind.COORDINATOR_SUSPENDED
        e = events.get(60)
        assert e is not None and e.kind is kvex.EventKind.COORDINATOR_RECONNECTED
        deadline = time.monotonic() + 60
        while len(call.span.events) < 2:
            assert time.monotonic() < deadline, call.span.events
            time.sleep(0.01)
        rest = sum(b.num_rows for b in scan)
        assert rest == 19
        (span,) = [x for x in otel.finished(f"scan {schema.name}") if x.parent is None]
        assert [ev.name for ev in span.events] == ["COORDINATOR_SUSPENDED", "COORDINATOR_RECONNECTED"]
        assert span.events[0].attributes["kvex.event.detail"].startswith("ZooKeeper session 0x")
        # A call that began after the changes has none of them.
        s.tables()
        assert otel.finished("tables")[-1].events == ()
        s.drop_table(schema.name)
        events.close()
