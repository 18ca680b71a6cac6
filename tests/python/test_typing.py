"""The installed packages are typed: mypy finds the module's stub and the
kvex package, and the examples pass its strict mode."""

import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def test_examples_pass_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    # Run from elsewhere, so what mypy finds is what is installed.
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
         str(EXAMPLES / "kvex_demo.py")],
        capture_output=True, text=True, cwd=tmp_path, timeout=600,
    )
    assert out.returncode == 0, out.stdout + out.stderr


def test_mypy_checks_calls_against_the_stub(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "calls.py").write_text(
        "import _kvex_driver_py as m\n"
        "import kvex\n"
        "h = m.SessionConfig('x').build()\n"
        "h.range_query(table='t', hrects=[])\n"
        "kvex.connect('x').query('t', [[(0.0, 1.0)]], timeout='soon')\n"
    )
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), "calls.py"],
        capture_output=True, text=True, cwd=tmp_path, timeout=600,
    )
    assert 'Unexpected keyword argument "table" for "range_query"' in out.stdout
    assert 'Argument "timeout" to "query" of "Session" has incompatible type "str"' in out.stdout
