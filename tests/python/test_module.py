import ast
import inspect
import json
import math
import pathlib
import pydoc
import subprocess
import sys
import textwrap

import pytest

import _kvex_driver_py as driver

PUBLIC = [
    "SessionConfig",
    "SessionHandle",
    "SessionStatus",
    "RowIter",
    "Rows",
    "RowType",
    "Schema",
    "set_log_level",
    "LOG_DEBUG",
    "LOG_ERR",
    "LOG_INFO",
    "LOG_TRACE",
    "RANGE_ALL",
    "__version__",
]


def test_module_registers_its_names_in_order():
    names = [n for n in vars(driver) if not n.startswith("_") or n == "__version__"]
    assert names == PUBLIC


def test_constants():
    assert driver.__version__ == "0.4.0"
    assert (driver.LOG_ERR, driver.LOG_INFO, driver.LOG_DEBUG, driver.LOG_TRACE) == (0, 1, 2, 3)
    lo, hi = driver.RANGE_ALL
    assert lo == -hi and math.isfinite(lo) and math.isfinite(hi)
    assert hi == sys.float_info.max


@pytest.mark.parametrize("cls", ["SessionConfig", "SessionHandle", "SessionStatus", "RowIter", "Rows", "RowType", "Schema"])
def test_classes_are_final(cls):
    with pytest.raises(TypeError):
        type("Sub", (getattr(driver, cls),), {})


@pytest.mark.parametrize("cls", ["SessionHandle", "SessionStatus", "RowIter", "Rows", "RowType"])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError):
        getattr(driver, cls)()


@pytest.mark.parametrize(
    "obj, signature, doc",
    [
        ("set_log_level", "(verbosity)", "Sets the log level for the module"),
        ("SessionConfig", "(conn_str)", "A configuration object to create new KVEX client sessions"),
        ("Schema", "(name, cols)", "KVEX table schema"),
        ("Schema.load", "(path)", "Creates a new table schema by loading it from JSON file."),
        ("Schema.to_json", "(self)", "Exports schema as a str in JSON format."),
        ("SessionConfig.build", "(self)", "Starts the session with the given configuration and returns a SessionHandle."),
        ("SessionHandle.range_query", "(self, table, hrects)", "Executes a range query on a table"),
        ("SessionHandle.async_range_query", "(self, table, hrects)", "Executes a range query on a table asynchronously"),
        ("SessionHandle.async_insert_rows", "(self, _table)", "Not yet implemented"),
        ("SessionHandle.insert_rows", "(self, table)", "Not yet implemented"),
        (
            "SessionHandle.async_status",
            "(self)",
            "Gets the KVEX client session status asynchronously, returns SessionStatus enum",
        ),
        ("SessionHandle.async_stop", "(self)", "Stop the KVEX client session asynchronously"),
        ("Rows.to_list", "(self)", "Converts rows to a Python list of tuples of appropriate Python data types"),
        ("RowType.is_varlen", "(self)", "Returns whether any of the columns has variable length"),
    ],
)
def test_signatures_and_docstrings(obj, signature, doc):
    target = driver
    for part in obj.split("."):
        target = getattr(target, part)
    assert target.__text_signature__ == signature.replace("(self", "($self")
    assert inspect.getdoc(target) == doc
    # CPython shows a method's self as positional-only: "(self, /, table, hrects)".
    params = list(inspect.signature(target).parameters)
    assert params == [p.strip() for p in signature.strip("()").split(",") if p.strip()]


def test_bound_methods_show_their_parameters_without_self():
    schema = driver.Schema("t", [("x", "f64")])
    config = driver.SessionConfig("zk1:2181")
    assert str(inspect.signature(schema.to_json)) == "()"
    assert str(inspect.signature(schema.__setstate__)) == "(state)"
    assert str(inspect.signature(config.build)) == "()"
    assert schema.to_json.__qualname__ == "Schema.to_json"
    assert driver.SessionHandle.async_range_query.__qualname__ == "SessionHandle.async_range_query"
    page = pydoc.render_doc(driver.SessionHandle, renderer=pydoc.plaintext)
    assert "range_query(self, /, table, hrects)" in page
    assert "Executes a range query on a table asynchronously" in page
    page = pydoc.render_doc(driver.Schema, renderer=pydoc.plaintext)
    assert "|  load(path)\n" in page and "to_json(self, /)" in page
    # Forwarded calls still check their arguments by name.
    with pytest.raises(TypeError, match="state"):
        schema.__setstate__("{}")


