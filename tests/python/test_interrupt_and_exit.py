"""Long calls and the interpreter around them, each in a process of its own
with a time bound: Ctrl+C stops a call without a progress callback, and the
interpreter exits cleanly while a daemon thread is inside diffuse."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import sorvane
from conftest import import_root

# About 0.1 s an iteration on one thread; the full run would take minutes.
LONG_CALL = """
import numpy as np, sorvane
image = np.full((1500, 2000, 3), 90, np.uint8)
image[:, 1000:] = 170
small = np.arange(12 * 15 * 3, dtype=np.uint8).reshape(12, 15, 3)
"""


def start(code, before=""):
    env = dict(os.environ)
    env["PYTHONPATH"] = import_root()
    program = textwrap.dedent(before) + textwrap.dedent(LONG_CALL) + textwrap.dedent(code)
    return subprocess.Popen([sys.executable, "-c", program],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def finish(child, timeout):
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        raise AssertionError(f"still running after {timeout} s; stdout {out!r}, stderr {err!r}")
    return out, err


def test_ctrl_c_stops_a_call_without_progress_and_the_engine_goes_on():
    child = start("""
        before = sorvane.diffuse(small, 3)
        print("running", flush=True)
        try:
            sorvane.diffuse(image, 3000, threads=1)
            print("finished")
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        # The kept engine serves the next call as before.
        print("same" if (sorvane.diffuse(small, 3) == before).all() else "differs")
    """)
    assert child.stdout.readline() == "running\n"
    time.sleep(0.5)
    child.send_signal(signal.SIGINT)
    sent = time.monotonic()
    out, err = finish(child, 20)
    assert child.returncode == 0, err
    assert out.split() == ["interrupted", "same"]
    # One iteration of three planes at most, with room for a slow machine.
    assert time.monotonic() - sent < 5


def test_ctrl_c_stops_between_the_planes_of_an_iteration():
    # One plane of 12 MP takes about 0.05 s on one thread, an iteration of
    # three about 0.2 s: the signal, sent while the first plane is filtered,
    # is answered when that plane ends, not at the end of the iteration. Timed
    # inside the child against its own plane time, the fastest of three tries.
    child = start("""
        import os, signal, threading, time
        big = np.full((3000, 4000, 3), 90, np.uint8)
        big[:, 2000:] = 170
        grey = np.ascontiguousarray(big[:, :, 0])
        before = sorvane.diffuse(small, 3)
        sorvane.diffuse(big, 1, threads=1)
        plane = float("inf")
        for _ in range(3):
            began = time.monotonic()
            sorvane.diffuse(grey, 1, threads=1)
            plane = min(plane, time.monotonic() - began)
        print("plane", plane)
        for iterations in (1, 3):
            fastest = float("inf")
            for _ in range(3):
                sent = []
                def interrupt():
                    sent.append(time.monotonic())
                    os.kill(os.getpid(), signal.SIGINT)
                threading.Timer(plane / 2, interrupt).start()
                try:
                    sorvane.diffuse(big, iterations, threads=1)
                    print("finished", iterations)
                    break
                except KeyboardInterrupt:
                    fastest = min(fastest, time.monotonic() - sent[0])
            print("stopped", iterations, fastest / plane)
        print("same" if (sorvane.diffuse(small, 3) == before).all() else "differs")
    """)
    out, err = finish(child, 60)
    assert child.returncode == 0, err
    lines = out.splitlines()
    said = "; ".join(lines)
    assert len(lines) == 4 and lines[0].startswith("plane ") and lines[-1] == "same", said
    for iterations, line in zip((1, 3), lines[1:-1]):
        word, count, planes = line.split()
        assert (word, int(count)) == ("stopped", iterations), said
        # The rest of one plane; waiting for the other two would take two more.
        assert float(planes) < 1.5, said


def test_exit_while_a_daemon_thread_is_inside_diffuse():
    for run in range(4):
        child = start("""
            import threading, time
            started = threading.Event()
            def work():
                started.set()
                sorvane.diffuse(image, 3000, threads=2)
            threading.Thread(target=work, daemon=True).start()
            started.wait()
            time.sleep(0.3 + 0.1 * %d)
            print("leaving", flush=True)
        """ % run)
        out, err = finish(child, 30)
        assert (child.returncode, out, err) == (0, "leaving\n", ""), f"run {run}"


def test_atexit_functions_after_the_exit_hook_still_filter():
    # Registered before the import, so run after the package's hook.
    child = start("""
        import threading
        threading.Thread(target=lambda: sorvane.diffuse(image, 3000, threads=1), daemon=True).start()
    """, before="""
        import atexit
        atexit.register(lambda: print("late", sorvane.diffuse(small, 2).shape, flush=True))
    """)
    out, err = finish(child, 30)
    assert (child.returncode, out, err) == (0, "late (12, 15, 3)\n", "")
