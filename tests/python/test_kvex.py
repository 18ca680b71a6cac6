"""The kvex package against a local cluster: every method blocking and
awaited, the errors by kind, time limits, Ctrl-C, threads, fork and the
bridge to logging."""

import asyncio
import contextlib
import gc
import itertools
import logging
import multiprocessing
import os
import pickle
import re
import selectors
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest
from kazoo.client import KazooClient
from kazoo.exceptions import NoAuthError

import kvex
from conftest import new_kvex_table

_names = itertools.count()
ALL = [[kvex.RANGE_ALL]]


@pytest.fixture(scope="module")
def session(cluster):
    with kvex.connect(cluster) as s:
        yield s


def make_table(session, cols=(("x", "f64"), ("y", "i32"))):
    return new_kvex_table(session, cols)


def rows_of(schema, rows):
    size = schema.row_type.row_size
    return b"".join(struct.pack("<di", x, y).ljust(size, b"\0") for x, y in rows)


def _all_threads_stopped(pid):
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                # The state follows the command's closing parenthesis.
                if f.read().rsplit(")", 1)[1].split()[0] not in ("T", "t"):
                    return False
        except FileNotFoundError:
            continue
    return True


@contextlib.contextmanager
def stopped(cluster_env, node):
    """Node `node` does not answer while the block runs (SIGSTOP), briefly
    enough that its ZooKeeper registration stays."""
    pid = int(cluster_env[f"NODE_{node}_PID"])
    os.kill(pid, signal.SIGSTOP)
    try:
        # The stop is delivered asynchronously: on a loaded machine the node
        # could still answer a request sent at once. Wait until every thread
        # of it has stopped.
        deadline = time.monotonic() + 10
        while not _all_threads_stopped(pid):
            assert time.monotonic() < deadline, f"node {node} did not stop"
            time.sleep(0.001)
        yield
    finally:
        os.kill(pid, signal.SIGCONT)


# ---- Connecting -------------------------------------------------------------------


def test_connect_and_close(cluster):
    with kvex.connect(cluster, liveness="all") as s:
        assert s.status() is kvex.Status.CONNECTED
        assert [n.index for n in s.nodes()] == [0, 1, 2]
        assert not s.closed
    assert s.closed
    s.close()  # again: nothing happens
    with pytest.raises(kvex.SessionClosed):
        s.tables()
    assert s.status() is kvex.Status.CLOSED
    # At once after close, whatever the session was still doing.
    for _ in range(10):
        s = kvex.connect(cluster)
        s.close()
        assert s.status() is kvex.Status.CLOSED


@pytest.mark.parametrize(
    "tree, kwargs, error, text",
    [
        ({}, {"connect_string": ""}, kvex.CoordinatorError,
         "Coordinator service unreachable - empty connect string"),
        ({"/hexaplex-nodes": b"", "/vorn-schema/hx": b""}, {}, kvex.CoordinatorError,
         "Coordination property /node-count missing - node not exists"),
        ({"/node-count": b"5", "/hexaplex-nodes": b"", "/vorn-schema/hx": b""}, {}, kvex.Unavailable,
         "cannot connect to the cluster: Not enough live nodes"),
        ({"/node-count": b"0", "/hexaplex-nodes": b"", "/vorn-schema/hx": b""}, {"liveness": "sometimes"},
         ValueError, "liveness must be 'covered' or 'all', not 'sometimes'"),
    ],
)
def test_connect_raises_the_reason(cluster, tree, kwargs, error, text):
    root = f"/kvex_connect{next(_names)}"
    zk = KazooClient(hosts=cluster)
    zk.start(timeout=10)
    try:
        zk.ensure_path(root)
        for path, data in tree.items():
            zk.create(root + path, data, makepath=True)
        args = {"connect_string": cluster + root, **kwargs}
        with pytest.raises(error) as e:
            kvex.connect(**args)
        assert str(e.value) == text
    finally:
        zk.delete(root, recursive=True)
        zk.stop()


def test_tls_settings_reach_the_session(cluster, tmp_path):
    # The certificate checks themselves are the core's (and tested there):
    # here, that what is given arrives, and what is wrong is said.
    with pytest.raises(ValueError, match="tls_cert_file and tls_key_file go together"):
        kvex.connect(cluster, tls_cert_file=tmp_path / "client.pem")
    with pytest.raises(TypeError, match="tls_ca_file must be a path or None, not int"):
        kvex.connect(cluster, tls_ca_file=3)
    missing = tmp_path / "no-ca.pem"
    with pytest.raises(kvex.CoordinatorError, match=f'TLS setting: cannot use the CA file "{missing}"'):
        kvex.connect("tcp+tls://" + cluster, tls_ca_file=missing, connect_timeout=10)
    # A port that does not speak TLS is never used over plain TCP.
    with pytest.raises(kvex.CoordinatorError, match=f"TLS handshake with {cluster} failed"):
        kvex.connect("tcp+tls://" + cluster, connect_timeout=30)


