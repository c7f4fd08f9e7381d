"""Bad arguments get the named Python exception and the batch tool's wording; progress stops a run."""

import subprocess

import numpy as np
import pytest

import sorvane

RGB = np.full((8, 9, 3), 128, np.uint8)


def with_sample(value, index=(2, 3), dtype=np.float32):
    image = np.full((5, 6), 0.5, dtype)
    image[index] = value
    return image


BAD = [
    # id, image, keyword arguments, exception, text the message holds
    ("1-D", np.zeros(5, np.uint8), {}, ValueError, "image must be 2-D"),
    ("4-D", np.zeros((2, 3, 4, 3), np.uint8), {}, ValueError, "image must be 2-D"),
    ("0-D", np.uint8(3), {}, ValueError, "image must be 2-D"),
    ("5 channels", np.zeros((4, 5, 5), np.uint8), {}, ValueError, "1 to 4 channels"),
    ("0 channels", np.zeros((4, 5, 0), np.uint8), {}, ValueError, "1 to 4 channels"),
    ("channels on the wrong axis", np.zeros((3, 8, 9), np.uint8), {}, ValueError, "1 to 4 channels"),
    ("empty", np.zeros((0, 4), np.uint8), {}, ValueError, "image must not be empty"),
    ("int32", np.zeros((4, 5), np.int32), {}, TypeError, "image must hold uint8, uint16"),
    ("bool", np.zeros((4, 5), bool), {}, TypeError, "image must hold"),
    ("complex", np.zeros((4, 5), complex), {}, TypeError, "image must hold"),
    ("object", np.array([[None, 1]], dtype=object), {}, TypeError, "image must hold"),
    ("text", "picture", {}, TypeError, "image must hold"),
    ("ragged", [[1, 2], [3]], {}, TypeError, "image must be a numpy array"),
    ("NaN", with_sample(np.nan), {}, ValueError, r"image\[2, 3\] is nan"),
    ("infinity", with_sample(-np.inf, dtype=np.float64), {}, ValueError, r"image\[2, 3\] is -inf"),
    ("overflows when scaled", with_sample(1e38), {}, ValueError, "beyond the float range once scaled"),
    ("double beyond float", with_sample(1e300, dtype=np.float64), {}, ValueError, "beyond the float range"),
    ("NaN in a planar colour", np.moveaxis(with_sample(np.nan)[..., None].repeat(3, -1), -1, 0), {"channel_axis": 0},
     ValueError, r"image\[0, 2, 3\] is nan"),
    ("3-D without channel_axis", RGB, {"channel_axis": None}, ValueError, "channel_axis is None"),
    ("channel_axis out of range", RGB, {"channel_axis": 3}, ValueError, "channel_axis must be between -3 and 2"),
    ("channel_axis not an integer", RGB, {"channel_axis": 1.0}, TypeError, "channel_axis must be an integer"),
    ("time_step too large", RGB, {"time_step": 20}, ValueError, "time_step must be a number between 0.1 and 10"),
    ("time_step text", RGB, {"time_step": "2"}, TypeError, "time_step must be a number, got str"),
    ("isotropy too small", RGB, {"isotropy": 0.5}, ValueError, "isotropy must be a number between 1 and 10000"),
    ("sensitivity zero", RGB, {"sensitivity": 0}, ValueError, "sensitivity must be a number between 0.01 and 1"),
    ("sensitivity bool", RGB, {"sensitivity": True}, TypeError, "sensitivity must be a number"),
    ("threshold NaN", RGB, {"threshold": float("nan")}, ValueError, "threshold must be a number between 1 and 255"),
    ("threshold huge integer", RGB, {"threshold": 10**400}, ValueError, "threshold must be a number between"),
    ("iterations negative", RGB, {"iterations": -1}, ValueError, "iterations must be an integer between 0 and"),
    ("iterations too many", RGB, {"iterations": 10**30}, ValueError, "iterations must be an integer between"),
    ("iterations float", RGB, {"iterations": 2.0}, TypeError, "iterations must be an integer"),
    ("space_control integer", RGB, {"space_control": 1}, TypeError, "space_control must be True or False"),
    ("threads negative", RGB, {"threads": -1}, ValueError, "threads must be an integer between 0 and 256"),
    ("threads text", RGB, {"threads": "2"}, TypeError, "threads must be an integer"),
    ("progress not callable", RGB, {"progress": 3}, TypeError, "progress must be callable"),
    ("dtype uint8", RGB, {"dtype": np.uint8}, ValueError, "dtype must be None"),
    ("dtype unknown", RGB, {"dtype": "no such type"}, TypeError, "dtype must be None or numpy.float32"),
    ("on_unstable unknown", RGB, {"on_unstable": "ignore"}, ValueError, 'on_unstable must be "raise" or "keep"'),
    ("on_unstable not text", RGB, {"on_unstable": True}, TypeError, 'on_unstable must be "raise" or "keep", got bool'),
]


