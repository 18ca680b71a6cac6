"""The built wheel (scripts/wheel; scripts/test names it in KVEX_WHEEL): tagged
manylinux, carrying nothing at the root of site-packages, needing no library
but glibc's and libstdc++'s, and running the main job from a fresh virtual
environment whose PATH holds nothing but its own interpreter."""

import os
import pathlib
import subprocess
import sys
import zipfile

import pytest

WHEEL = os.environ.get("KVEX_WHEEL")
REPO = pathlib.Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(not WHEEL, reason="no wheel built (KVEX_WHEEL is not set)")

# What a manylinux wheel may need from the system.
SYSTEM_LIBRARIES = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "libpthread.so.0", "libdl.so.2",
                    "ld-linux-x86-64.so.2"}


def test_the_wheel_is_self_contained(tmp_path):
    name = pathlib.Path(WHEEL).name
    assert "-manylinux_" in name and name.endswith("_x86_64.whl"), name
    with zipfile.ZipFile(WHEEL) as z:
        files = z.namelist()
        tops = {f.split("/")[0] for f in files}
        assert tops <= {"kvex", "_kvex_driver_py-stubs", "kvex_driver.libs"} | {
            f for f in tops if f.startswith(("_kvex_driver_py", "kvex_driver-"))}, tops
        assert not any(f.startswith(("lib/", "include/")) for f in files)
        ext = next(f for f in files if f.startswith("_kvex_driver_py") and f.endswith(".so"))
        z.extract(ext, tmp_path)
    needed = subprocess.run(["readelf", "-d", str(tmp_path / ext)], capture_output=True, text=True, check=True).stdout
    libs = {line.split("[")[1].split("]")[0] for line in needed.splitlines() if "(NEEDED)" in line}
    assert libs <= SYSTEM_LIBRARIES, libs - SYSTEM_LIBRARIES
    shown = subprocess.run([sys.executable, "-m", "auditwheel", "show", WHEEL], capture_output=True, text=True,
                           check=True).stdout
    assert "manylinux_" in shown


def test_the_main_job_runs_from_a_fresh_environment(tmp_path, cluster):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    py = str(venv / "bin" / "python")
    # Binaries only: nothing may be compiled on the way in.
    subprocess.run([py, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--only-binary=:all:", WHEEL,
                    "numpy", "pandas"], check=True)
    env = {"PATH": str(venv / "bin"), "HOME": str(tmp_path), "LANG": "C.UTF-8"}
    run = subprocess.run([py, str(REPO / "examples" / "kvex_demo.py"), cluster, "200"], env=env, cwd=tmp_path,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    version = subprocess.run([py, "-c", "import kvex; print(kvex.__version__)"], env=env, cwd=tmp_path,
                             capture_output=True, text=True, check=True).stdout.strip()
    header = (REPO / "include" / "kvex.h").read_text()
    parts = [header.split(f"#define KVEX_VERSION_{p} ")[1].split()[0] for p in ("MAJOR", "MINOR", "PATCH")]
    assert version == ".".join(parts)
