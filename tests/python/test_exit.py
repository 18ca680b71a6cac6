"""A program that exits while answers are still on their way must exit
cleanly: no driver thread may touch the interpreter once it finalises."""

import concurrent.futures
import os
import subprocess
import sys

SCENARIO = r"""
import asyncio, sys
import _kvex_driver_py as driver

async def main(conn, n):
    h = driver.SessionConfig(conn).build()
    for _ in range(2000):
        if await h.async_status() == driver.SessionStatus.Connected:
            break
        await asyncio.sleep(0.005)
    box = [[driver.RANGE_ALL]]
    tasks = [asyncio.ensure_future(h.async_range_query("no_such_table", box)) for _ in range(n)]
    # Only the first answer is awaited: the others arrive while the
    # interpreter shuts down.
    await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
    h.stop()
    print("done")

asyncio.run(main(sys.argv[1], int(sys.argv[2])))
"""

RUNS = int(os.environ.get("KVEX_EXIT_RUNS", "300"))


def test_exit_with_answers_in_flight(cluster, tmp_path):
    script = tmp_path / "exit_scenario.py"
    script.write_text(SCENARIO)

    def once(_):
        p = subprocess.run([sys.executable, str(script), cluster, "300"], capture_output=True, text=True, timeout=60)
        return p.returncode, p.stdout, p.stderr[-2000:]

    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        outcomes = list(pool.map(once, range(RUNS)))
    failed = [(rc, err) for rc, out, err in outcomes if rc != 0 or out.strip() != "done"]
    assert not failed, f"{len(failed)} of {RUNS} runs failed; first: {failed[0]}"
