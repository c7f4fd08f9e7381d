"""sorvane.dask on a LocalCluster of two worker processes: files and a stack,
bit for bit the direct calls, on each worker's share of the cores."""

import os
import pickle
import shutil
import subprocess

import numpy as np
import pytest

import sorvane
from conftest import import_root

distributed = pytest.importorskip("distributed", reason="python3-distributed (scripts/install-deps.sh)")
import dask.array  # noqa: E402

import sorvane.dask  # noqa: E402

PARAMS = {"iterations": 3, "time_step": 1.5, "threshold": 20.0}


def pictures(count=20):
    rng = np.random.default_rng(11)
    base = np.zeros((24, 32, 3), np.uint8)
    base[:, 16:] = 180
    return [np.clip(base + rng.normal(0, 25, base.shape), 0, 255).astype(np.uint8) for _ in range(count)]


@pytest.fixture(scope="module")
def client():
    # The worker processes import the package this test runs against.
    saved = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = import_root() + (os.pathsep + saved if saved else "")
    try:
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           dashboard_address=None, silence_logs=40)
        with cluster, distributed.Client(cluster) as connected:
            yield connected
    finally:
        if saved is None:
            os.environ.pop("PYTHONPATH", None)
        else:
            os.environ["PYTHONPATH"] = saved


def test_filter_files_on_two_workers_equals_direct_calls(client, tmp_path):
    sources = []
    for i, picture in enumerate(pictures()):
        path = tmp_path / f"p{i:02}.{'png' if i % 2 else 'bmp'}"
        sorvane.write(path, picture)
        sources.append(path)
    out = tmp_path / "out"
    out.mkdir()
    written = sorvane.dask.filter_files(sources, out, client=client, **PARAMS)
    assert written == [str(out / (p.stem + "_diffused" + p.suffix)) for p in sources]
    for source, target in zip(sources, written):
        np.testing.assert_array_equal(sorvane.read(target), sorvane.diffuse(sorvane.read(source), **PARAMS))
    # Two one-thread workers on this machine: half the cores each.
    cores = len(os.sched_getaffinity(0))
    assert client.submit(sorvane.dask._share_of_cores, pure=False).result() == max(1, cores // 2)
    with pytest.raises(ValueError, match="would both be written as"):
        sorvane.dask.filter_files([sources[0], sources[0]], out, client=client)


@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")
def test_filter_array_keeps_pictures_whole(client):
    stack = np.stack(pictures())
    # Chunks that cut every picture in two: rechunked to whole pictures.
    lazy = dask.array.from_array(stack, chunks=(6, 12, 32, 3))
    result = sorvane.dask.filter_array(lazy, **PARAMS)
    assert result.dtype == np.uint8 and result.shape == stack.shape
    expected = np.stack([sorvane.diffuse(p, **PARAMS) for p in stack])
    np.testing.assert_array_equal(client.compute(result).result(), expected)
    planes = sorvane.dask.filter_array(lazy, dtype=np.float32, **PARAMS)
    assert planes.dtype == np.float32
    np.testing.assert_array_equal(planes.compute(scheduler="threads"),
                                  np.stack([sorvane.diffuse(p, dtype=np.float32, **PARAMS) for p in stack]))


@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")
def test_functions_go_to_dask_by_reference():
    delayed = dask.delayed(sorvane.diffuse)(pictures(1)[0], 2)
    assert pickle.loads(pickle.dumps(delayed)).compute(scheduler="sync").shape == (24, 32, 3)


def test_dask_functions_pass_mypy_strict(tmp_path):
    if shutil.which("mypy") is None:
        pytest.fail("mypy is missing: scripts/install-deps.sh installs it (Debian package mypy)")
    example = tmp_path / "example.py"
    example.write_text("import sorvane.dask\n"
                       "written: list[str] = sorvane.dask.filter_files(['a.png'], 'out', iterations=2)\n")
    done = subprocess.run(["mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                           str(example)], capture_output=True, text=True, cwd=tmp_path,
                          env={"MYPYPATH": import_root(), "PATH": "/usr/bin:/bin"})
    assert done.returncode == 0, done.stdout + done.stderr
    with pytest.raises(ValueError, match="stack must be 3-D"):
        sorvane.dask.filter_array(np.zeros((4, 4), np.uint8))