NOT_IMPLEMENTED = ["insert_rows", "insert_numpy", "insert_pandas", "insert_polars"]


def test_every_handle_method_has_an_async_twin_with_the_same_parameters():
    blocking = [n for n in dir(driver.SessionHandle) if not n.startswith(("_", "async_"))]
    assert sorted(blocking) == sorted(
        [
            "list_nodes", "list_tables", "create_table", "drop_table", "table_schema", "range_query",
            "insert_bytes", "insert_rows", "insert_numpy", "insert_pandas", "insert_polars", "status", "stop",
        ]
    )
    for name in blocking:
        sync_sig = getattr(driver.SessionHandle, name).__text_signature__
        async_sig = getattr(driver.SessionHandle, "async_" + name).__text_signature__
        if name in NOT_IMPLEMENTED:
            assert (sync_sig, async_sig) == ("($self, table)", "($self, _table)")
        else:
            assert sync_sig == async_sig, name


def run_python(code, env=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env)


LOG_RUN = """
    import _kvex_driver_py as driver, time
    driver.set_log_level({verbosity})
    try:
        driver.set_log_level(3)
    except RuntimeError as e:
        print("second:", e)
    h = driver.SessionConfig("").build()
    while h.status() != driver.SessionStatus.CoordinatorError:
        time.sleep(0.01)
    time.sleep(0.2)
    print("alive")
"""


@pytest.mark.parametrize("verbosity, info_shown", [(0, False), (1, True), (7, True)])
def test_set_log_level_installs_the_logger_once(verbosity, info_shown):
    out = run_python(LOG_RUN.format(verbosity=verbosity))
    assert out.returncode == 0, out.stderr
    # The second call neither replaces the logger nor changes its level.
    assert out.stdout.splitlines() == ["second: The logger is already set", "alive"]
    assert "Failed to connect to coordinator: " in out.stderr and "empty connect string" in out.stderr
    assert ("Main loop terminated with status" in out.stderr) is info_shown


def test_kvex_log_directives_override_the_verbosity():
    import os

    env = dict(os.environ, KVEX_LOG="kvex_driver=off", KVEX_LOG_STYLE="never")
    out = run_python(LOG_RUN.format(verbosity=3), env=env)
    assert out.returncode == 0, out.stderr
    assert "Failed to connect to coordinator" not in out.stderr


@pytest.mark.parametrize("value, exc", [(-1, OverflowError), (256, OverflowError), ("1", TypeError), (1.0, TypeError)])
def test_set_log_level_checks_its_argument(value, exc):
    with pytest.raises(exc):
        driver.set_log_level(value)


# The stub must describe the built module: the same classes, functions,
# constants and methods, each class marked final.
STUB = pathlib.Path(__file__).resolve().parents[2] / "python" / "module" / "_kvex_driver_py.pyi"


def stub_tree():
    return ast.parse(STUB.read_text())


def test_stub_names_match_the_module():
    tree = stub_tree()
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    assert set(PUBLIC) <= names
    for name in PUBLIC:
        assert hasattr(driver, name), name


def test_stub_classes_are_final_and_list_the_members():
    for node in stub_tree().body:
        if not isinstance(node, ast.ClassDef):
            continue
        decorators = [d.id if isinstance(d, ast.Name) else d.attr for d in node.decorator_list]
        assert "final" in decorators, node.name
        cls = getattr(driver, node.name)
        stub_members = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
        stub_members |= {n.target.id for n in node.body if isinstance(n, ast.AnnAssign)}
        for member in stub_members:
            assert hasattr(cls, member), f"{node.name}.{member}"
        public = {n for n in vars(cls) if not n.startswith("_")}
        assert public <= stub_members, f"{node.name}: {public - stub_members}"
        for fn in (n for n in node.body if isinstance(n, ast.FunctionDef) and not n.decorator_list):
            if fn.name.startswith("__"):
                continue
            stub_params = ", ".join(a.arg for a in fn.args.posonlyargs + fn.args.args)
            real = getattr(cls, fn.name).__text_signature__.replace("$self", "self")
            assert f"({stub_params})" == real, f"{node.name}.{fn.name}"


def _stub_functions():
    """(class name or None, function node) for every function of the stub."""
    for node in stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            yield None, node
        elif isinstance(node, ast.ClassDef):
            for fn in node.body:
                if isinstance(fn, ast.FunctionDef) and not fn.decorator_list:
                    yield node.name, fn


