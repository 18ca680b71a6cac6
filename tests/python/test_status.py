import pytest

import _kvex_driver_py as driver

S = driver.SessionStatus


@pytest.mark.parametrize(
    "member, number, truth, text",
    [
        (S.Connected, 0, True, "SessionStatus.Connected"),
        (S.Disconnected, 1, False, "SessionStatus.Disconnected"),
        (S.CoordinatorError, 2, False, "SessionStatus.CoordinatorError"),
        (S.SessionEnded, 3, False, "SessionStatus.SessionEnded"),
    ],
)
def test_members(member, number, truth, text):
    assert int(member) == number
    assert bool(member) is truth
    assert repr(member) == text
    assert member is getattr(S, text.split(".")[1])


def test_equality_is_by_member_and_other_types_fall_back():
    assert S.Connected == S.Connected
    assert S.Connected != S.Disconnected
    assert not (S.Connected != S.Connected)
    assert (S.Connected == 0) is False
    assert S.Connected != 0
    assert S.Connected.__eq__(0) is NotImplemented
    assert S.Connected.__lt__(S.SessionEnded) is NotImplemented
    assert len({S.Connected, S.Connected, S.SessionEnded}) == 2


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
def test_ordering_raises(op):
    with pytest.raises(TypeError):
        eval(f"a {op} b", {"a": S.Connected, "b": S.Disconnected})


def test_class_docstring():
    assert S.__doc__ == "KVEX client session status"
