"""sorvane.diffuse gives the batch tool's bits for the same picture as a file.

Each case writes a picture (C order, channels last) to a file for
sorvane-batch, and hands the module the same samples in the case's own
layout. The module's float32 planes must equal the tool's float map bit for
bit, its default result the writers' rules applied to them, and for integer
files the tool's saved picture read back.
"""

import numpy as np
import pytest

import sorvane
from conftest import read_pfm, run_batch


def picture(shape, seed):
    """Samples in 0..1: flat regions with edges, and noise."""
    rng = np.random.default_rng(seed)
    height, width = shape[:2]
    y, x = np.mgrid[0:height, 0:width]
    base = 0.25 + 0.5 * ((x - width / 2) ** 2 + (y - height / 2) ** 2 < (min(height, width) / 3) ** 2)
    base = base + 0.2 * (x > width * 0.7)
    if len(shape) == 3:
        base = base[..., None] * np.linspace(0.6, 1.0, shape[2])
    return np.clip(base + rng.normal(0.0, 0.12, shape), 0.0, 1.0)


def as_dtype(unit, dtype):
    if dtype == np.uint8:
        return np.round(unit * 255).astype(np.uint8)
    if dtype == np.uint16:
        return np.round(unit * 65535).astype(np.uint16)
    return unit.astype(dtype)


def read_rule(samples):
    """The readers' 0..255 scale of an array's samples, as float32."""
    if samples.dtype == np.uint8:
        return samples.astype(np.float32)
    if samples.dtype == np.uint16:
        return (samples.astype(np.float64) / 257.0).astype(np.float32)
    return (samples.astype(np.float32).astype(np.float64) * 255.0).astype(np.float32)


def write_rule(planes, dtype):
    """The writers' samples for float32 planes on the 0..255 scale."""
    if dtype == np.uint8:
        return np.trunc(np.clip(planes, 0, 255)).astype(np.uint8)
    if dtype == np.uint16:
        return np.floor(np.clip(planes, 0, 255).astype(np.float64) * 257.0 + 0.5).astype(np.uint16)
    unit = (planes.astype(np.float64) / 255.0).astype(np.float32)
    return unit.astype(dtype)


# Layouts: how the module gets the canonical (C order, channels last) samples.
def c_order(a):
    return a, -1


def fortran(a):
    return np.asfortranarray(a), -1


def planar(a):
    return np.ascontiguousarray(np.moveaxis(a, -1, 0)), 0


def channels_middle(a):
    return np.asfortranarray(np.moveaxis(a, -1, 1)), 1


def read_only(a):
    b = a.copy()
    b.flags.writeable = False
    return b, -1


def back(result, axis):
    """A result in the module's layout, in the canonical one."""
    return result if result.ndim == 2 or axis == -1 else np.moveaxis(result, axis, -1)


def strided_view(shape, dtype, seed):
    """A non-contiguous view (every other row, columns reversed) and its canonical copy."""
    big = as_dtype(picture((2 * shape[0] + 1, shape[1]) + shape[2:], seed), dtype)
    view = big[1::2, ::-1]
    return view, np.ascontiguousarray(view)


TUNED = dict(time_step=5.0, isotropy=50.0, sensitivity=0.3, threshold=10.0)
NO_SPACE_CONTROL = dict(space_control=False, time_step=0.7)

