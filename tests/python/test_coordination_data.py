"""Coordination data written by others that the driver cannot use: a cluster
size that is no positive number, registrations that are no node of the
cluster or cannot be reached, schemas stored under another name, and
ZooKeeper servers that do not answer. Through the kvex package and
_kvex_driver_py, each below a chroot of its own on the test cluster's
ZooKeeper (the cluster's own tree is left alone)."""

import asyncio
import contextlib
import itertools
import logging
import socket
import struct
import time

import pytest

import _kvex_driver_py as module
import kvex
from conftest import wait_for_status

S = module.SessionStatus
_roots = itertools.count()

KEPT = "serving from its last good view of the cluster: "
CORRUPTED = "Coordination property /node-count corrupted - "


def free_address():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"127.0.0.1:{s.getsockname()[1]}"


def eventually(check, wait=30.0):
    """Polls until check() holds: the session follows the tree a little
    after it is written. The limit only ends a test that would hang."""
    deadline = time.monotonic() + wait
    while not check() and time.monotonic() < deadline:
        time.sleep(0.01)
    return check()


@pytest.fixture
def tree(cluster, zk):
    """Makes a chroot of its own from {path: data} and returns its connect
    string; the chroot is removed afterwards."""
    made = []

    def make(nodes):
        root = f"/py_coord{next(_roots)}"
        made.append(root)
        zk.ensure_path(root)
        for path, data in nodes.items():
            zk.create(root + path, data, makepath=True)
        return cluster + root, root

    yield make
    for root in made:
        zk.delete(root, recursive=True)


def the_cluster(cluster_env, size=b"3", **extra):
    """The test cluster's three nodes registered below a chroot, as they are
    in its own tree, with the size given and whatever else is asked."""
    nodes = {"/node-count": size, "/vorn-schema/hx": b""}
    for i in range(3):
        nodes[f"/hexaplex-nodes/node-{i}"] = cluster_env[f"NODE_{i}_ADDR"].encode()
    nodes.update(extra)
    return nodes


# ---- A cluster size that is no positive number ------------------------------------


@pytest.mark.parametrize(
    "size, why",
    [
        (b"0", "the cluster size is 0; a cluster has at least one node"),
        (b"+0", "the cluster size is 0; a cluster has at least one node"),
        (b"abc", "invalid digit found in string"),
    ],
)
def test_a_new_session_refuses_a_size_that_is_no_positive_number(cluster_env, tree, size, why):
    at, _ = tree(the_cluster(cluster_env, size))
    with pytest.raises(kvex.CoordinatorError) as e:
        kvex.connect(at, connect_timeout=30)
    assert str(e.value) == CORRUPTED + why

    async def connect_async():
        with pytest.raises(kvex.CoordinatorError) as e:
            await kvex.connect_async(at, connect_timeout=30)
        return str(e.value)

    assert asyncio.run(connect_async()) == CORRUPTED + why
    handle = module.SessionConfig(at).build()
    assert wait_for_status(handle, S.CoordinatorError) is S.CoordinatorError


def test_a_serving_session_keeps_its_last_good_view(cluster_env, tree, zk, caplog):
    caplog.set_level(logging.WARNING, logger="kvex")
    at, root = tree(the_cluster(cluster_env))
    letters = KEPT + CORRUPTED + "invalid digit found in string"
    handle = module.SessionConfig(at).build()
    assert wait_for_status(handle, S.Connected) is S.Connected

    async def until(a, reason):
        deadline = time.monotonic() + 30
        while await a.status_reason() != reason and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        return await a.status_reason()

    async def run():
        async with await kvex.connect_async(at) as a:
            with kvex.connect(at) as s:
                assert s.status() is kvex.Status.CONNECTED
                assert s.status_reason() is None and await a.status_reason() is None
                zk.set(root + "/node-count", b"abc")
                assert await until(a, letters) == letters
                assert eventually(lambda: s.status_reason() == letters), s.status_reason()
                assert s.status() is kvex.Status.CONNECTED and await a.status() is kvex.Status.CONNECTED
                # Still serving from the view it had.
                assert [n.index for n in s.nodes()] == [0, 1, 2]
                # The module's session neither ends nor leaves the cluster.
                assert handle.status() is S.Connected
                assert len(handle.list_nodes()) == 3
                # A new session has no view to keep: it refuses the value.
                with pytest.raises(kvex.CoordinatorError):
                    kvex.connect(at, connect_timeout=30)
                zk.set(root + "/node-count", b"3")
                assert await until(a, None) is None
                assert eventually(lambda: s.status_reason() is None), s.status_reason()
                assert s.status() is kvex.Status.CONNECTED

    asyncio.run(run())
    assert handle.status() is S.Connected
    warned = [r for r in caplog.records if r.name == "kvex.kvex_driver.v1.coordinator"
              and r.getMessage().startswith(CORRUPTED + 'invalid digit found in string (stored value "abc")')]
    assert len(warned) == 3  # once for each session that kept its view
    assert all(r.levelno == logging.WARNING for r in warned)


# ---- Registrations ----------------------------------------------------------------


def _insert(session, name, count):
    schema = kvex.Schema(name, [("x", "f64"), ("y", "i32")])
    schema.cubef = "x"
    assert session.create_table(schema) is True
    for _ in range(2000):
        with contextlib.suppress(kvex.UnknownTable):
            schema = session.schema(name)
            break
        time.sleep(0.002)
    size = schema.row_type.row_size
    data = b"".join(struct.pack("<di", float(k), k).ljust(size, b"\0") for k in range(count))
    # The nodes learn of the table through ZooKeeper: insert once they all know it.
    for _ in range(2000):
        with contextlib.suppress(kvex.UnknownTable, kvex.ServerError):
            if len(session.query(name, [[kvex.RANGE_ALL]])) == 0:
                break
        time.sleep(0.005)
    assert session.insert(name, data) == count


