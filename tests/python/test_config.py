import pytest

import _kvex_driver_py as driver
from conftest import wait_for_status


def test_text_form():
    c = driver.SessionConfig("zk1:2181")
    text = 'SessionConfig { zk_conn_str: "zk1:2181", proto_version: V1_1, resp_timeout: 120s, liveness_check: EveryShardCovered }'
    assert str(c) == repr(c) == text


def test_connect_string_is_escaped_in_the_text_form():
    assert 'zk_conn_str: "a\\"b\\\\c"' in str(driver.SessionConfig('a"b\\c'))


def test_liveness_setters_return_the_same_object():
    c = driver.SessionConfig(conn_str="zk1")
    assert c.liveness_all_nodes_live() is c
    assert str(c).endswith("liveness_check: AllNodesLive }")
    assert c.liveness_every_shard_covered() is c
    assert str(c).endswith("liveness_check: EveryShardCovered }")


@pytest.mark.parametrize("arg", [None, 1, b"zk1", ["zk1"]])
def test_constructor_takes_only_str(arg):
    with pytest.raises(TypeError, match="conn_str"):
        driver.SessionConfig(arg)


def test_build_gives_a_new_session_each_time():
    c = driver.SessionConfig("")
    a, b = c.build(), c.build()
    assert isinstance(a, driver.SessionHandle) and a is not b
    for h in (a, b):
        assert wait_for_status(h, driver.SessionStatus.CoordinatorError) == driver.SessionStatus.CoordinatorError
