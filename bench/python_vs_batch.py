#!/usr/bin/env python3
"""One filter iteration at 12 MP: sorvane.diffuse against sorvane-batch.

    SORVANE_BUILD_DIR=build-release /usr/bin/python3 bench/python_vs_batch.py [--threads N] [--runs N]

The build must have the tools and the module (-DSORVANE_BUILD_PYTHON=ON).
The tool's iteration is the difference of its whole runs (wall clock) with
--iterations 1 and --iterations 0: the same load and save, and the one
iteration (its three filter steps, the first touch of its scratch) between
them; its --progress line gives the same to 10 ms only, and is shown beside
it. The module's is the whole call, conversions in and out included.
Fastest of --runs each, taken in turns (tool with 0, tool with 1, module),
same picture, same threads. The module's first call in a fresh process is
timed too (no engine, threads or planes kept from an earlier call). Peak
memory: the rise of the resident set over that call, against the output
array and the two planes a one-iteration call holds.
"""

import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

import numpy as np

BUILD = pathlib.Path(os.environ.get("SORVANE_BUILD_DIR", "build-release")).resolve()
sys.path.insert(0, str(BUILD / "python"))
import sorvane  # noqa: E402

TOOL = BUILD / "tools" / "sorvane-batch"


def picture(height, width):
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:height, 0:width]
    base = 80 + 90 * (((x - width / 2) ** 2 + (y - height / 2) ** 2) < (height / 3) ** 2) + 40 * (x > width * 0.7)
    colour = base[..., None] * np.array([1.0, 0.85, 0.7]) + rng.normal(0, 25, (height, width, 3))
    return np.clip(colour, 0, 255).astype(np.uint8)


def batch_run(source, target, threads, iterations):
    """Seconds of the tool's whole run (wall clock), the seconds its progress
    line gives for the iteration (None without one), its peak resident set in bytes."""
    # Through /usr/bin/time: a child's ru_maxrss also counts the memory of
    # the process it was forked from, here this one's. Every run writes a
    # new file: replacing one costs the tool the old file's removal.
    target.unlink(missing_ok=True)
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "maxrss %M", str(TOOL), str(source), str(target),
                           "--iterations", str(iterations), "--progress", "--threads", str(threads)],
                          capture_output=True, text=True)
    wall = time.perf_counter() - start
    assert done.returncode == 0, done.stderr
    line = re.search(r"iteration 1 of 1, ([0-9.]+) s", done.stderr)
    return wall, float(line.group(1)) if line else None, int(re.search(r"maxrss (\d+)", done.stderr).group(1)) * 1024


MEMORY_CHILD = r"""
import sys
import time
import numpy as np
sys.path.insert(0, sys.argv[1])
import sorvane
image = np.load(sys.argv[2])  # exactly the array: no reader's peak before the call
def status(field):
    # This process's own figures (ru_maxrss would count the parent's at the fork).
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak resident set starts again from the current one
before = status("VmRSS")
start = time.perf_counter()
result = sorvane.diffuse(image, 1, threads=int(sys.argv[3]))
seconds = time.perf_counter() - start
print(before, status("VmHWM"), result.nbytes, seconds)
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--height", type=int, default=3000)
    parser.add_argument("--width", type=int, default=4000)
    args = parser.parse_args()

    image = picture(args.height, args.width)
    with tempfile.TemporaryDirectory() as folder:
        source, target = pathlib.Path(folder, "in.bmp"), pathlib.Path(folder, "out.bmp")
        sorvane.write(source, image)
        np.save(pathlib.Path(folder, "in.npy"), image)
        # Taken in turns, so that all see the same load of a shared machine.
        without, with_one, module_times = [], [], []
        for _ in range(args.runs):
            without.append(batch_run(source, target, args.threads, 0))
            with_one.append(batch_run(source, target, args.threads, 1))
            start = time.perf_counter()
            sorvane.diffuse(image, 1, threads=args.threads)
            module_times.append(time.perf_counter() - start)
        child = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(BUILD / "python"), str(pathlib.Path(folder, "in.npy")),
                                str(args.threads)], capture_output=True, text=True, check=True)
        before, peak, output, first = (float(v) for v in child.stdout.split())

    load_save = min(w for w, _, _ in without)
    tool = min(w for w, _, _ in with_one) - load_save
    progress = min(p for _, p, _ in with_one)
    module = min(module_times)
    mib = 1 << 20
    pixels = args.height * args.width
    runs = lambda times: ", ".join(f"{t:.3f}" for t in times)  # noqa: E731
    print(f"{args.width} x {args.height} RGB uint8 ({pixels / 1e6:.1f} MP), {args.threads} threads, "
          f"fastest of {args.runs}")
    print(f"  sorvane-batch, 0 iterations (load, save) {load_save:.4f} s   (runs: {runs(w for w, _, _ in without)})")
    print(f"  sorvane-batch, 1 iteration               {load_save + tool:.4f} s   "
          f"(runs: {runs(w for w, _, _ in with_one)})")
    print(f"  sorvane-batch iteration (difference)     {tool:.4f} s   (--progress line: {progress:.2f} s)")
    print(f"  sorvane.diffuse (1 iter.)                {module:.4f} s   (runs: {runs(module_times)})")
    print(f"  ratio module / tool                      {module / tool:.3f}")
    print(f"  sorvane.diffuse, first call of a process {first:.4f} s   (ratio {first / tool:.3f})")
    print(f"  module call: peak rise {(peak - before) / mib:.0f} MiB = output array {output / mib:.0f} MiB "
          f"+ {(peak - before - output) / mib:.0f} MiB (two float planes: {2 * 4 * pixels / mib:.0f} MiB)")
    print(f"  sorvane-batch peak resident set {max(m for _, _, m in with_one) / mib:.0f} MiB")


if __name__ == "__main__":
    main()
