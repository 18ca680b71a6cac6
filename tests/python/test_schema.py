import copy
import pathlib
import pickle

import pytest

import _kvex_driver_py as driver


def xy():
    return driver.Schema("t", [("x", "f64"), ("y", "i32")])


def test_json_text_of_a_new_schema():
    text = xy().to_json()
    assert text.startswith('{"dbs":"hx","name":"t","cols":[{"name":"x","type":"float64","nullable":false},')
    assert '{"name":"y","type":"int32","nullable":false}' in text
    assert '"weights":[1.0,1.0]' in text and '"bucket_size":65536' in text


def test_properties_of_a_new_schema():
    s = xy()
    assert s.name == "t"
    assert s.cubef == "1"
    assert s.weights == [1.0, 1.0]
    assert (s.bucket_size, s.intree_size, s.page_height) == (65536, 1024, 8)
    assert s.indexed_columns() == ["x", "y"]
    assert s.row_type.columns == [("x", "f64", False), ("y", "i32", False)]
    assert repr(s).startswith("Schema { ")


def test_empty_schema_is_valid():
    s = driver.Schema("", [])
    assert s.weights == [] and s.indexed_columns() == [] and s.cubef == "1"


@pytest.mark.parametrize(
    "cols, message",
    [
        ([("b", "bool")], "Unsupported column types for KVEX tables: col 1: b bool => reason: boolean"),
        ([("s", "text")], "variable-length"),
        ([("z", "int33")], "Invalid type string: int33"),
    ],
)
def test_constructor_refusals(cols, message):
    with pytest.raises(ValueError, match=message.replace("?", r"\?")):
        driver.Schema("t", cols)


@pytest.mark.parametrize(
    "name, cols, arg",
    [
        (1, [], "name"),
        ("t", "x", "cols"),
        ("t", [("x",)], "cols"),
        ("t", [("x", "f64", "y")], "cols"),
        ("t", [["x", "f64"]], "cols"),
        ("t", [("x", 1)], "cols"),
    ],
)
def test_constructor_argument_errors(name, cols, arg):
    with pytest.raises(TypeError, match=f"'{arg}'"):
        driver.Schema(name, cols)


def test_str_is_not_taken_as_a_sequence():
    with pytest.raises(TypeError, match="Can't extract `str`"):
        driver.Schema("t", "ab")


def test_weights_setter():
    s = xy()
    s.weights = [1, 2]
    assert s.weights == [1.0, 2.0]
    w = s.weights
    w.append(3.0)
    assert s.weights == [1.0, 2.0]
    with pytest.raises(ValueError, match="^Wrong number of weights$"):
        s.weights = [1.0]
    with pytest.raises(ValueError, match="^Negative weight for column 1$"):
        s.weights = [1.0, -1.0]
    with pytest.raises(TypeError, match="'val'"):
        s.weights = "12"
    assert s.weights == [1.0, 2.0]
    assert s.indexed_columns() == ["x", "y"]
    s.weights = [0.0, 1.0]
    assert s.indexed_columns() == ["y"]


def test_cubef_setter():
    s = driver.Schema("t", [("x", "f64")])
    with pytest.raises(ValueError, match="^Invalid cubing function: x\\*"):
        s.cubef = "x*"
    assert s.cubef == "1"
    s.cubef = " x "
    assert s.cubef == " x "
    with pytest.raises(TypeError, match="'val'"):
        s.cubef = 1


@pytest.mark.parametrize("prop", ["bucket_size", "intree_size", "page_height"])
@pytest.mark.parametrize(
    "value, exc, message",
    [
        (-1, OverflowError, "^out of range integral type conversion attempted$"),
        (2**32, OverflowError, "^out of range integral type conversion attempted$"),
        (2**64, OverflowError, None),
        ("8192", TypeError, "'val'"),
        (8192.0, TypeError, "'val'"),
    ],
)
def test_integer_setter_refusals(prop, value, exc, message):
    s = xy()
    before = getattr(s, prop)
    with pytest.raises(exc, match=message):
        setattr(s, prop, value)
    assert getattr(s, prop) == before


def test_integer_setters():
    s = xy()
    s.bucket_size = 8192
    s.intree_size = 4294967295
    s.page_height = 0
    assert (s.bucket_size, s.intree_size, s.page_height) == (8192, 4294967295, 0)
    with pytest.raises(ValueError, match="^Bucket size not a multiple of 4096: 100$"):
        s.bucket_size = 100
    assert s.bucket_size == 8192


@pytest.mark.parametrize("prop", ["name", "row_type"])
def test_read_only_properties(prop):
    with pytest.raises(AttributeError):
        setattr(xy(), prop, None)


def test_pickle_and_deepcopy_keep_the_content():
    s = xy()
    s.cubef = "x + y"
    s.weights = [2.0, 0.5]
    s.bucket_size = 8192
    for copied in (pickle.loads(pickle.dumps(s)), copy.deepcopy(s), copy.copy(s)):
        assert isinstance(copied, driver.Schema)
        assert copied.to_json() == s.to_json()
        copied.cubef = "x"
        assert s.cubef == "x + y"


def test_pickling_methods():
    s = xy()
    assert s.__getnewargs__() == ("", [])
    assert s.__getstate__() == s.to_json().encode()
    other = driver.Schema("", [])
    other.__setstate__(bytearray(s.__getstate__()))
    assert other.to_json() == s.to_json()
    other.__setstate__(list(driver.Schema("u", []).__getstate__()))
    assert other.name == "u"


@pytest.mark.parametrize(
    "state, exc, message",
    [
        (b"{", ValueError, "^Unparsable JSON string - "),
        (b"\xff", ValueError, "^invalid utf-8 sequence of 1 bytes from index 0$"),
        (b'{"a":"\xe2\x82', ValueError, "^incomplete utf-8 byte sequence from index 6$"),
        ("{}", TypeError, "'state'"),
        ([256], OverflowError, None),
    ],
)
def test_setstate_refusals_leave_the_schema(state, exc, message):
    s = xy()
    before = s.to_json()
    with pytest.raises(exc, match=message):
        s.__setstate__(state)
    assert s.to_json() == before


def test_deepcopy_memo_must_be_a_dict():
    with pytest.raises(TypeError, match="'_memo'"):
        xy().__deepcopy__([])


def test_load_accepts_str_and_path(tmp_path):
    path = tmp_path / "s.json"
    path.write_text(xy().to_json())
    assert driver.Schema.load(str(path)).to_json() == xy().to_json()
    assert driver.Schema.load(pathlib.Path(path)).to_json() == xy().to_json()


def test_load_refusals(tmp_path):
    missing = tmp_path / "missing.json"
    with pytest.raises(ValueError, match=f"^Invalid schema file: {missing} - "):
        driver.Schema.load(missing)
    with pytest.raises(TypeError, match="'path'"):
        driver.Schema.load(1)
    with pytest.raises(TypeError, match="'path'"):
        driver.Schema.load(b"/tmp/x")


def test_docstrings():
    assert driver.Schema.__text_signature__ == "(name, cols)"
    assert driver.Schema.__getstate__.__text_signature__ == "($self)"
    assert driver.Schema.__setstate__.__text_signature__ == "($self, state)"
    assert driver.Schema.__deepcopy__.__text_signature__ == "($self, _memo)"
    assert driver.Schema.indexed_columns.__doc__ == "Returns a list of names of indexed columns."
