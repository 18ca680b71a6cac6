import asyncio
import contextlib
import itertools
import os
import pathlib
import signal
import struct
import subprocess
import threading
import time

import pytest

import _kvex_driver_py as driver


def wait_for_status(handle, wanted, rounds=2000):
    """Polls the session until it reports `wanted`; the last status otherwise."""
    status = handle.status()
    for _ in range(rounds):
        if status == wanted:
            break
        time.sleep(0.005)
        status = handle.status()
    return status


@pytest.fixture
def failed_handle():
    """A session whose connect string cannot be used: it ends at once with
    CoordinatorError and then answers every command as a drained session."""
    handle = driver.SessionConfig("").build()
    assert wait_for_status(handle, driver.SessionStatus.CoordinatorError) == driver.SessionStatus.CoordinatorError
    return handle


def make_rows(cols, rows, name="t"):
    """Rows of a row type given as (name, type, nullable) triples, one bytes object per row."""
    return driver._rows_for_tests(name, cols, rows)


def run_concurrently(blocking, coroutine, copies=4):
    """Runs `copies` threads calling blocking() and as many each running
    coroutine() in its own event loop, all at once; returns what they raised."""
    errors = []

    def guarded(fn):
        def run():
            try:
                fn()
            except BaseException as e:  # noqa: BLE001 - returned to the test
                errors.append(e)

        return run

    targets = [guarded(blocking), guarded(lambda: asyncio.run(coroutine()))] * copies
    threads = [threading.Thread(target=t) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors


def pack(fmt, *values):
    return struct.pack("<" + fmt, *values)


REPO = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def cluster_env(tmp_path_factory):
    """A local cluster (ZooKeeper and three storage nodes) started for this
    test run and stopped after it: what scripts/cluster recorded of it
    (CONNECT, NODE_<i>_PID, NODE_<i>_ADDR, ...)."""
    script = REPO / "scripts" / "cluster"
    state = tmp_path_factory.mktemp("cluster")
    env = dict(os.environ, KVEX_CLUSTER_DIR=str(state))
    up = subprocess.run([str(script), "up", "3"], capture_output=True, text=True, env=env)
    if up.returncode != 0:
        subprocess.run([str(script), "down"], capture_output=True, env=env)
        if os.environ.get("KVEX_REQUIRE_CLUSTER"):
            pytest.fail(f"cluster did not start:\n{up.stderr}")
        pytest.skip(f"no local cluster: {up.stderr.strip().splitlines()[-1:]}")
    try:
        recorded = dict(
            line.split("=", 1) for line in (state / "cluster.env").read_text().splitlines() if "=" in line
        )
        recorded["CONNECT"] = up.stdout.strip().splitlines()[-1]
        yield recorded
    finally:
        subprocess.run([str(script), "down"], capture_output=True, env=env)


@pytest.fixture(scope="session")
def cluster(cluster_env):
    """Connect string of the local cluster."""
    return cluster_env["CONNECT"]


@pytest.fixture
def zk(cluster):
    """A kazoo session on the cluster's ZooKeeper: a client that is not ours."""
    from kazoo.client import KazooClient

    client = KazooClient(hosts=cluster)
    client.start(timeout=10)
    yield client
    client.stop()
    client.close()


@pytest.fixture(scope="session")
def connected(cluster):
    handle = driver.SessionConfig(cluster).build()
    assert wait_for_status(handle, driver.SessionStatus.Connected) == driver.SessionStatus.Connected
    return handle


_tables = itertools.count()


def new_kvex_table(session, cols, prefix="kvex_t", weights=None):
    """A new table of (name, type) columns through a kvex session, its first
    column the cubing function (and `weights`, when given, its weights: the
    columns above 0 are its dimensions); returns its schema once the session
    knows it."""
    import kvex

    name = f"{prefix}{next(_tables)}"
    schema = kvex.Schema(name, [(n, t) for n, t, *_ in cols])
    schema.cubef = cols[0][0]
    if weights is not None:
        schema.weights = weights
    assert session.create_table(schema) is True
    for _ in range(2000):
        with contextlib.suppress(kvex.UnknownTable):
            return session.schema(name)
        time.sleep(0.002)
    raise AssertionError("the new table never showed")


# ---- A secured ensemble: TLS with client certificates, digest required ------------

# The environment variable that holds the secured ensemble's digest
# credentials. It is set in this process before any engine starts its
# workers, which inherit it: the tests hand workers its name, never its value.
ZK_SECRET_ENV = "KVEX_TEST_ZK_DIGEST"


@pytest.fixture(scope="session")
def zk_secret():
    """The digest credentials ("user:password") of the secured ensemble, set
    in ZK_SECRET_ENV for this process and every worker started after it."""
    import secrets

    value = f"tester:{secrets.token_hex(12)}"
    old = os.environ.get(ZK_SECRET_ENV)
    os.environ[ZK_SECRET_ENV] = value
    yield value
    if old is None:
        os.environ.pop(ZK_SECRET_ENV, None)
    else:
        os.environ[ZK_SECRET_ENV] = old


def _make_certificates(where):
    """A CA, a server certificate for "localhost" and a client certificate
    signed by it, as ZooKeeper's PEM stores and the driver read them."""
    (where / "server.ext").write_text("subjectAltName=DNS:localhost\n")
    (where / "client.ext").write_text("extendedKeyUsage=clientAuth\n")
    steps = [
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=kvex test CA' -keyout ca.key -out ca.pem",
        "openssl req -newkey rsa:2048 -nodes -subj '/CN=localhost' -keyout server.key -out server.csr",
        "openssl x509 -req -days 2 -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -extfile server.ext"
        " -out server.crt",
        "cat server.key server.crt > server.pem",
        "openssl req -newkey rsa:2048 -nodes -subj '/CN=kvex test client' -keyout client.key -out client.csr",
        "openssl x509 -req -days 2 -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -extfile client.ext"
        " -out client.crt",
    ]
    for step in steps:
        done = subprocess.run(step, shell=True, cwd=where, capture_output=True, text=True)
        if done.returncode != 0:
            return done.stderr.strip() or step
    return None


@pytest.fixture(scope="session")
def secured_cluster(tmp_path_factory, zk_secret):
    """A second local cluster whose ZooKeeper takes clients over TLS only
    with a client certificate of the test CA, and refuses every client that
    has not authenticated with the digest credentials of ZK_SECRET_ENV (the
    nodes are given them too). A kvex.Connector's settings reach it:
    connect_string, tls_ca_file, tls_cert_file, tls_key_file, zk_auth_env."""
    script = REPO / "scripts" / "cluster"
    tls = tmp_path_factory.mktemp("tls")
    failed = _make_certificates(tls)
    if failed:
        pytest.skip(f"no test certificates: {failed}")
    state = tmp_path_factory.mktemp("secured")
    env = dict(
        os.environ,
        KVEX_CLUSTER_DIR=str(state),
        KVEX_ZK_TLS_DIR=str(tls),
        KVEX_ZK_TLS_CLIENT_AUTH="need",
        KVEX_ZK_AUTH_ENV=ZK_SECRET_ENV,
    )
    up = subprocess.run([str(script), "up", "2"], capture_output=True, text=True, env=env)
    if up.returncode != 0:
        subprocess.run([str(script), "down"], capture_output=True, env=env)
        if os.environ.get("KVEX_REQUIRE_CLUSTER"):
            pytest.fail(f"secured cluster did not start:\n{up.stderr}")
        pytest.skip(f"no secured cluster: {up.stderr.strip().splitlines()[-1:]}")
    try:
        recorded = dict(
            line.split("=", 1) for line in (state / "cluster.env").read_text().splitlines() if "=" in line
        )
        yield {
            "connect_string": recorded["SECURE_CONNECT"],
            "tls_ca_file": str(tls / "ca.pem"),
            "tls_cert_file": str(tls / "client.crt"),
            "tls_key_file": str(tls / "client.key"),
            "zk_auth_env": ZK_SECRET_ENV,
        }
    finally:
        subprocess.run([str(script), "down"], capture_output=True, env=env)


class PrivateCluster:
    """ZooKeeper and two dev nodes started for this module (scripts/cluster
    under a state directory of its own): ZooKeeper can be frozen and nodes
    stopped without touching the other tests' cluster."""

    def __init__(self, state):
        self.env = dict(os.environ, KVEX_CLUSTER_DIR=str(state))
        self.script = REPO / "scripts" / "cluster"
        up = subprocess.run([str(self.script), "up", "2"], capture_output=True, text=True, env=self.env)
        if up.returncode != 0:
            subprocess.run([str(self.script), "down"], capture_output=True, env=self.env)
            pytest.skip(f"no private cluster: {up.stderr.strip().splitlines()[-1:]}")
        self.recorded = dict(
            line.split("=", 1) for line in (state / "cluster.env").read_text().splitlines() if "=" in line
        )
        self.connect = up.stdout.strip().splitlines()[-1]
        self.extra = []  # nodes started again by the tests

    @property
    def zk_pid(self):
        return int(self.recorded["ZK_PID"])

    def stop_node(self, index):
        """Stops node `index` the way an operator does (SIGTERM): it leaves
        ZooKeeper at once."""
        pid = int(self.recorded[f"NODE_{index}_PID"])
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 30
        while os.path.exists(f"/proc/{pid}") and _state(pid) != "Z":
            assert time.monotonic() < deadline, f"node {index} did not stop"
            time.sleep(0.01)

    def start_node(self, index):
        devnode = self.env.get("KVEX_DEVNODE", str(REPO / "build" / "debug" / "tools" / "devnode" / "kvex-devnode"))
        p = subprocess.Popen([devnode, "--zk", self.connect, "--index", str(index)], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        self.extra.append(p)
        line = p.stdout.readline()
        assert line.startswith("ready "), line
        self.recorded[f"NODE_{index}_PID"] = str(p.pid)
        return line.split()[1]

    @contextlib.contextmanager
    def frozen_zookeeper(self):
        os.kill(self.zk_pid, signal.SIGSTOP)
        try:
            yield
        finally:
            os.kill(self.zk_pid, signal.SIGCONT)

    def close(self):
        for p in self.extra:
            if p.poll() is None:
                p.terminate()
            p.wait()
        subprocess.run([str(self.script), "down"], capture_output=True, env=self.env)


def _state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return "gone"