# A value of the right type for each parameter name the stub uses.
_SAMPLE = {
    "conn_str": "", "verbosity": -1, "table": "t", "_table": "t", "hrects": [], "row_data": b"", "state": b"{}",
    "name": "t", "cols": [("x", "f64")], "_memo": {}, "value": None, "typ": ValueError,
}


def _instance(cls_name, failed_handle):
    return {
        "SessionHandle": failed_handle,
        "SessionConfig": driver.SessionConfig(""),
        "Schema": driver.Schema("t", [("x", "f64")]),
    }.get(cls_name)


def test_stub_marks_positional_only_what_refuses_keywords(failed_handle):
    """A parameter the stub gives by name must be accepted by name; one it
    marks positional-only must be refused by name (and accepted by position)."""
    checked = 0
    for cls_name, fn in _stub_functions():
        params = [a.arg for a in fn.args.posonlyargs + fn.args.args if a.arg != "self"]
        if not params or fn.name.startswith("__") and fn.name != "__init__":
            continue
        owner = driver if cls_name is None else _instance(cls_name, failed_handle)
        if owner is None:
            continue
        target = getattr(driver, cls_name) if fn.name == "__init__" else getattr(owner, fn.name)
        positional_only = {a.arg for a in fn.args.posonlyargs}
        sample = {**_SAMPLE, "schema": driver.Schema("t", [("x", "f64")])}
        args = [sample[p] for p in params]
        kwargs = {p: sample[p] for p in params}
        for by_name in (False, True):
            try:
                result = target(**kwargs) if by_name else target(*args)
                if hasattr(result, "close"):
                    result.close()  # an awaitable never awaited
            except TypeError as e:
                refused = "keyword" in str(e) or "incompatible function arguments" in str(e)
                assert by_name and refused and params[0] in positional_only, f"{cls_name}.{fn.name}: {e}"
                continue
            except Exception:  # noqa: BLE001 - the call was accepted; what it does is not the point here
                pass
            assert not (by_name and params[0] in positional_only), f"{cls_name}.{fn.name} takes keywords"
        checked += 1
    assert checked  # the stub's functions were found and called


def _declared_c_functions():
    import re

    header = (pathlib.Path(__file__).resolve().parents[2] / "include" / "kvex.h").read_text()
    return set(re.findall(r"KVEX_API[^;(]*?[ *](kvex_[a-z0-9_]+)\(", header))


def test_the_module_exports_the_c_functions():
    # One shared object, two faces: a program holding the module can call
    # the kvex_* functions in it, and gets the module's own runtime and logger.
    import ctypes

    lib = ctypes.CDLL(driver.__file__)
    lib.kvex_version.restype = ctypes.c_char_p
    assert lib.kvex_version().decode() == driver.__version__
    lib.kvex_status_to_str.restype = ctypes.c_char_p
    lib.kvex_status_to_str.argtypes = [ctypes.c_uint32]
    assert lib.kvex_status_to_str(0) == b""
    assert lib.kvex_status_to_str(999) is None
    # A schema built and read back through the C functions.
    lib.kvex_table_schema_new.restype = ctypes.c_uint32
    out = ctypes.c_void_p()
    names = (ctypes.c_char_p * 2)(b"x", b"y")
    types = (ctypes.c_char_p * 2)(b"f64", b"u8")
    assert lib.kvex_table_schema_new(b"t", names, types, 2, ctypes.byref(out)) == 0
    lib.kvex_table_schema_to_json.restype = ctypes.c_void_p
    lib.kvex_table_schema_to_json.argtypes = [ctypes.c_void_p]
    text = lib.kvex_table_schema_to_json(out)
    assert json.loads(ctypes.string_at(text).decode())["name"] == "t"
    lib.kvex_string_destroy.argtypes = [ctypes.c_void_p]
    lib.kvex_string_destroy(text)
    lib.kvex_table_schema_destroy.argtypes = [ctypes.c_void_p]
    lib.kvex_table_schema_destroy(out)

    # Every function of the header, and of the static libraries linked in
    # (OpenSSL in a wheel) nothing.
    dynamic = subprocess.run(["nm", "-D", "--defined-only", driver.__file__], capture_output=True, text=True,
                             check=True).stdout
    exported = {line.split()[-1] for line in dynamic.splitlines() if " T " in line}
    assert _declared_c_functions() <= exported, sorted(_declared_c_functions() - exported)
    assert not [s for s in exported if s.startswith(("SSL_", "EVP_", "OPENSSL_", "CRYPTO_"))]
