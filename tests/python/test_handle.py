import asyncio
import inspect

import pytest

import _kvex_driver_py as driver
from conftest import run_concurrently, wait_for_status

S = driver.SessionStatus
NOT_IMPLEMENTED = ["insert_rows", "insert_numpy", "insert_pandas", "insert_polars"]


@pytest.mark.parametrize("name", NOT_IMPLEMENTED)
def test_not_implemented_inserts(failed_handle, name):
    message = f"async_{name} is not yet implemented"
    with pytest.raises(NotImplementedError, match=f"^{message}$"):
        getattr(failed_handle, name)("t")
    with pytest.raises(NotImplementedError, match=f"^{message}$"):
        getattr(failed_handle, "async_" + name)("t")


def test_unusable_connect_string_ends_with_coordinator_error(failed_handle):
    assert failed_handle.status() is S.CoordinatorError
    assert not failed_handle


def test_stop_never_raises(failed_handle):
    assert failed_handle.stop() is None
    assert failed_handle.stop() is None

    async def main():
        return await failed_handle.async_stop()

    assert asyncio.run(main()) is None
    assert failed_handle.status() is S.CoordinatorError


# Why the session ended, as the note of each failure ends.
ENDED = "the session failed: Coordinator service unreachable - empty connect string"


# What a session answers once its main loop is over: the fixed texts, and
# the whole report (the command's frame, then why the session ended) as
# the exception's note.
@pytest.mark.parametrize(
    "call, exc, message, note",
    [
        (lambda h: h.list_nodes(), ConnectionError, "Connection closed", "Connection closed"),
        (lambda h: h.list_tables(), ConnectionError, "Connection closed", "Connection closed"),
        (lambda h: h.table_schema("t"), ConnectionError, "Connection closed", "Connection closed"),
        (lambda h: h.drop_table("t"), ConnectionError, "Connection closed", "Connection closed"),
        (lambda h: h.create_table(driver.Schema("t", [("x", "f64")])), ConnectionError, "Connection closed",
         "Connection closed"),
        # The insert's own report: its table lookup's text has always been the message.
        (lambda h: h.insert_bytes("t", b""), ConnectionError, "Connection closed", "Session ended"),
        (lambda h: h.range_query("t", [[driver.RANGE_ALL]]), RuntimeError,
         "Client error: Session ended (gracefully or not)", "Client error: Session ended (gracefully or not)"),
    ],
)
def test_drained_session_answers(failed_handle, call, exc, message, note):
    with pytest.raises(exc) as info:
        call(failed_handle)
    assert str(info.value) == message
    assert info.value.__notes__ == [f"{note} - {ENDED}"]


@pytest.mark.parametrize(
    "call, exc, arg",
    [
        (lambda h: h.range_query("t", "((0, 1),)"), TypeError, "hrects"),
        (lambda h: h.range_query("t", [["ab"]]), TypeError, "hrects"),
        (lambda h: h.range_query("t", [[(0.0, 1.0, 2.0)]]), TypeError, "hrects"),
        (lambda h: h.range_query("t", [[("a", 1.0)]]), TypeError, "hrects"),
        (lambda h: h.range_query(1, []), TypeError, "table"),
        (lambda h: h.insert_bytes("t", "abc"), TypeError, "row_data"),
        (lambda h: h.insert_bytes("t", [0, 256]), OverflowError, None),
        (lambda h: h.insert_bytes("t", [-1]), OverflowError, None),
        (lambda h: h.drop_table(b"t"), TypeError, "table"),
        (lambda h: h.create_table("t"), TypeError, "schema"),
        (lambda h: h.async_range_query("t", "x"), TypeError, "hrects"),
        (lambda h: h.async_insert_bytes("t", "x"), TypeError, "row_data"),
        (lambda h: h.async_table_schema(None), TypeError, "table"),
    ],
)
def test_arguments_are_checked_at_call_time(failed_handle, call, exc, arg):
    with pytest.raises(exc) as info:
        call(failed_handle)
    if arg is not None:
        assert f"'{arg}'" in str(info.value)


def test_awaitable_protocol(failed_handle):
    aw = failed_handle.async_list_nodes()
    assert aw.__name__ == "async_list_nodes"
    assert aw.__qualname__ == "SessionHandle.async_list_nodes"
    assert inspect.isawaitable(aw)
    assert asyncio.iscoroutine(aw)
    aw.close()
    with pytest.raises(RuntimeError):
        aw.send(None)


def test_awaitables_under_asyncio(failed_handle):
    async def main():
        status = await failed_handle.async_status()
        # (pytest's match reads the notes too: the message is compared alone.)
        with pytest.raises(ConnectionError) as info:
            await failed_handle.async_list_nodes()
        assert str(info.value) == "Connection closed"
        with pytest.raises(ConnectionError) as info:
            await failed_handle.async_insert_bytes("t", b"\x00")
        assert str(info.value) == "Connection closed"
        assert info.value.__notes__ == [f"Session ended - {ENDED}"]
        with pytest.raises(RuntimeError) as info:
            await failed_handle.async_range_query("t", [])
        assert info.value.__notes__ == [f"Client error: Session ended (gracefully or not) - {ENDED}"]
        many = await asyncio.gather(*(failed_handle.async_status() for _ in range(200)))
        return status, many

    status, many = asyncio.run(main())
    assert status is S.CoordinatorError
    assert all(s is S.CoordinatorError for s in many)


def test_awaitable_is_awaited_once(failed_handle):
    async def main():
        aw = failed_handle.async_status()
        first = await aw
        with pytest.raises(RuntimeError):
            await aw
        return first

    assert asyncio.run(main()) is S.CoordinatorError


def test_cancelled_awaitable_leaves_the_handle_usable(failed_handle):
    async def main():
        task = asyncio.ensure_future(failed_handle.async_list_tables())
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return await failed_handle.async_status()

    assert asyncio.run(main()) is S.CoordinatorError


def test_threads_and_loops_share_a_handle(failed_handle):
    def blocking():
        for _ in range(50):
            assert failed_handle.status() is S.CoordinatorError
            with pytest.raises(ConnectionError):
                failed_handle.list_nodes()

    async def looping():
        for _ in range(50):
            assert await failed_handle.async_status() is S.CoordinatorError

    assert run_concurrently(blocking, looping) == []