def test_zk_auth_and_schema_acl(cluster, session, caplog):
    # Every level of every logger: none may ever carry the password.
    caplog.set_level(1, logger="kvex")
    password = "pw-7c1d0e"
    with kvex.connect(cluster, zk_auth=("digest", f"alice:{password}"), schema_acl="auth::cdrwa,world:anyone:r") as owner:
        assert password not in repr(owner)
        schema = make_table(owner)
        # Readable by every session, writable only by its owner.
        for _ in range(2000):
            if schema.name in [t.name for t in session.tables()]:
                break
            time.sleep(0.002)
        assert str(session.schema(schema.name)) == str(schema)
        zk = KazooClient(hosts=cluster)
        zk.start(timeout=10)
        try:
            path = f"/vorn-schema/hx/{schema.name}"
            assert [(a.id.scheme, a.perms) for a in zk.get_acls(path)[0]] == [("digest", 31), ("world", 1)]
            with pytest.raises(NoAuthError):
                zk.set(path, b"{}")
        finally:
            zk.stop()
        assert owner.drop_table(schema.name) is True
    with pytest.raises(kvex.CoordinatorError) as e:
        kvex.connect(cluster, zk_auth=("nosuch", password.encode()), connect_timeout=30)
    assert re.fullmatch(
        r'Coordinator service unreachable - ZooKeeper authentication failed: \S+ refused the credentials \(scheme "nosuch"\): authentication failed',
        str(e.value),
    ), str(e.value)
    for bad, error, text in [
        ("digest", TypeError, r"zk_auth must be a \(scheme, credentials\) tuple"),
        (("digest", 3), TypeError, "zk_auth's credentials must be str or bytes, not int"),
        (("", password), TypeError, "zk_auth's scheme must be a non-empty str"),
    ]:
        with pytest.raises(error, match=text) as e:
            kvex.connect(cluster, zk_auth=bad)
        assert password not in str(e.value)
    with pytest.raises(ValueError, match='schema_acl: invalid ACL entry "world": expected scheme:id:perms'):
        kvex.connect(cluster, schema_acl="world")
    assert caplog.records, "the driver's records reach logging"
    for r in caplog.records:
        assert password not in r.getMessage()


def test_connector_reads_credentials_where_it_names_them(cluster, session, tmp_path, monkeypatch):
    # A connector carries where the password is, never the password: what
    # travels (its repr, its pickle) holds no secret, and each process that
    # connects reads the credentials then.
    password = "pw-91be2f"
    monkeypatch.setenv("KVEX_TEST_ZK_AUTH", f"carol:{password}")
    by_env = kvex.Connector(cluster, zk_auth_env="KVEX_TEST_ZK_AUTH", schema_acl="auth::cdrwa,world:anyone:r")
    travelled = pickle.dumps(by_env)
    assert password.encode() not in travelled and password not in repr(by_env)
    assert pickle.loads(travelled) == by_env and hash(pickle.loads(travelled)) == hash(by_env)
    secret = tmp_path / "zk-auth"
    secret.write_bytes(f"carol:{password}\n".encode())
    by_file = kvex.Connector(cluster, zk_auth_file=secret, schema_acl="auth::cdrwa")
    # Both reach ZooKeeper as the same identity: the file's trailing line end
    # is not part of the credentials.
    zk = KazooClient(hosts=cluster, auth_data=[("digest", f"carol:{password}")])
    zk.start(timeout=10)
    try:
        for connector in (by_env, by_file):
            with connector.connect() as owner:
                schema = make_table(owner)
                # Writable by carol with exactly this password, and no one else.
                zk.set(f"/vorn-schema/hx/{schema.name}", zk.get(f"/vorn-schema/hx/{schema.name}")[0])
                assert owner.drop_table(schema.name) is True
    finally:
        zk.stop()

    monkeypatch.delenv("KVEX_TEST_ZK_AUTH")
    empty = tmp_path / "empty"
    empty.write_bytes(b"\n")
    for connector, text in [
        (by_env, "the environment variable 'KVEX_TEST_ZK_AUTH' named for the ZooKeeper credentials is not set"),
        (kvex.Connector(cluster, zk_auth_file=tmp_path / "none"), "the ZooKeeper credentials file .* cannot be read"),
        (kvex.Connector(cluster, zk_auth_file=empty), "the file .* named for the ZooKeeper credentials is empty"),
    ]:
        with pytest.raises(kvex.CredentialsError, match=text):
            connector.connect()
    with pytest.raises(ValueError, match="give zk_auth_env or zk_auth_file, not both"):
        kvex.Connector(cluster, zk_auth_env="A", zk_auth_file="b")
    assert kvex.Connector.of(by_file) is by_file
    assert kvex.Connector.of(cluster, call_timeout=5.0) == kvex.Connector(cluster, call_timeout=5.0)
    with pytest.raises(TypeError, match="not with a Connector"):
        kvex.Connector.of(by_file, call_timeout=5.0)


