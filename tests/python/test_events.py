"""The cluster's events against a ZooKeeper and dev nodes of this module's
own: a node stopped and started again, ZooKeeper frozen for less and for
more than the session timeout, tables created, changed and dropped by
another client; each event once, in order, and nothing else. Callbacks that
call the session or raise, the async iterator, and a subscriber that falls
behind."""

import asyncio
import itertools
import logging
import threading
import time

import pytest
from kazoo.client import KazooClient

import kvex
from conftest import PrivateCluster

K = kvex.EventKind
ALL = [[kvex.RANGE_ALL]]
_names = itertools.count()


@pytest.fixture(scope="module")
def private(tmp_path_factory):
    c = PrivateCluster(tmp_path_factory.mktemp("events-cluster"))
    yield c
    c.close()


@pytest.fixture
def zk(private):
    client = KazooClient(hosts=private.connect)
    client.start(timeout=10)
    yield client
    client.stop()
    client.close()


def take(events, n, timeout=60.0):
    """The next `n` events, each within `timeout`."""
    got = []
    for _ in range(n):
        e = events.get(timeout)
        assert e is not None, f"after {[x.kind.name for x in got]}: no event within {timeout} s"
        got.append(e)
    return got


def marker_table(zk):
    """Creates a table through another client: its TABLE_CREATED comes after
    every event of what happened before it, so a subscriber that takes it
    next has been told of nothing extra."""
    name = f"marker{next(_names)}"
    schema = kvex.Schema(name, [("k", "u64")])
    zk.create(f"/vorn-schema/hx/{name}", schema.to_json().encode())
    return name


def assert_nothing_else(zk, *subscriptions):
    name = marker_table(zk)
    for events in subscriptions:
        e = events.get(60)
        assert e is not None and (e.kind, e.table) == (K.TABLE_CREATED, name), e
    zk.delete(f"/vorn-schema/hx/{name}")
    for events in subscriptions:
        e = events.get(60)
        assert e is not None and (e.kind, e.table) == (K.TABLE_DROPPED, name), e


