import struct
import time

import pytest

import _kvex_driver_py as kvex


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
    handle = kvex.SessionConfig("").build()
    assert wait_for_status(handle, kvex.SessionStatus.CoordinatorError) == kvex.SessionStatus.CoordinatorError
    return handle


def make_rows(cols, rows, name="t"):
    """Rows of a row type given as (name, type, nullable) triples, one bytes object per row."""
    return kvex._rows_for_tests(name, cols, rows)


def pack(fmt, *values):
    return struct.pack("<" + fmt, *values)