@pytest.mark.parametrize("name", ["response_timeout", "call_timeout"])
def test_time_settings_are_seconds_above_zero(name):
    # Refused before a session starts; taken, the session starts and (with
    # nothing listening) has decided nothing by the connect's time limit.
    nowhere = "127.0.0.1:1"
    for bad, error, text in [
        (0, ValueError, f"argument '{name}': must be above 0"),
        (1.000001e12, ValueError, f"argument '{name}': must be above 0"),
        (-1.0, ValueError, f"argument '{name}': must be a finite number of seconds >= 0"),
        (float("inf"), ValueError, f"argument '{name}': must be a finite number of seconds >= 0"),
        (float("nan"), ValueError, f"argument '{name}': must be a finite number of seconds >= 0"),
        ("5", TypeError, f"{name} must be a number of seconds or None, not str"),
    ]:
        with pytest.raises(error, match=re.escape(text)):
            kvex.connect(nowhere, connect_timeout=0.05, **{name: bad})
    for good in (1e-9, 0.5, 1e12):
        with pytest.raises(kvex.Timeout):
            kvex.connect(nowhere, connect_timeout=0.05, **{name: good})


def test_a_call_limit_past_any_clock_is_no_limit(session):
    # Seconds no count of nanoseconds holds: the call's own time bounds it.
    schema = make_table(session)
    for limit in (1e12, 1.7e308):
        assert len(session.query(schema.name, ALL, timeout=limit)) == 0
    session.drop_table(schema.name)


def test_the_connect_timeout_is_named_in_its_refusal():
    for bad in (-1, float("nan")):
        with pytest.raises(ValueError, match="^argument 'connect_timeout': must be a finite number of seconds >= 0$"):
            kvex.connect("127.0.0.1:1", connect_timeout=bad)


def test_connect_timeout(cluster):
    # A server that accepts and never speaks: no decision within the limit.
    import socket

    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        start = time.monotonic()
        with pytest.raises(kvex.Timeout, match="within 0.3 s"):
            kvex.connect(f"127.0.0.1:{silent.getsockname()[1]}", connect_timeout=0.3)
        assert time.monotonic() - start < 5


@contextlib.contextmanager
def silent_zookeeper():
    """The connect string of a server that accepts and never speaks: a
    session to it decides nothing until it is closed."""
    import socket

    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        yield f"127.0.0.1:{silent.getsockname()[1]}"


class CountingSelector(selectors.DefaultSelector):
    """Counts the times its event loop waits for something to happen."""

    def __init__(self):
        super().__init__()
        self.waits = 0

    def select(self, timeout=None):
        self.waits += 1
        return super().select(timeout)


def run_counting_waits(coroutine):
    """Runs `coroutine` on a loop of its own: its result (or what it raised)
    and how many times the loop waited."""
    selector = CountingSelector()
    loop = asyncio.SelectorEventLoop(selector)
    try:
        return loop.run_until_complete(coroutine), selector.waits
    finally:
        loop.close()


def test_an_awaited_connect_is_woken_by_the_decision(cluster):
    # Woken once, when the session decides; not every few milliseconds to
    # look (polling would wait hundreds of times over a connect of a tenth
    # of a second, and over half a second without an answer).
    async def connected():
        async with await kvex.connect_async(cluster) as s:
            return await s.status()

    status, waits = run_counting_waits(connected())
    assert status is kvex.Status.CONNECTED
    assert waits < 30

    async def timed_out(at):
        with pytest.raises(kvex.Timeout) as e:
            await kvex.connect_async(at, connect_timeout=0.5)
        return str(e.value)

    with silent_zookeeper() as at:
        text, waits = run_counting_waits(timed_out(at))
    assert text == f"no answer to connect within 0.5 s: {at}: no answer yet"
    assert waits < 30