def wait_until(condition, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not met in time"
        time.sleep(0.01)


# ---- Tables ---------------------------------------------------------------------------


def test_tables_created_changed_and_dropped_by_another_client(private, zk):
    with kvex.connect(private.connect) as s, kvex.connect(private.connect) as other, s.events() as events:
        name = f"ev_t{next(_names)}"
        schema = kvex.Schema(name, [("x", "f64"), ("y", "f64")])
        assert other.create_table(schema)
        created = events.get(60)
        assert (created.kind, created.table, created.node, created.missed) == (K.TABLE_CREATED, name, None, 0)
        assert abs(created.time - time.time()) < 60
        # Another client rewrites the schema: its dimensions change.
        changed = kvex.Schema(name, [("x", "f64"), ("y", "f64")])
        changed.weights = [1.0, 0.0]
        zk.set(f"/vorn-schema/hx/{name}", changed.to_json().encode())
        assert [(e.kind, e.table) for e in take(events, 1)] == [(K.SCHEMA_CHANGED, name)]
        # A value no reader takes: the table cannot be used, which is a change too.
        zk.set(f"/vorn-schema/hx/{name}", b'{"name": ')
        e = events.get(60)
        assert (e.kind, e.table, e.detail) == (K.SCHEMA_CHANGED, name, "its schema cannot be read")
        assert other.drop_table(name)
        assert [(e.kind, e.table) for e in take(events, 1)] == [(K.TABLE_DROPPED, name)]
        assert_nothing_else(zk, events)


def test_the_iteration_ends_with_the_session(private):
    s = kvex.connect(private.connect)
    events = s.events()
    s.close()
    assert list(events) == []
    assert s.events().get(0) is None  # one made afterwards has ended already
    with kvex.connect(private.connect) as other, pytest.raises(ValueError, match="queue_size must be from 1"):
        other.events(queue_size=0)


def test_a_subscriber_that_falls_behind_is_told_how_many_it_lost(private, zk):
    with kvex.connect(private.connect) as s, s.events(queue_size=1) as events:
        a, b, c = (f"ev_lag{next(_names)}" for _ in range(3))
        for name in (a, b):
            zk.create(f"/vorn-schema/hx/{name}", kvex.Schema(name, [("k", "u64")]).to_json().encode())
        wait_until(lambda: events.missed == 1)
        first = events.get(60)
        assert (first.kind, first.table, first.missed) == (K.TABLE_CREATED, a, 0)
        zk.create(f"/vorn-schema/hx/{c}", kvex.Schema(c, [("k", "u64")]).to_json().encode())
        after = events.get(60)
        assert (after.kind, after.table, after.missed) == (K.TABLE_CREATED, c, 1)
        for name in (a, b, c):
            zk.delete(f"/vorn-schema/hx/{name}")


# ---- Callbacks --------------------------------------------------------------------------


def test_a_callback_may_call_the_session_and_one_that_raises_is_logged(private, zk, caplog):
    with kvex.connect(private.connect) as s:
        results = []
        done = threading.Event()
        threads = set()

        def callback(e):
            threads.add(threading.current_thread().name)
            if e.kind is K.TABLE_CREATED and e.table.startswith("ev_cb_raise"):
                raise RuntimeError("this callback fails")
            if e.kind is K.TABLE_CREATED:
                # A blocking query on the very session, from its callback.
                results.append(len(s.query(e.table, ALL)))
                done.set()

        with caplog.at_level(logging.ERROR, logger="kvex"), s.on_event(callback):
            raising = f"ev_cb_raise{next(_names)}"
            zk.create(f"/vorn-schema/hx/{raising}", kvex.Schema(raising, [("k", "u64")]).to_json().encode())
            name = f"ev_cb{next(_names)}"
            s.create_table(kvex.Schema(name, [("k", "u64"), ("x", "f64")]))
            assert done.wait(60)
        assert results == [0]
        assert threading.current_thread().name not in threads
        raised = [r for r in caplog.records if r.name == "kvex" and "An event callback raised" in r.getMessage()]
        assert len(raised) == 1 and raised[0].levelno == logging.ERROR
        assert "this callback fails" in caplog.text
        s.drop_table(name)
        zk.delete(f"/vorn-schema/hx/{raising}")
        assert s.status() is kvex.Status.CONNECTED


def test_async_events_are_woken_by_the_session(private, zk):
    async def main():
        async with await kvex.connect_async(private.connect) as s:
            events = s.events()
            name = f"ev_async{next(_names)}"
            other = kvex.connect(private.connect)
            try:
                # Cancelling a wait loses nothing.
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(events.__anext__(), 0.05)
                await asyncio.get_running_loop().run_in_executor(
                    None, other.create_table, kvex.Schema(name, [("k", "u64")])
                )
                first = await asyncio.wait_for(events.__anext__(), 60)
                assert (first.kind, first.table) == (K.TABLE_CREATED, name)
                await asyncio.get_running_loop().run_in_executor(None, other.drop_table, name)
                second = await asyncio.wait_for(events.__anext__(), 60)
                assert (second.kind, second.table) == (K.TABLE_DROPPED, name)
            finally:
                other.close()
            await s.close()
            assert [e async for e in events] == []

    asyncio.run(main())


# ---- Nodes ------------------------------------------------------------------------------


def test_a_node_stopped_and_started_again(private, zk):
    with (
        kvex.connect(private.connect, liveness="covered") as covered,
        kvex.connect(private.connect, liveness="all") as all_live,
        covered.events() as heard_covered,
        all_live.events() as heard_all,
    ):
        old = next(n for n in covered.nodes() if n.index == 1)
        private.stop_node(1)
        address = private.start_node(1)
        # With two nodes the other one holds node 1's shard: still covered.
        got = take(heard_covered, 2)
        assert [(e.kind, e.node) for e in got] == [(K.NODE_LEFT, old), (K.NODE_JOINED, kvex.Node(1, address))]
        got = take(heard_all, 4)
        assert [e.kind for e in got] == [K.NODE_LEFT, K.COVERAGE_LOST, K.NODE_JOINED, K.COVERAGE_REGAINED]
        assert got[0].node == old and got[2].node == kvex.Node(1, address)
        assert got[1].detail == "Not enough live nodes"
        assert got[3].detail is None
        assert_nothing_else(zk, heard_covered, heard_all)


# ---- ZooKeeper frozen -----------------------------------------------------------------


def test_zookeeper_frozen_shorter_than_the_session_timeout(private, zk):
    # Suspended after two thirds of the timeout without an answer; thawed
    # then, ZooKeeper still holds the session, which comes back.
    with kvex.connect(private.connect, zk_session_timeout=6.0) as s, s.events() as events:
        with private.frozen_zookeeper():
            e = events.get(60)
            assert e is not None and e.kind is K.COORDINATOR_SUSPENDED, e
        e = events.get(60)
        assert e is not None and e.kind is K.COORDINATOR_RECONNECTED, e
        assert e.detail.startswith("ZooKeeper session 0x")
        assert_nothing_else(zk, events)
        assert s.status() is kvex.Status.CONNECTED


def test_zookeeper_frozen_longer_than_the_session_timeout(private, zk):
    # Nothing heard for four thirds of the timeout: the session expires, and
    # a new one replaces it once ZooKeeper answers again.
    with kvex.connect(private.connect, zk_session_timeout=2.0) as s, s.events() as events:
        with private.frozen_zookeeper():
            got = take(events, 2)
            assert [e.kind for e in got] == [K.COORDINATOR_SUSPENDED, K.COORDINATOR_EXPIRED]
        e = events.get(60)
        assert e is not None and e.kind is K.COORDINATOR_NEW_SESSION, e
        assert e.detail != got[1].detail  # another ZooKeeper session
        assert_nothing_else(zk, events)
        name = f"ev_after{next(_names)}"
        s.create_table(kvex.Schema(name, [("k", "u64")]))
        wait_until(lambda: name in [t.name for t in s.tables()])
        assert s.query(name, ALL).info.rows == 0
        s.drop_table(name)
