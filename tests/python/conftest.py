"""Finds the module and the batch tool of a build.

SORVANE_BUILD_DIR names a CMake build configured with -DSORVANE_BUILD_PYTHON=ON
(its python/ folder holds the module, tools/ the batch tool). Without it the
installed module is tested, against the sorvane-batch found in PATH.
"""

import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

_build = os.environ.get("SORVANE_BUILD_DIR")
if _build:
    sys.path.insert(0, str(pathlib.Path(_build, "python").resolve()))

import sorvane  # noqa: E402


def _batch_tool():
    if _build:
        tool = pathlib.Path(_build, "tools", "sorvane-batch")
        return str(tool) if tool.exists() else None
    return shutil.which("sorvane-batch")


@pytest.fixture(scope="session")
def batch_tool():
    tool = _batch_tool()
    if tool is None:
        pytest.skip("no sorvane-batch (set SORVANE_BUILD_DIR to a build with the tools)")
    return tool


def read_pfm(path):
    """A Portable Float Map as written by --float-output: (height, width, 3), row 0 at the top."""
    data = pathlib.Path(path).read_bytes()
    parts = data.split(b"\n", 3)
    assert parts[0] == b"PF"
    width, height = (int(v) for v in parts[1].split())
    assert float(parts[2]) < 0  # little-endian
    samples = np.frombuffer(parts[3], dtype="<f4", count=width * height * 3)
    return samples.reshape(height, width, 3)[::-1].astype(np.float32)


def run_batch(tool, source, target, float_map, iterations, params):
    """Runs the batch tool on a file; its stderr on failure."""
    args = [tool, str(source), str(target), "--float-output", str(float_map), "--no-progress",
            "--iterations", str(iterations)]
    for name, value in params.items():
        option = "--" + name.replace("_", "-")
        if name == "space_control":
            args += [option, "on" if value else "off"]
        else:
            args += [option, repr(float(value))]
    done = subprocess.run(args, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def import_root():
    """The folder to put on PYTHONPATH for a child interpreter to import this sorvane."""
    module = pathlib.Path(sorvane.__file__).resolve()
    return str(module.parents[1] if module.name == "__init__.py" else module.parent)