def test_a_wait_for_the_decision_ends_with_it():
    # Nothing answers, so closing is what decides: a wait without a limit,
    # blocking or awaited, ends with the decision (stopped).
    from kvex import _session

    with silent_zookeeper() as at:
        native = _session._start(at, "covered", None, None)
        got = []
        waiter = threading.Thread(target=lambda: got.append(native.wait_started(None)))
        waiter.start()
        native.close()
        waiter.join(timeout=30)
        assert not waiter.is_alive()
        assert got == [(3, "", False)]

        async def awaited():
            native = _session._start(at, "covered", None, None)
            decided = asyncio.ensure_future(native.decided_async())
            await asyncio.sleep(0)  # the task starts waiting
            assert not decided.done()
            native.close()
            return await asyncio.wait_for(decided, 30)

        assert asyncio.run(awaited()) == (3, "", False)


def test_ctrl_c_and_cancelling_end_a_connect_that_waits():
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach the main thread only")
    with silent_zookeeper() as at:
        timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        start = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            kvex.connect(at, connect_timeout=60)
        assert time.monotonic() - start < 30
        timer.join()

        async def cancelled():
            connecting = asyncio.ensure_future(kvex.connect_async(at, connect_timeout=None))
            await asyncio.sleep(0)  # the task starts waiting
            assert not connecting.done()
            connecting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await connecting

        asyncio.run(asyncio.wait_for(cancelled(), 30))


# ---- Every method, blocking and awaited ----------------------------------------------


def test_every_method_blocking(session):
    schema = make_table(session)
    name = schema.name
    assert name in [t.name for t in session.tables()]
    assert session.create_table(schema) is False
    assert session.insert(name, rows_of(schema, [(float(k), k) for k in range(20)])) == 20
    assert sorted(session.query(name, ALL).to_list())[:2] == [(0.0, 0), (1.0, 1)]
    assert session.delete(name, [[(0.0, 9.0)]]) == 10
    assert len(session.query(name, ALL)) == 10
    assert session.drop_table(name) is True
    assert session.drop_table(name) is False


def test_a_result_says_what_each_node_sent(session):
    schema = make_table(session)
    assert session.insert(schema.name, rows_of(schema, [(float(k), k) for k in range(300)])) == 300
    rows = session.query(schema.name, ALL)
    info = rows.info
    assert [n.index for n in info.nodes] == [n.index for n in session.nodes()]
    assert [n.address for n in info.nodes] == [n.address for n in session.nodes()]
    assert info.rows == len(rows) == 300
    for n in info.nodes:
        # A node's answer is its rows and, around them, a few dozen bytes.
        assert n.rows * schema.row_type.row_size < n.bytes < n.rows * schema.row_type.row_size + 200
        assert 0 <= n.first_byte <= n.last_byte
    # Rows made otherwise come from no node; so does a query that asks none.
    assert session.query(schema.name, []).info.nodes == ()
    session.drop_table(schema.name)


def test_progress_of_queries_inserts_and_deletes_ends_at_what_arrived(session):
    schema = make_table(session)
    seen = []
    data = rows_of(schema, [(float(k), k) for k in range(50_000)])
    assert session.insert(schema.name, data, progress=seen.append) == 50_000
    last = seen[-1]
    # An insert's totals are its request's: its rows once, its bytes to every node.
    assert (last.rows_done, last.rows_total) == (50_000, 50_000)
    assert last.bytes_done == last.bytes_total > len(data) * len(session.nodes())
    assert [n.index for n in last.nodes] == [n.index for n in session.nodes()]

    seen.clear()
    rows = session.query(schema.name, ALL, progress=seen.append)
    last = seen[-1]
    assert last.rows_done == last.rows_total == len(rows) == 50_000
    assert last.bytes_done == last.bytes_total == rows.info.bytes
    for node, info in zip(last.nodes, rows.info.nodes):
        assert (node.index, node.rows_done, node.bytes_done) == (info.index, info.rows, info.bytes)
    assert all(a.rows_done <= b.rows_done and a.bytes_done <= b.bytes_done for a, b in zip(seen, seen[1:]))

    seen.clear()
    assert session.delete(schema.name, [[(0.0, 999.0)]], progress=seen.append) == 1000
    assert seen[-1].rows_done == 1000
    session.drop_table(schema.name)