CASES = [
    # id, shape, dtype, file extension, layout, parameters, iterations, threads
    ("grey-uint8", (23, 31), np.uint8, "png", c_order, {}, 1, None),
    ("rgb-uint8-fortran", (19, 26, 3), np.uint8, "png", fortran, TUNED, 3, None),
    ("rgba-uint8", (17, 21, 4), np.uint8, "png", c_order, NO_SPACE_CONTROL, 2, 1),
    ("grey-alpha-uint8", (16, 13, 2), np.uint8, "png", channels_middle, {}, 2, None),
    ("grey-uint16", (20, 24), np.uint16, "png", fortran, TUNED, 2, 2),
    ("rgb-uint16-planar", (18, 22, 3), np.uint16, "tif", planar, {}, 1, None),
    ("rgba-uint16-read-only", (15, 17, 4), np.uint16, "tif", read_only, NO_SPACE_CONTROL, 1, None),
    ("rgb-float32", (16, 25, 3), np.float32, "tif", c_order, {}, 2, 2),
    ("rgba-float32-planar", (14, 19, 4), np.float32, "tif", planar, TUNED, 1, None),
    ("grey-float64", (15, 19), np.float64, "tif", c_order, NO_SPACE_CONTROL, 1, None),
    ("rgb-float16", (14, 18, 3), np.float16, "exr", c_order, {}, 1, None),
    ("one-pixel", (1, 1), np.uint8, "png", c_order, {}, 2, None),
    ("one-row", (1, 9, 3), np.uint8, "png", c_order, TUNED, 1, None),
    ("one-column", (9, 1), np.uint16, "png", c_order, {}, 1, None),
    ("two-by-three", (2, 3, 3), np.float32, "tif", planar, {}, 2, None),
    ("no-iterations", (12, 10, 3), np.uint16, "png", c_order, {}, 0, None),
]
VIEW_CASES = [
    ("rgb-uint8-view", (21, 17, 3), np.uint8, "png", None, TUNED, 2, None),
    ("grey-float32-view", (13, 20), np.float32, "tif", None, {}, 1, None),
]


@pytest.mark.parametrize("case", CASES + VIEW_CASES, ids=[c[0] for c in CASES + VIEW_CASES])
def test_diffuse_equals_batch_tool(case, batch_tool, tmp_path):
    name, shape, dtype, extension, layout, params, iterations, threads = case
    seed = sum(map(ord, name))
    if layout is None:
        given, canonical = strided_view(shape, dtype, seed)
        axis = -1
    else:
        canonical = as_dtype(picture(shape, seed), dtype)
        given, axis = layout(canonical)
    before = given.copy()

    source = tmp_path / f"in.{extension}"
    sorvane.write(source, canonical)
    saved, float_map = tmp_path / f"out.{extension}", tmp_path / "out.pfm"
    run_batch(batch_tool, source, saved, float_map, iterations, params)
    expected = read_pfm(float_map)

    planes = back(sorvane.diffuse(given, iterations, channel_axis=axis, threads=threads, dtype=np.float32,
                                  **params), axis)
    result = back(sorvane.diffuse(given, iterations, channel_axis=axis, threads=threads, **params), axis)

    channels = 1 if canonical.ndim == 2 else canonical.shape[2]
    colours = 1 if channels <= 2 else 3
    if canonical.ndim == 2:
        planes, result, canonical = planes[..., None], result[..., None], canonical[..., None]
    assert planes.dtype == np.float32 and result.dtype == dtype
    assert planes.shape == result.shape == canonical.shape
    # A grey picture is filtered as one plane; the map repeats it.
    np.testing.assert_array_equal(expected[..., :colours].view(np.uint32), planes[..., :colours].view(np.uint32))
    np.testing.assert_array_equal(write_rule(planes[..., :colours], dtype), result[..., :colours])
    if channels in (2, 4):
        np.testing.assert_array_equal(result[..., -1], canonical[..., -1])  # alpha untouched
        np.testing.assert_array_equal(planes[..., -1], read_rule(canonical[..., -1]))
    if dtype in (np.uint8, np.uint16):
        written = sorvane.read(saved)
        np.testing.assert_array_equal(written, result if result.shape[2] > 1 else result[..., 0])

    assert np.array_equal(given, before)


def test_input_left_alone_when_filtered_in_place_would_be_cheaper():
    """The result never shares memory with the input, even for float32 planes of a float32 image."""
    image = picture((11, 12, 3), 5).astype(np.float32)
    kept = image.copy()
    for dtype in (None, np.float32):
        result = sorvane.diffuse(image, 2, dtype=dtype)
        assert not np.shares_memory(result, image)
    np.testing.assert_array_equal(image, kept)


def test_threads_do_not_change_the_result():
    image = as_dtype(picture((40, 37, 3), 9), np.uint16)
    one = sorvane.diffuse(image, 2, threads=1, dtype=np.float32)
    for threads in (0, 2, 3, None):
        np.testing.assert_array_equal(one.view(np.uint32),
                                      sorvane.diffuse(image, 2, threads=threads, dtype=np.float32).view(np.uint32))
