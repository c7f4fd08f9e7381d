"""The filter over many pictures on Dask: files on a cluster, or a stack of
pictures as a Dask array. Imported on its own (import sorvane.dask); Dask
stays optional for the rest of the package.

    from dask.distributed import Client
    import sorvane.dask
    client = Client("tcp://scheduler:8786")
    sorvane.dask.filter_files(paths, "out", client=client, iterations=5)

Each task filters one whole picture (its rows and columns are coupled, so a
picture is never split into chunks) on its share of its machine's cores: the
cores divided by the tasks that run at once on that machine, so that the
workers do not oversubscribe the cores. An explicit threads= is taken as
given.
"""

from __future__ import annotations

import os
import pathlib
from typing import Any, Dict, List, Optional, Sequence, Union

import numpy as np

import dask.config
from dask.array.core import Array, from_array
from dask.base import compute
from dask.delayed import delayed

import sorvane

__all__ = ["filter_files", "filter_array"]

# Tasks at once on each host, per scheduler address: asked once per process.
_tasks_per_host: Dict[str, Dict[str, int]] = {}


def _cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def _host(address: str) -> str:
    return address.split("://")[-1].rsplit(":", 1)[0]


def _share_of_cores() -> int:
    """This task's threads: the cores over the tasks that run at once here."""
    cores = _cores()
    try:
        from distributed import get_client, get_worker
        worker = get_worker()
    except (ImportError, ValueError):
        # Dask's local schedulers: the threaded one runs num_workers tasks at once.
        if dask.config.get("scheduler", None) in ("sync", "synchronous", "single-threaded"):
            return cores
        return max(1, cores // int(dask.config.get("num_workers", None) or cores))
    scheduler = str(worker.scheduler.address)
    counts = _tasks_per_host.get(scheduler)
    if counts is None:
        counts = {}
        workers: Dict[str, Any] = get_client().scheduler_info()["workers"]  # type: ignore[no-untyped-call]
        for address, info in workers.items():
            host = _host(address)
            counts[host] = counts.get(host, 0) + int(info["nthreads"])
        _tasks_per_host[scheduler] = counts
    here = counts.get(_host(worker.address), int(worker.state.nthreads) if hasattr(worker, "state") else 1)
    return max(1, cores // max(1, here))


def _with_threads(params: Dict[str, Any]) -> Dict[str, Any]:
    if params.get("threads") is None:
        params = dict(params, threads=_share_of_cores())
    return params


def _filter_file(source: str, target: str, params: Dict[str, Any]) -> str:
    sorvane.write(target, sorvane.diffuse(sorvane.read(source), **_with_threads(params)))
    return target


def filter_files(paths: Sequence[Union[str, "os.PathLike[str]"]], out_dir: Union[str, "os.PathLike[str]"],
                 client: Any = None, *, suffix: str = "_diffused", **params: Any) -> List[str]:
    """Filters picture files into out_dir; returns the written paths in order.

    Each output is named as sorvane-batch --output-dir names it: the input's
    name with suffix before its extension, in the same format. params are
    sorvane.diffuse()'s keywords (iterations, time_step, ...). client: a
    dask.distributed Client; None uses the current one if there is one, else
    Dask's default scheduler. Two inputs that would give the same output
    name are refused before anything runs; a picture that fails raises its
    error (OSError, ValueError) here.
    """
    out = pathlib.Path(out_dir)
    if not out.is_dir():
        raise FileNotFoundError(f"out_dir {out} is not a folder")
    sources = [os.fspath(path) for path in paths]
    targets = [str(out / (pathlib.Path(s).stem + suffix + pathlib.Path(s).suffix)) for s in sources]
    seen: Dict[str, str] = {}
    for source, target in zip(sources, targets):
        if target in seen:
            raise ValueError(f"{seen[target]} and {source} would both be written as {target}")
        if os.path.abspath(target) == os.path.abspath(source):
            raise ValueError(f"{source} would be written over itself (give another out_dir or a suffix)")
        seen[target] = source
    if client is None:
        try:
            from distributed import get_client
            client = get_client()
        except (ImportError, ValueError):
            tasks = [delayed(_filter_file, pure=False)(s, t, params) for s, t in zip(sources, targets)]
            return list(compute(*tasks))  # type: ignore[no-untyped-call]
    futures = client.map(_filter_file, sources, targets, [params] * len(sources), pure=False)
    return list(client.gather(futures))


def _filter_block(block: np.ndarray[Any, Any], params: Dict[str, Any]) -> np.ndarray[Any, Any]:
    params = _with_threads(params)
    return np.stack([sorvane.diffuse(picture, **params) for picture in block])


def filter_array(stack: Any, **params: Any) -> Any:
    """Filters a stack of pictures, a Dask array whose leading axis counts
    the pictures (n, height, width[, channels]); returns a Dask array of the
    results, lazily. Each picture is filtered whole: the array is rechunked
    so that a chunk holds whole pictures (chunks along the leading axis are
    kept). params are sorvane.diffuse()'s keywords; channel_axis counts in
    one picture's axes (default -1).
    """
    if not isinstance(stack, Array):
        stack = np.asarray(stack)
    if stack.ndim not in (3, 4):
        raise ValueError(f"stack must be 3-D (grey pictures) or 4-D (with a channel axis), got shape {stack.shape}")
    if not isinstance(stack, Array):
        stack = from_array(stack, chunks=(1,) + (-1,) * (stack.ndim - 1))  # type: ignore[no-untyped-call]
    whole = stack.rechunk({axis: -1 for axis in range(1, stack.ndim)})
    dtype = np.dtype(np.float32) if params.get("dtype") is not None else stack.dtype
    return whole.map_blocks(_filter_block, params, dtype=dtype, meta=np.empty((0,) * stack.ndim, dtype))