def test_a_progress_callable_that_raises_stops_the_call(session, cluster_env):
    schema = make_table(session)

    class Enough(Exception):
        pass

    def stop(_):
        raise Enough

    # The node is stopped: the query waits, and the first report stops it.
    with stopped(cluster_env, 0):
        with pytest.raises(Enough):
            session.query(schema.name, ALL, progress=stop, timeout=30)

    async def awaited():
        async with await kvex.connect_async(cluster_env["CONNECT"]) as s:
            with stopped(cluster_env, 0):
                with pytest.raises(Enough):
                    await s.query(schema.name, ALL, progress=stop, timeout=30)
            return len(await s.query(schema.name, ALL, progress=lambda p: None))

    assert asyncio.run(awaited()) == 0
    # The session goes on.
    assert len(session.query(schema.name, ALL)) == 0
    with pytest.raises(TypeError, match="progress must be a callable"):
        session.query(schema.name, ALL, progress=3)
    session.drop_table(schema.name)


def test_every_method_awaited(cluster):
    async def main():
        async with await kvex.connect_async(cluster) as s:
            assert await s.status() is kvex.Status.CONNECTED
            assert s.closed is False
            assert len(await s.nodes()) == 3
            name = f"kvex_t{next(_names)}"
            schema = kvex.Schema(name, [("x", "f64"), ("y", "i32")])
            assert await s.create_table(schema) is True
            for _ in range(2000):
                with contextlib.suppress(kvex.UnknownTable):
                    schema = await s.schema(name)
                    break
                await asyncio.sleep(0.002)
            assert name in [t.name for t in await s.tables()]
            data = rows_of(schema, [(float(k), k) for k in range(8)])
            counts = await asyncio.gather(*(s.insert(name, data) for _ in range(3)))
            assert counts == [8, 8, 8]
            results = await asyncio.gather(*(s.query(name, ALL) for _ in range(10)))
            assert all(len(r) == 24 for r in results)
            assert await s.delete(name, ALL) == 24
            assert await s.drop_table(name) is True
            with pytest.raises(kvex.UnknownTable):
                await s.query("no_such_table", ALL)
        assert s.closed
        with pytest.raises(kvex.SessionClosed):
            await s.tables()

    asyncio.run(main())


def _event_descriptors():
    found = 0
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):
            found += os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:[eventfd]"
    return found


class _LoopWithoutReaders(asyncio.SelectorEventLoop):
    """A loop that cannot watch descriptors, as some loops cannot."""

    def add_reader(self, *args):
        raise NotImplementedError