@pytest.mark.parametrize("image, kwargs, error, text", [c[1:] for c in BAD], ids=[c[0] for c in BAD])
def test_bad_arguments_raise_the_named_exception(image, kwargs, error, text):
    kept = np.array(image, copy=True) if isinstance(image, np.ndarray) else None
    with pytest.raises(error, match=text):
        sorvane.diffuse(image, **kwargs)
    if kept is not None:
        np.testing.assert_array_equal(image, kept)


def test_numpy_scalars_and_integers_are_parameters():
    """Any real number passes as a parameter, taken as the batch tool takes its text."""
    plain = sorvane.diffuse(RGB, 2, time_step=0.7, threshold=12.0, threads=1, dtype=np.float32)
    other = sorvane.diffuse(RGB, np.int64(2), time_step=np.float64(0.7), threshold=12, threads=np.uint8(1),
                            space_control=np.bool_(True), dtype="float32")
    np.testing.assert_array_equal(plain, other)


@pytest.mark.parametrize("option, value", [
    ("time_step", 20.0), ("time_step", 0.05), ("isotropy", 0.999), ("sensitivity", 1.5), ("threshold", 255.5),
    ("threshold", float("inf")), ("iterations", -3), ("threads", 5000),
])
def test_range_messages_are_the_batch_tools(option, value, batch_tool):
    """The same text as sorvane-batch's, the option named as the argument."""
    done = subprocess.run([batch_tool, "in.png", "out.png", "--" + option.replace("_", "-"),
                           str(value) if isinstance(value, int) else repr(value)],
                          capture_output=True, text=True)
    assert done.returncode == 2
    expected = done.stderr.strip().removeprefix("sorvane-batch: ").replace("--" + option.replace("_", "-"), option)
    with pytest.raises(ValueError) as raised:
        sorvane.diffuse(RGB, **{option: value})
    assert str(raised.value) == expected


def test_defaults_are_the_batch_tools(batch_tool, tmp_path):
    """Without parameters the module runs what the tool runs without options."""
    image = np.random.default_rng(3).integers(0, 256, (14, 15, 3), dtype=np.uint8)
    sorvane.write(tmp_path / "in.png", image)
    subprocess.run([batch_tool, str(tmp_path / "in.png"), str(tmp_path / "out.png"), "--no-progress"], check=True)
    np.testing.assert_array_equal(sorvane.read(tmp_path / "out.png"), sorvane.diffuse(image))


class Stop(Exception):
    pass


def stop_at(iteration, how):
    calls = []

    def progress(done, count):
        calls.append((done, count))
        if done == iteration:
            if how == "raise":
                raise Stop()
            return how
        return None

    return progress, calls


@pytest.mark.parametrize("iterations, stop, how", [
    (5, 2, False), (5, 2, 0), (5, 2, np.False_), (5, 5, False), (1, 1, False), (4, 99, True), (3, 99, None),
])
def test_progress_answer_stops_after_whole_iterations(iterations, stop, how):
    image = np.random.default_rng(4).random((12, 13, 4))
    progress, calls = stop_at(stop, how)
    result = sorvane.diffuse(image, iterations, progress=progress, dtype=np.float32)
    done = min(stop, iterations) if how is not None and not how else iterations
    assert calls == [(k, iterations) for k in range(1, done + 1)]
    np.testing.assert_array_equal(result, sorvane.diffuse(image, done, dtype=np.float32))


@pytest.mark.parametrize("iterations, stop", [(4, 2), (1, 1), (3, 3)])
def test_progress_exception_propagates_and_stops(iterations, stop):
    image = np.random.default_rng(5).integers(0, 65536, (9, 11), dtype=np.uint16)
    kept = image.copy()
    progress, calls = stop_at(stop, "raise")
    with pytest.raises(Stop):
        sorvane.diffuse(image, iterations, progress=progress)
    assert calls == [(k, iterations) for k in range(1, stop + 1)]
    np.testing.assert_array_equal(image, kept)


def test_progress_answer_that_has_no_truth_value_propagates():
    with pytest.raises(ValueError, match="truth value"):
        sorvane.diffuse(RGB, 2, progress=lambda done, count: np.zeros(2))


def _available_bytes():
    fields = {}
    with open("/proc/meminfo") as f:
        for line in f:
            name, value = line.split(":", 1)
            fields[name] = int(value.split()[0]) * 1024
    return fields.get("MemAvailable", 0) + fields.get("SwapFree", 0)


def test_too_little_memory_raises_memory_error_before_allocating():
    # The largest picture the programs take, as a view of one sample: 16 GiB a plane.
    image = np.broadcast_to(np.uint8(7), (65536, 65536))
    if _available_bytes() > 64 << 30:
        pytest.skip("this machine could run it")
    with pytest.raises(MemoryError, match="needs"):
        sorvane.diffuse(image)


def test_larger_than_the_programs_take_is_refused():
    with pytest.raises(ValueError, match="too large"):
        sorvane.diffuse(np.broadcast_to(np.uint8(7), (65537, 65536)))
