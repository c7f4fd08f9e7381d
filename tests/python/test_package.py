"""The package around the compiled part: what pickling, introspection and type
checkers see, the keywords added in Python (data_range, clip), the
environment's thread count, the version, release()."""

import inspect
import pathlib
import pickle
import re
import shutil
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import sorvane
from conftest import import_root

ROOT = pathlib.Path(__file__).resolve().parents[2]


def noisy(shape=(40, 50, 3), seed=3):
    rng = np.random.default_rng(seed)
    image = np.zeros(shape, np.float32)
    image[:, shape[1] // 2:] = 0.8
    return np.clip(image + rng.normal(0, 0.15, shape), 0, 1).astype(np.float32)


def test_functions_pickle_by_reference():
    for name in ("diffuse", "presets", "read", "write", "release"):
        function = getattr(sorvane, name)
        assert pickle.loads(pickle.dumps(function)) is function, name
    assert sorted(sorvane.__all__) == ["UnstableError", "UnstableWarning", "__version__", "diffuse", "presets", "read",
                                       "release", "write"]
    assert all(hasattr(sorvane, name) for name in sorvane.__all__)


def test_signature_keeps_the_compiled_defaults():
    parameters = inspect.signature(sorvane.diffuse).parameters
    assert list(parameters)[:2] == ["image", "iterations"]
    assert all(p.kind is p.KEYWORD_ONLY for p in list(parameters.values())[2:])
    # The compiled function's defaults (the batch tool's), as pybind11 shows them.
    compiled = dict(re.findall(r"(\w+): object = ([^,)]+)", sorvane._sorvane.diffuse.__doc__.splitlines()[0]))
    assert compiled
    for name, text in compiled.items():
        if name.startswith("_"):
            continue  # the package's own (a preset's mask rule), not the caller's
        expected = None if text == "None" else eval(text)  # numbers, True, None
        assert parameters[name].default == expected, name
    assert parameters["data_range"].default is None and parameters["clip"].default is False
    assert list(inspect.signature(sorvane.write).parameters) == ["path", "image", "channel_axis", "quality", "compression", "metadata"]


def test_float_keywords_follow_the_parameter_table():
    # The compiled module's keywords are made from the table; the package's
    # signature, docstring and both stubs are written by hand and must agree.
    table = sorvane._sorvane._float_parameters
    assert [row[0] for row in table] == ["time_step", "isotropy", "sensitivity", "threshold"]
    parameters = inspect.signature(sorvane.diffuse).parameters
    floats = [name for name, p in parameters.items() if p.annotation in (float, "float")]
    assert floats == [row[0] for row in table]
    stubs = [(ROOT / "python" / "sorvane" / "_sorvane.pyi").read_text()]
    for keyword, default, low, high, default_text, low_text, high_text in table:
        assert parameters[keyword].kind is inspect.Parameter.KEYWORD_ONLY, keyword
        assert parameters[keyword].default == default and isinstance(parameters[keyword].default, float), keyword
        assert re.search(rf"\n    {keyword}: {re.escape(low_text)} to {re.escape(high_text)} "
                         rf"\(default {re.escape(default_text)}\)", sorvane.diffuse.__doc__), keyword
        for stub in stubs:
            assert re.search(rf"\b{keyword}: float = \.\.\.", stub), keyword
        # The bounds are the checked ones, inclusive.
        sorvane.diffuse(np.zeros((4, 4), np.uint8), 0, **{keyword: low})
        sorvane.diffuse(np.zeros((4, 4), np.uint8), 0, **{keyword: high})
        with pytest.raises(ValueError, match=f"^{keyword} must be a number between {re.escape(low_text)} and "):
            sorvane.diffuse(np.zeros((4, 4), np.uint8), 0, **{keyword: np.nextafter(np.float32(high), np.inf) * 2})
    with pytest.raises(TypeError, match=r"^diffuse\(\) got an unexpected keyword argument 'tau'$"):
        sorvane._sorvane.diffuse(np.zeros((4, 4), np.uint8), tau=1.0)


def test_unknown_keyword_is_named_without_the_array():
    image = np.zeros((300, 300), np.uint8)
    with pytest.raises(TypeError) as raised:
        sorvane.diffuse(image, tau=1)
    assert str(raised.value) == "diffuse() got an unexpected keyword argument 'tau'"


@pytest.mark.parametrize("name, value", [("time_step", 20), ("isotropy", 0.5), ("sensitivity", 0),
                                         ("threshold", 0), ("iterations", -1), ("threads", -1)])
def test_docstring_states_the_checked_range(name, value):
    with pytest.raises(ValueError) as raised:
        sorvane.diffuse(np.zeros((4, 4), np.uint8), **{name: value})
    low, high = re.search(r"between (\S+) and (\S+),", str(raised.value)).groups()
    assert re.search(rf"\b{name}: {re.escape(low)} to {re.escape(high)}\b", sorvane.diffuse.__doc__), name


def test_type_stubs_pass_mypy_strict(tmp_path):
    if shutil.which("mypy") is None:
        pytest.fail("mypy is missing: scripts/install-deps.sh installs it (Debian package mypy)")
    example = tmp_path / "example.py"
    example.write_text(textwrap.dedent("""
        import numpy as np
        import numpy.typing as npt
        import sorvane

        def smooth(path: str, out: str) -> npt.NDArray[np.float32]:
            picture = sorvane.read(path)
            result = sorvane.diffuse(picture, 5, time_step=1.5, data_range=(0, 1), clip=True,
                                     progress=lambda done, total: done < total)
            sorvane.write(out, result, channel_axis=-1)
            sorvane.release()
            planes: npt.NDArray[np.float32] = sorvane.diffuse(picture, dtype=np.float32)
            weights = np.ones(picture.shape[:2])
            names: dict[str, str] = sorvane.presets()
            sorvane.diffuse(picture, mask=weights, preset=next(iter(names), None), time_step=2.0)
            version: str = sorvane.__version__
            print(version)
            return planes
    """))
    package = pathlib.Path(sorvane.__file__).resolve().parent
    assert (package / "py.typed").is_file()
    done = subprocess.run(["mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                           str(example)], capture_output=True, text=True, cwd=tmp_path,
                          env={"MYPYPATH": str(package.parent), "PATH": "/usr/bin:/bin"})
    assert done.returncode == 0, done.stdout + done.stderr
    # And a wrong call is caught.
    example.write_text("import sorvane\nsorvane.diffuse([[0]], time_step='2')\n")
    done = subprocess.run(["mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                           str(example)], capture_output=True, text=True, cwd=tmp_path,
                          env={"MYPYPATH": str(package.parent), "PATH": "/usr/bin:/bin"})
    assert done.returncode == 1 and "time_step" in done.stdout, done.stdout


@pytest.mark.parametrize("value", ["abc", "-3", "999", "2.5"])
def test_bad_sorvane_threads_is_refused_as_the_batch_tool_does(value, monkeypatch, batch_tool, tmp_path):
    picture = tmp_path / "p.bmp"
    sorvane.write(picture, np.zeros((4, 4, 3), np.uint8))
    tool = subprocess.run([batch_tool, str(picture), str(tmp_path / "q.bmp")], capture_output=True, text=True,
                          env={"SORVANE_THREADS": value})
    assert tool.returncode != 0
    message = tool.stderr.strip().removeprefix("sorvane-batch: ")
    monkeypatch.setenv("SORVANE_THREADS", value)
    with pytest.raises(ValueError) as raised:
        sorvane.diffuse(np.zeros((4, 4), np.uint8))
    assert str(raised.value) == message
    # An explicit count does not read it.
    sorvane.diffuse(np.zeros((4, 4), np.uint8), threads=1)


def test_sorvane_threads_in_range_is_taken(monkeypatch):
    image = noisy()
    expected = sorvane.diffuse(image, 2, threads=1)
    for value in ("2", "0", ""):
        monkeypatch.setenv("SORVANE_THREADS", value)
        np.testing.assert_array_equal(sorvane.diffuse(image, 2), expected)


def test_data_range_maps_the_scale():
    picture = noisy()
    on_255 = picture * np.float32(255)
    # Unscaled, a 0..255 float image is filtered as if 0..1, and said so.
    with pytest.warns(UserWarning, match=r"data_range=\(0, 255\)"):
        sorvane.diffuse(on_255, 3)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        scaled = sorvane.diffuse(on_255, 3, data_range=(0, 255))
        reference = sorvane.diffuse(picture, 3)
        sorvane.diffuse(reference, 3)  # a result's small overshoot is no other scale
    np.testing.assert_allclose(scaled, reference * 255, atol=2e-3)
    # uint16 holding 12 bits, the same as its 0..1 floats.
    twelve = np.rint(picture * 4095).astype(np.uint16)
    got = sorvane.diffuse(twelve, 3, data_range=(0, 4095))
    expected = np.clip(np.rint(sorvane.diffuse(twelve / np.float32(4095), 3) * 4095), 0, 65535).astype(np.uint16)
    assert got.dtype == np.uint16
    assert np.abs(got.astype(int) - expected).max() <= 1
    # The default is the dtype's: no change of bits.
    np.testing.assert_array_equal(sorvane.diffuse(picture, 3, data_range=(0, 1)), reference)
    for bad, error in [((1, 1), ValueError), ((0, float("nan")), ValueError), (5, TypeError), (("0", 1), TypeError)]:
        with pytest.raises(error, match="data_range"):
            sorvane.diffuse(picture, data_range=bad)


def test_clip_keeps_results_in_the_data_range():
    # Squares of 3 pixels, 0 and 1: the filter overshoots both ends.
    picture = (np.indices((40, 50)).sum(0) // 3 % 2)[..., None].repeat(3, -1).astype(np.float32)
    free = sorvane.diffuse(picture, 5)
    assert (free < 0).any() and (free > 1).any()
    np.testing.assert_array_equal(sorvane.diffuse(picture, 5, clip=True), np.clip(free, 0, 1))
    on_255 = sorvane.diffuse(picture * 255, 5, data_range=(0, 255), clip=True)
    assert on_255.min() >= 0 and on_255.max() <= 255
    planes = sorvane.diffuse(picture, 5, dtype=np.float32, clip=True)
    assert planes.min() >= 0 and planes.max() <= 255
    with pytest.raises(TypeError, match="clip must be True or False"):
        sorvane.diffuse(picture, clip=1)


def test_version_is_the_projects():
    # One version: the project() line, which setup.py gives pip.
    project = re.search(r"project\(Sorvane VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
    assert sorvane.__version__ == project
    from importlib import metadata
    try:
        installed = metadata.version("sorvane")
    except metadata.PackageNotFoundError:
        return  # the build tree's module
    assert installed == sorvane.__version__


def _run(code, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=_child_env())


def _child_env():
    import os
    env = dict(os.environ)
    env["PYTHONPATH"] = import_root()
    return env


def test_release_gives_the_kept_memory_back():
    done = _run("""
        import numpy as np, sorvane
        def resident():
            for line in open("/proc/self/status"):
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) >> 10
        image = np.full((2000, 3000, 3), 90, np.uint8)
        image[:, 1500:] = 170
        result = sorvane.diffuse(image, 2, threads=2)
        del result
        kept = resident()
        sorvane.release()
        freed = resident()
        again = sorvane.diffuse(image, 2, threads=2)  # usable after it
        print(kept, freed, again.shape == image.shape)
    """)
    assert done.returncode == 0, done.stderr
    kept, freed, usable = done.stdout.split()
    # The scratch and the kept planes of a 6 MP picture: well over 100 MiB.
    assert int(kept) - int(freed) > 100, done.stdout
    assert usable == "True"


def test_editable_install_is_refused_with_how_to_install(tmp_path):
    # An editable install would import python/sorvane of the checkout, which
    # holds neither the compiled part nor the format module.
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    done = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-build-isolation", "--no-deps", "--no-index",
                           "-e", str(ROOT)], capture_output=True, text=True, timeout=300)
    assert done.returncode != 0
    assert "editable installs (pip install -e) are not supported" in done.stdout + done.stderr
    assert "pip install --no-build-isolation ." in done.stdout + done.stderr