def test_awaited_calls_on_loops_of_many_threads_at_once(session, cluster):
    # Each loop is woken for its own replies only, also one that cannot
    # watch descriptors; a loop once gone leaves no descriptor behind.
    schema = make_table(session)
    session.insert(schema.name, rows_of(schema, [(float(k), k) for k in range(5)]))

    async def many(s):
        results = await asyncio.gather(*(s.query(schema.name, [[(k - 0.5, k + 0.5)]]) for k in range(5)))
        return [r.to_list() for r in results]

    def on_loop(make_loop, out):
        loop = make_loop()
        try:
            s = loop.run_until_complete(kvex.connect_async(cluster))
            for _ in range(20):
                out.append(loop.run_until_complete(many(s)))
            loop.run_until_complete(s.close())
        except BaseException as e:  # noqa: BLE001 - checked below
            out.append(e)
        finally:
            loop.close()

    out = []
    on_loop(asyncio.new_event_loop, out)  # what the first awaited call sets up once
    gc.collect()
    before = _event_descriptors()
    outs = [[] for _ in range(4)]
    threads = [threading.Thread(target=on_loop, args=(make, o))
               for make, o in zip([asyncio.new_event_loop] * 3 + [_LoopWithoutReaders], outs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    expected = [[(float(k), k)] for k in range(5)]
    for o in outs:
        assert o == [expected] * 20
    gc.collect()
    assert _event_descriptors() == before
    session.drop_table(schema.name)


def test_a_reply_for_a_closed_loop_harms_nothing(session, cluster_env):
    # The replies come after their loop was closed, one call still waiting
    # and one cancelled: they are dropped, and calls on other loops go on.
    schema = make_table(session)
    loop = asyncio.new_event_loop()
    s = loop.run_until_complete(kvex.connect_async(cluster_env["CONNECT"]))
    with stopped(cluster_env, 2):
        pending = loop.create_task(s.query(schema.name, ALL, timeout=5))
        cancelled = loop.create_task(s.query(schema.name, ALL, timeout=5))
        loop.run_until_complete(asyncio.sleep(0.2))  # the queries are with the nodes
        cancelled.cancel()
        with pytest.raises(asyncio.CancelledError):
            loop.run_until_complete(cancelled)
        assert not pending.done()
        loop.close()
    time.sleep(0.5)  # the reply has come

    async def again():
        assert len(await s.query(schema.name, ALL)) == 0
        await s.close()

    asyncio.run(again())
    session.drop_table(schema.name)


# ---- Errors -----------------------------------------------------------------------


def test_errors_by_kind(session):
    schema = make_table(session)
    name = schema.name
    cases = [
        (lambda: session.query("no_such_table", ALL), kvex.UnknownTable, (ValueError, RuntimeError), 2103,
         "External error: Unknown KVEX table: no_such_table"),
        (lambda: session.insert("no_such_table", b""), kvex.UnknownTable, (ValueError, RuntimeError), 2103,
         "Unknown table: no_such_table"),
        (lambda: session.schema("no_such_table"), kvex.UnknownTable, (ValueError,), 2103,
         "Unknown table: no_such_table"),
        (lambda: session.insert(name, b"\0" * 5), kvex.DataError, (ValueError,), None,
         f'5 bytes are not whole rows of table "{name}" (12 bytes each) - unexpected size'),
        (lambda: session.create_table(kvex.Schema("a/b", [("x", "f64")])), kvex.SchemaError, (ValueError,), None,
         'Invalid table name "a/b": a node name cannot hold /'),
        (lambda: session.drop_table("a/b"), kvex.ProgrammingError, (ValueError,), None,
         'Drop table failed - Invalid table name "a/b": a node name cannot hold /'),
        (lambda: session.insert(name, "text"), TypeError, (), None, "argument 'data': 'str' object is not bytes-like"),
        (lambda: session.delete("no_such_table", ALL), kvex.UnknownTable, (ValueError, RuntimeError), 2103,
         "Unknown table: no_such_table"),
        # One interval per dimension at most, and no NaN: the nodes would
        # ignore the third interval, and select nothing for NaN.
        (lambda: session.query(name, [[(0, 1), (0, 1), (0, 1)]]), kvex.ProgrammingError, (ValueError,), None,
         f'Invalid box 0 for table {name}: it has 3 intervals, and the table has 2 dimensions ("x", "y")'),
        (lambda: session.delete(name, [ALL[0], [(0, 1)] * 1000]), kvex.ProgrammingError, (ValueError,), None,
         f'Invalid box 1 for table {name}: it has 1000 intervals, and the table has 2 dimensions ("x", "y")'),
        (lambda: session.query(name, [[(0, float("nan"))]]), kvex.ProgrammingError, (ValueError,), None,
         f'Invalid box 0 for table {name}: the upper bound of dimension 0 ("x") is NaN'),
        (lambda: session.query(name, ALL, timeout=-1), ValueError, (), None,
         "argument 'timeout': must be a finite number of seconds >= 0"),
    ]
    for call, error, builtins, status, text in cases:
        with pytest.raises(error) as e:
            call()
        assert str(e.value) == text
        assert isinstance(e.value, builtins or error)
        if isinstance(e.value, kvex.Error):
            assert e.value.status == status
            assert e.value.kind
    session.drop_table(name)


def test_a_node_error_keeps_its_status_and_message(session):
    # The nodes answer status 2103 with the table's name as their message:
    # the module raised a RuntimeError with the printed text; kvex adds both.
    with pytest.raises(kvex.ServerError) as e:
        session.query("no_such_table", ALL)
    assert isinstance(e.value, RuntimeError)
    assert (e.value.status, e.value.message) == (2103, "no_such_table")
    assert str(e.value) == "External error: Unknown KVEX table: no_such_table"


# ---- Time limits, Ctrl-C, threads ---------------------------------------------------


def test_a_timeout_leaves_the_session_usable(session, cluster_env):
    schema = make_table(session)
    with stopped(cluster_env, 2):
        start = time.monotonic()
        with pytest.raises(kvex.Timeout) as e:
            session.query(schema.name, ALL, timeout=0.3)
        assert isinstance(e.value, TimeoutError)
        assert 0.25 < time.monotonic() - start < 2
    assert len(session.query(schema.name, ALL, timeout=30)) == 0

    async def awaited():
        async with await kvex.connect_async(cluster_env["CONNECT"]) as s:
            with stopped(cluster_env, 2):
                with pytest.raises(kvex.Timeout):
                    await s.query(schema.name, ALL, timeout=0.3)
            assert len(await s.query(schema.name, ALL, timeout=30)) == 0

    asyncio.run(awaited())
    session.drop_table(schema.name)


def test_other_threads_run_while_a_call_waits(session, cluster_env):
    schema = make_table(session)
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    thread = threading.Thread(target=ticker)
    with stopped(cluster_env, 2):
        thread.start()
        with pytest.raises(kvex.Timeout):
            session.query(schema.name, ALL, timeout=0.5)
        done.set()
        thread.join()
    assert len(ticks) >= 20  # a tick every 10 ms through half a second
    session.drop_table(schema.name)


def test_a_waiting_call_holds_up_no_other_call(session, cluster_env):
    # A node that does not answer holds up the calls that need it, and
    # nothing else: the status and the tables answer at once meanwhile, from
    # other threads and from awaitables.
    schema = make_table(session)
    with stopped(cluster_env, 2):
        waiting = threading.Thread(target=lambda: pytest.raises(kvex.Timeout, session.query, schema.name, ALL,
                                                                timeout=3))
        waiting.start()
        time.sleep(0.2)  # the query is with the nodes
        start = time.monotonic()
        assert session.status() == kvex.Status.CONNECTED
        assert schema.name in [t.name for t in session.tables()]
        assert len(session.nodes()) == 3
        assert time.monotonic() - start < 1
        assert waiting.is_alive()

        async def awaited():
            async with await kvex.connect_async(cluster_env["CONNECT"]) as s:
                slow = asyncio.ensure_future(s.query(schema.name, ALL, timeout=3))
                await asyncio.sleep(0.2)
                t0 = time.monotonic()
                assert await s.status() == kvex.Status.CONNECTED
                assert schema.name in [t.name for t in await s.tables()]
                assert time.monotonic() - t0 < 1
                assert not slow.done()
                with pytest.raises(kvex.Timeout):
                    await slow

        asyncio.run(awaited())
        waiting.join()
    session.drop_table(schema.name)


def test_ctrl_c_interrupts_a_blocking_call(session, cluster_env):
    schema = make_table(session)
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach the main thread only")
    with stopped(cluster_env, 2):
        timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        start = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            session.query(schema.name, ALL)
        late = time.monotonic() - start - 0.3
        timer.join()
    assert late < 0.1
    assert len(session.query(schema.name, ALL, timeout=30)) == 0
    session.drop_table(schema.name)


def test_threads_share_a_session(session):
    schema = make_table(session)
    session.insert(schema.name, rows_of(schema, [(1.0, 1), (2.0, 2)]))
    errors = []

    def work():
        try:
            for _ in range(25):
                assert len(session.query(schema.name, ALL)) == 2
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    session.drop_table(schema.name)


# ---- Metrics ------------------------------------------------------------------------


def test_metrics_count_a_workload_exactly(cluster):
    with kvex.connect(cluster) as s:
        schema = make_table(s)  # a create, then schema reads until the table shows
        name = schema.name
        base = s.metrics()
        assert base["commands"]["create_table"]["ok"] == 1
        assert s.insert(name, rows_of(schema, [(float(k), k) for k in range(10)])) == 10
        for _ in range(3):
            assert len(s.query(name, ALL)) == 10
        with pytest.raises(kvex.UnknownTable):
            s.query("no_such_table_here", ALL)

        def work():
            for _ in range(20):
                s.query(name, [[(0.0, 1.0)]])  # two rows

        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

        m = s.metrics()
        q = m["commands"]["range_query"]
        assert (q["count"], q["ok"], q["errors"]["UnknownTable"]) == (84, 83, 1)
        assert q["latency"]["count"] == 84
        assert 0 < q["latency"]["p50"] <= q["latency"]["p99"] <= q["latency"]["max"]
        assert m["commands"]["insert"]["ok"] == 1
        assert m["rows_sent"] == 10
        assert m["rows_received"] == 3 * 10 + 80 * 2
        assert len(m["nodes"]) == 3
        assert [n["index"] for n in m["nodes"]] == [0, 1, 2]
        for n in m["nodes"]:
            assert n["requests"] == 1 + 84  # the insert and every query (the unknown table too)
            assert n["failed"] == 0
        assert m["bytes_sent"] == sum(n["bytes_sent"] for n in m["nodes"]) > 10 * schema.row_type.row_size
        assert m["bytes_received"] > 190 * schema.row_type.row_size
        assert m["status"] == "Connected"
        assert m["seconds_in_status"]["Connected"] > 0
        assert m["coordinator"] == {"disconnects": 0, "reconnects": 0, "expiries": 0}

        text = s.metrics_text()
        assert 'kvex_commands_total{command="range_query",outcome="ok"} 83\n' in text
        assert 'kvex_commands_total{command="range_query",outcome="UnknownTable"} 1\n' in text
        assert "kvex_rows_sent_total 10\n" in text
        s.drop_table(name)


def test_metrics_of_an_async_session(cluster):
    async def main():
        async with await kvex.connect_async(cluster) as s:
            await s.nodes()
            return s.metrics(), s.metrics_text()

    m, text = asyncio.run(main())
    assert m["commands"]["list_nodes"]["ok"] == 1
    assert 'kvex_commands_total{command="list_nodes",outcome="ok"} 1\n' in text


# ---- Fork ---------------------------------------------------------------------------

CHILD = r"""
import os, sys
import kvex, _kvex_driver_py as compat

conn = sys.argv[1]
parent = kvex.connect(conn)
old = compat.SessionConfig(conn).build()
pid = os.fork()
if pid == 0:
    code = 0
    try:
        parent.tables()
        code = 10
    except kvex.SessionClosed as e:
        if "started by the parent process" not in str(e):
            code = 11
    if old.status() != compat.SessionStatus.SessionEnded:
        code = 12
    with kvex.connect(conn, connect_timeout=20) as child:
        if len(child.nodes()) != 3:
            code = 13
    os._exit(code)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
print(len(parent.nodes()))
"""


def test_fork_child_opens_its_own_sessions(cluster, tmp_path):
    script = tmp_path / "fork.py"
    script.write_text(CHILD)
    out = subprocess.run([sys.executable, str(script), cluster], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0", "3"]


def _count_nodes(conn):
    with kvex.connect(conn) as s:
        return len(s.nodes())


def test_multiprocessing_with_fork(cluster, session):
    assert session.status() is kvex.Status.CONNECTED  # the parent has a runtime and a session
    with multiprocessing.get_context("fork").Pool(2) as pool:
        assert pool.map(_count_nodes, [cluster] * 4) == [3, 3, 3, 3]
    assert len(session.nodes()) == 3


# ---- Logging ------------------------------------------------------------------------


def _records(caplog, logger, text, wait=5.0):
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        found = [r for r in caplog.records if r.name == logger and text in r.getMessage()]
        if found:
            return found
        time.sleep(0.01)
    return []


def test_records_reach_logging_at_the_levels_set(session, caplog):
    caplog.set_level(logging.WARNING, logger="kvex")
    session.tables()
    time.sleep(0.2)
    assert not [r for r in caplog.records if r.name.startswith("kvex.") and r.levelno < logging.WARNING]
    caplog.set_level(logging.DEBUG, logger="kvex.kvex_driver.v1")
    session.tables()
    found = _records(caplog, "kvex.kvex_driver.v1", "Main loop event: Command(Some(Schema(ListTables)))")
    assert found and found[0].levelno == logging.DEBUG


def test_nothing_is_printed_unless_asked(cluster, tmp_path):
    script = tmp_path / "quiet.py"
    script.write_text(
        "import sys, kvex\n"
        "try:\n"
        "    kvex.connect(sys.argv[1] + '/no_cluster_here')\n"
        "except kvex.CoordinatorError:\n"
        "    pass\n"
    )
    env = {k: v for k, v in os.environ.items() if k != "KVEX_LOG"}
    quiet = subprocess.run([sys.executable, str(script), cluster], capture_output=True, text=True, env=env)
    assert quiet.returncode == 0 and quiet.stderr == ""
    loud = subprocess.run([sys.executable, str(script), cluster], capture_output=True, text=True,
                          env={**env, "KVEX_LOG": "error"})
    assert "Failed to connect to coordinator" in loud.stderr


def test_every_public_name_is_documented():
    import inspect

    for name in kvex.__all__:
        obj = getattr(kvex, name)
        if not (inspect.isclass(obj) or inspect.isroutine(obj)):
            continue  # RANGE_ALL, Box: a value and a type alias
        assert inspect.getdoc(obj), name
        if inspect.isclass(obj) and obj.__module__.startswith("kvex"):
            for member, value in vars(obj).items():
                if not member.startswith("_") and (inspect.isroutine(value) or isinstance(value, property)):
                    assert inspect.getdoc(value), f"{name}.{member}"