def test_stray_registrations_cost_nothing(cluster, cluster_env, tree, zk, caplog):
    caplog.set_level(logging.WARNING, logger="kvex")
    closed = free_address()
    at, root = tree(the_cluster(cluster_env, **{
        "/hexaplex-nodes/node-7": b"garbage-address",
        "/hexaplex-nodes/worker-1": b"b:1",
    }))
    # Registered as a node registers itself: ephemeral.
    zk.create(root + "/hexaplex-nodes/node-9", closed.encode(), ephemeral=True)
    name = f"py_coord_t{next(_roots)}"
    with kvex.connect(cluster) as own:
        _insert(own, name, 30)
        for liveness in ("covered", "all"):
            with kvex.connect(at, liveness=liveness) as s:
                assert s.status() is kvex.Status.CONNECTED and s.status_reason() is None
                assert [n.index for n in s.nodes()] == [0, 1, 2]
                # Every node asked, no shard left out.
                assert len(s.query(name, [[kvex.RANGE_ALL]])) == 30
        handle = module.SessionConfig(at).build()
        assert wait_for_status(handle, S.Connected) is S.Connected
        assert len(handle.list_nodes()) == 3
        assert len(handle.range_query(name, [[module.RANGE_ALL]])) == 30
        # One more while the sessions serve.
        with kvex.connect(at) as s:
            zk.create(root + "/hexaplex-nodes/node-5", b"127.0.0.1:1", ephemeral=True)
            late = 'Registration /hexaplex-nodes/node-5 ("127.0.0.1:1") is ignored'
            assert eventually(lambda: sum(late in r.getMessage() for r in caplog.records) == 2)
            assert s.status() is kvex.Status.CONNECTED and handle.status() is S.Connected
            assert len(s.query(name, [[kvex.RANGE_ALL]])) == 30
        assert own.drop_table(name) is True
    messages = [r.getMessage() for r in caplog.records if r.name == "kvex.kvex_driver.v1.coordinator"]
    assert f'Registration /hexaplex-nodes/node-9 ("{closed}") is ignored: index 9 is not one of the 3 nodes of the cluster' in messages
    assert ('Registration /hexaplex-nodes/worker-1 ("b:1") is ignored: Coordination property /hexaplex-nodes/worker-1 '
            'corrupted - no "/node-" in the path') in messages


def test_a_registered_node_out_of_reach_is_named(cluster_env, tree):
    closed = free_address()
    nodes = the_cluster(cluster_env)
    nodes["/hexaplex-nodes/node-1"] = closed.encode()
    at, _ = tree(nodes)
    node = f'Node(1, "{closed}") cannot be reached: TCP connect failed - Connection refused'
    for liveness, rule in (("covered", "Primary and replica both down for shard 1"), ("all", "Not enough live nodes")):
        with pytest.raises(kvex.Unavailable) as e:
            kvex.connect(at, liveness=liveness)
        assert str(e.value) == f"cannot connect to the cluster: {rule} - {node}"
    # The module keeps its texts; its session stays out of the cluster.
    handle = module.SessionConfig(at).build()
    assert wait_for_status(handle, S.Disconnected) is S.Disconnected
    with pytest.raises(RuntimeError) as e:
        handle.range_query("t", [[module.RANGE_ALL]])
    assert str(e.value) == "External error: KVEX server connection failed"


# ---- Schemas ----------------------------------------------------------------------


def test_a_schema_stored_under_another_name_is_unreadable(cluster_env, tree):
    good = kvex.Schema("good1", [("x", "f64")]).to_json().encode()
    no_buckets = kvex.Schema("nob", [("x", "f64")])
    no_buckets.bucket_size = 0
    at, _ = tree(the_cluster(cluster_env, **{
        "/vorn-schema/hx/good1": good,
        "/vorn-schema/hx/good2": good,
        "/vorn-schema/hx/nob": no_buckets.to_json().encode(),
    }))
    with kvex.connect(at) as s:
        assert [t.name for t in s.tables()] == ["good1"]
        with pytest.raises(kvex.TableUnavailable) as e:
            s.schema("good2")
        assert str(e.value) == ('Table good2 is unavailable: its schema cannot be read - the schema names table '
                                '"good1", not "good2"')
        with pytest.raises(kvex.TableUnavailable, match="the bucket size is 0"):
            s.query("nob", [[kvex.RANGE_ALL]])
    handle = module.SessionConfig(at).build()
    assert wait_for_status(handle, S.Connected) is S.Connected
    assert [t.name for t in handle.list_tables()] == ["good1"]
    assert handle.table_schema("good2") is None


# ---- ZooKeeper servers that do not answer -------------------------------------------


def test_connecting_where_nothing_listens_says_why():
    first, second = free_address(), free_address()
    why = f"connecting to {first}: Connection refused; connecting to {second}: Connection refused"
    start = time.monotonic()
    with pytest.raises(kvex.Timeout) as e:
        kvex.connect(f"{first},{second}", connect_timeout=1)
    assert str(e.value) == f"no answer to connect within 1 s: {why}"
    assert time.monotonic() - start < 5

    async def connect_async():
        with pytest.raises(kvex.Timeout) as e:
            await kvex.connect_async(first, connect_timeout=1)
        return str(e.value)

    assert asyncio.run(connect_async()) == f"no answer to connect within 1 s: connecting to {first}: Connection refused"
