"""sorvane.read and sorvane.write, the version, and the interpreter lock during a long call."""

import os
import pathlib
import struct
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import sorvane
from conftest import read_pfm


def samples(shape, dtype, seed=0):
    rng = np.random.default_rng(seed)
    if dtype == np.uint8:
        return rng.integers(0, 256, shape, dtype=np.uint8)
    if dtype == np.uint16:
        return rng.integers(0, 65536, shape, dtype=np.uint16)
    return rng.random(shape).astype(dtype)


ROUND_TRIPS = [
    # id, shape, dtype, extension
    ("grey-png", (7, 9), np.uint8, "png"),
    ("grey-alpha-png", (7, 9, 2), np.uint8, "png"),
    ("rgb-png-16", (6, 8, 3), np.uint16, "png"),
    ("rgba-tif-16", (5, 4, 4), np.uint16, "tif"),
    ("rgba-tif-float", (6, 5, 4), np.float32, "tif"),
    ("grey-exr", (4, 6), np.float32, "exr"),
    ("rgb-bmp", (5, 7, 3), np.uint8, "bmp"),
]


@pytest.mark.parametrize("shape, dtype, extension", [c[1:] for c in ROUND_TRIPS], ids=[c[0] for c in ROUND_TRIPS])
def test_write_then_read_gives_the_samples_back(shape, dtype, extension, tmp_path):
    image = samples(shape, dtype)
    path = tmp_path / f"picture.{extension}"
    sorvane.write(path, image)
    back = sorvane.read(str(path))
    assert back.dtype == dtype and back.shape == image.shape
    if dtype == np.float32:
        # Floats go through the 0..255 planes: v * 255, then / 255 as the writer stores them.
        planes = (image.astype(np.float64) * 255).astype(np.float32)
        expected = (planes.astype(np.float64) / 255).astype(np.float32)
        if image.ndim == 3 and shape[2] == 4:
            expected[..., 3] = image[..., 3]  # alpha is stored as it is
        np.testing.assert_array_equal(back, expected)
    else:
        np.testing.assert_array_equal(back, image)


@pytest.mark.parametrize("image, expected", [
    (np.arange(12, dtype=np.uint8).reshape(3, 4), lambda a: np.repeat(a[..., None], 3, axis=2)),
    (np.arange(48, dtype=np.uint8).reshape(3, 4, 4), lambda a: a[..., :3]),
    (np.array([[-0.5, 0.3, 1.7]]), lambda a: np.array([[[0, 0, 0], [76, 76, 76], [255, 255, 255]]], np.uint8)),
], ids=["grey", "rgba", "float clamped"])
def test_bmp_holds_24_bit_colour_only(image, expected, tmp_path):
    sorvane.write(tmp_path / "p.bmp", image)
    np.testing.assert_array_equal(sorvane.read(tmp_path / "p.bmp"), expected(image))


def test_write_takes_any_layout(tmp_path):
    image = samples((10, 12, 3), np.uint16, 4)
    sorvane.write(tmp_path / "planar.png", np.moveaxis(image, -1, 0), channel_axis=0)
    sorvane.write(tmp_path / "view.png", image[::-1, ::2])
    np.testing.assert_array_equal(sorvane.read(tmp_path / "planar.png"), image)
    np.testing.assert_array_equal(sorvane.read(tmp_path / "view.png"), image[::-1, ::2])


def test_read_gives_the_batch_tools_input(tmp_path, batch_tool):
    """A file read and filtered here gives the tool's bits for that file."""
    image = samples((9, 10, 3), np.uint8, 8)
    sorvane.write(tmp_path / "in.tif", image)
    subprocess.run([batch_tool, str(tmp_path / "in.tif"), str(tmp_path / "out.tif"), "--no-progress"], check=True)
    np.testing.assert_array_equal(sorvane.diffuse(sorvane.read(tmp_path / "in.tif")),
                                  sorvane.read(tmp_path / "out.tif"))


def test_file_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        sorvane.read(tmp_path / "missing.png")
    (tmp_path / "text.png").write_text("not a picture")
    with pytest.raises(OSError, match="text.png"):
        sorvane.read(tmp_path / "text.png")
    with pytest.raises(TypeError, match="path must be"):
        sorvane.read(3)
    image = samples((4, 4), np.uint8)
    with pytest.raises(ValueError, match="no picture format"):
        sorvane.write(tmp_path / "picture.unknown", image)
    with pytest.raises(OSError, match="missing"):
        sorvane.write(tmp_path / "missing" / "p.png", image)
    with pytest.raises(ValueError, match="1 to 4 channels"):
        sorvane.write(tmp_path / "p.png", np.zeros((4, 4, 5), np.uint8))
    existing = tmp_path / "kept.png"
    sorvane.write(existing, image)
    with pytest.raises(TypeError, match="image must hold"):
        sorvane.write(existing, image.astype(np.int64))
    np.testing.assert_array_equal(sorvane.read(existing), image)


def smooth_picture(height=64, width=80):
    """Gradients with fine noise: a lossy coder's size follows its quality."""
    rng = np.random.default_rng(31)
    y, x = np.mgrid[0:height, 0:width]
    base = np.stack([x * 3, y * 4, (x + y) * 2], axis=-1).astype(np.float64)
    return np.clip(base + rng.normal(0, 12, base.shape), 0, 255).astype(np.uint8)


@pytest.mark.parametrize("extension, alpha", [("jpg", False), ("webp", False), ("webp", True)])
def test_quality_sets_the_size_of_a_lossy_file(extension, alpha, tmp_path):
    image = smooth_picture()
    if alpha:
        image = np.concatenate([image, np.full(image.shape[:2] + (1,), 200, np.uint8)], axis=-1)
    sizes = {}
    for quality in (30, 95):
        path = tmp_path / f"q{quality}.{extension}"
        sorvane.write(path, image, quality=np.int64(quality) if quality == 30 else quality)
        back = sorvane.read(path)
        assert back.shape == image.shape
        # Lossy, but still the picture.
        assert np.abs(back.astype(np.int32) - image).mean() < (30 if quality == 30 else 12)
        sizes[quality] = path.stat().st_size
    assert sizes[30] < 0.8 * sizes[95], sizes
    # None is the format's own default: 95 for JPEG, 100 for WebP.
    sorvane.write(tmp_path / f"default.{extension}", image)
    sorvane.write(tmp_path / f"explicit.{extension}", image, quality=95 if extension == "jpg" else 100)
    assert (tmp_path / f"default.{extension}").read_bytes() == (tmp_path / f"explicit.{extension}").read_bytes()


@pytest.mark.parametrize("path, quality, error, message", [
    ("p.jpg", 0, ValueError, "quality must be from 1 to 100, got 0"),
    ("p.jpg", 101, ValueError, "quality must be from 1 to 100, got 101"),
    ("p.webp", -5, ValueError, "quality must be from 1 to 100, got -5"),
    ("p.jpg", 2**70, ValueError, "quality must be from 1 to 100"),
    ("p.jpg", 50.0, TypeError, "quality must be None or an integer from 1 to 100, got float"),
    ("p.jpg", "50", TypeError, "quality must be None or an integer"),
    ("p.jpg", True, TypeError, "quality must be None or an integer"),
    ("p.png", 50, ValueError, "quality applies to JPEG and WebP files only, not png"),
    ("p.tif", 50, ValueError, "quality applies to JPEG and WebP files only, not tiff"),
    ("p.bmp", 50, ValueError, "quality applies to JPEG and WebP files only, not bmp"),
    ("p.pfm", 50, ValueError, "quality applies to JPEG and WebP files only, not pfm"),
])
def test_bad_quality_is_refused_and_writes_nothing(path, quality, error, message, tmp_path):
    with pytest.raises(error, match=message.replace("(", r"\(")):
        sorvane.write(tmp_path / path, smooth_picture(8, 8), quality=quality)
    assert not (tmp_path / path).exists()


def test_compression_sets_the_coding_of_tiff_and_png(tmp_path):
    # Runs of equal bytes along the rows (m * 257 has equal halves): every
    # coding shrinks it.
    ramp = np.repeat(np.arange(8, dtype=np.uint16) * 30 * 257, 8)
    image = np.repeat(np.tile(ramp, (48, 1))[..., None], 3, axis=2)
    sizes = {}
    for name, extension, compression in [("tiff none", "tif", "none"), ("tiff packbits", "tif", "packbits"),
                                         ("tiff lzw", "tif", "lzw"), ("tiff zip", "tif", "zip"),
                                         ("tiff deflate", "tif", "deflate"), ("png 0", "png", 0),
                                         ("png 9", "png", np.uint8(9))]:
        path = tmp_path / f"{name.replace(' ', '-')}.{extension}"
        sorvane.write(path, image, compression=compression)
        np.testing.assert_array_equal(sorvane.read(path), image)  # lossless whatever the coding
        sizes[name] = path.stat().st_size
    assert sizes["tiff none"] > image.nbytes
    coded = [sizes["tiff packbits"], sizes["tiff lzw"], sizes["tiff zip"]]
    assert max(coded) < image.nbytes / 4 and len(set(coded)) == 3, sizes
    assert (tmp_path / "tiff-zip.tif").read_bytes() == (tmp_path / "tiff-deflate.tif").read_bytes()
    assert sizes["png 0"] > image.nbytes > 20 * sizes["png 9"]


@pytest.mark.parametrize("path, compression, error, message", [
    ("p.tif", "jpeg", ValueError, "compression of a TIFF file must be one of 'none', 'lzw', 'zip', 'deflate', "
                                  "'packbits', got 'jpeg'"),
    ("p.tif", 6, TypeError, "compression of a TIFF file must be None or one of .*, got int"),
    ("p.png", 10, ValueError, "compression of a PNG file must be from 0 to 9, got 10"),
    ("p.png", -1, ValueError, "compression of a PNG file must be from 0 to 9, got -1"),
    ("p.png", "zip", TypeError, "compression of a PNG file must be None or an integer from 0 to 9, got str"),
    ("p.png", 6.0, TypeError, "compression of a PNG file must be None or an integer from 0 to 9, got float"),
    ("p.jpg", 6, ValueError, "compression applies to TIFF and PNG files only, not jpeg"),
    ("p.bmp", "none", ValueError, "compression applies to TIFF and PNG files only, not bmp"),
])
def test_bad_compression_is_refused_and_writes_nothing(path, compression, error, message, tmp_path):
    with pytest.raises(error, match=message):
        sorvane.write(tmp_path / path, smooth_picture(8, 8), compression=compression)
    assert not (tmp_path / path).exists()


def small_icc_profile():
    """A header-only display profile: enough for the writers that carry the
    bytes as they are."""
    return struct.pack(">I4sI4s4s4s12s4s4sI4s4sQI12s4s16s28sI", 132, b"none", 0x02100000, b"mntr", b"RGB ",
                       b"XYZ ", bytes(12), b"acsp", b"APPL", 0, b"none", b"none", 0, 0,
                       struct.pack(">iii", 0xF6D6, 0x10000, 0xD32D), b"none", bytes(16), bytes(28), 0)


def icc_profile_with_data():
    """A display profile's header and 3 kB of bytes of its own: what PNG's
    reader takes (a header-only profile it drops)."""
    profile = bytearray(small_icc_profile()) + bytes((i * 13 + 1) % 256 for i in range(3012))
    profile[0:4] = struct.pack(">I", len(profile))
    return bytes(profile)


def small_exif_block():
    """A TIFF structure with one entry, the camera maker."""
    make = b"Sorvane test\0"
    entry = struct.pack("<HHII", 0x010F, 2, len(make), 8 + 2 + 12 + 4)
    return b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", 1) + entry + struct.pack("<I", 0) + make


def test_metadata_travels_from_read_to_write(tmp_path):
    image = smooth_picture(16, 20)
    blocks = {"exif": small_exif_block(), "xmp": None, "icc": small_icc_profile()}
    sorvane.write(tmp_path / "first.jpg", image, metadata=blocks)
    array, read_blocks = sorvane.read(tmp_path / "first.jpg", metadata=True)
    assert read_blocks == blocks  # a JPEG keeps the EXIF block byte for byte
    # Carried on as the programs carry a loaded file's: into a TIFF (whose
    # EXIF is written anew, with the same entries) and another JPEG.
    sorvane.write(tmp_path / "second.tif", array, metadata=read_blocks)
    sorvane.write(tmp_path / "third.jpg", array, metadata=dict(read_blocks, exif=bytearray(read_blocks["exif"])))
    tiff_blocks = sorvane.read(tmp_path / "second.tif", metadata=True)[1]
    assert tiff_blocks["icc"] == blocks["icc"] and b"Sorvane test" in tiff_blocks["exif"]
    assert sorvane.read(tmp_path / "third.jpg", metadata=True)[1] == blocks
    # Without metadata=, nothing goes along; a file without any gives None.
    sorvane.write(tmp_path / "bare.jpg", array)
    assert sorvane.read(tmp_path / "bare.jpg", metadata=True)[1] == {"exif": None, "xmp": None, "icc": None}
    assert isinstance(sorvane.read(tmp_path / "bare.jpg"), np.ndarray)


@pytest.mark.parametrize("extension, holds", [
    ("png", True), ("tif", True), ("jpg", True), ("webp", True), ("webp alpha", True),
    ("exr", False), ("hdr", False), ("ppm", False), ("tga", False), ("gif", False), ("sgi", False),
    ("jp2", False), ("heic", False),
])
def test_an_icc_profile_is_read_back_or_its_loss_is_said(extension, holds, tmp_path):
    extension, _, alpha = extension.partition(" ")
    image = smooth_picture(40, 40)
    if alpha:  # libwebp's own encoder, not the codec library's
        image = np.dstack([image, np.full((40, 40), 200, np.uint8)])
    path = tmp_path / ("p." + extension)
    profile = icc_profile_with_data()
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        sorvane.write(path, image, metadata={"icc": profile})
    blocks = sorvane.read(path, metadata=True)[1]
    if holds:
        assert blocks["icc"] == profile and not said
    else:
        assert blocks["icc"] is None
        assert [str(w.message) for w in said] == [
            f"{path}: saved without the ICC profile, which the format cannot hold"]


@pytest.mark.parametrize("path, metadata, error, message", [
    ("p.jpg", b"exif", TypeError, "metadata must be None or a dict with keys 'exif', 'xmp', 'icc', got bytes"),
    ("p.jpg", {"exfi": b""}, ValueError, "metadata has no key 'exfi'; its keys are 'exif', 'xmp', 'icc'"),
    ("p.jpg", {1: b""}, ValueError, "metadata has no key 1"),
    ("p.jpg", {"icc": "profile"}, TypeError, "metadata\\['icc'\\] must be None or bytes, got str"),
    ("p.bmp", {"icc": b"x"}, ValueError, "a BMP file holds no metadata"),
    ("p.pfm", {"exif": b"x"}, ValueError, "a float map \\(.pfm\\) holds no metadata"),
])
def test_bad_metadata_is_refused_and_writes_nothing(path, metadata, error, message, tmp_path):
    with pytest.raises(error, match=message):
        sorvane.write(tmp_path / path, smooth_picture(8, 8), metadata=metadata)
    assert not (tmp_path / path).exists()


def test_metadata_of_read_must_be_a_bool(tmp_path):
    sorvane.write(tmp_path / "p.png", smooth_picture(8, 8))
    with pytest.raises(TypeError, match="metadata must be True or False, got int"):
        sorvane.read(tmp_path / "p.png", metadata=1)
    # Empty blocks everywhere are no metadata, and go to any format.
    sorvane.write(tmp_path / "p.bmp", smooth_picture(8, 8), metadata={"exif": None, "xmp": None, "icc": None})


def test_memory_running_out_while_the_format_helper_starts_is_memory_error(tmp_path):
    """Not an OSError of a module that cannot be loaded, for reading and writing alike."""
    build = os.environ.get("SORVANE_BUILD_DIR")
    liar = pathlib.Path(build or "", "tests", "tools", "sorvane-lying-helper")
    if not build or not liar.exists():
        pytest.skip("no lying format helper (set SORVANE_BUILD_DIR to a build with the tests)")
    module = tmp_path / "module"
    module.mkdir()
    (module / "libsorvane-formats.so").write_text("not loaded by the lying helper")
    (module / "sorvane-formats-helper").symlink_to(liar.resolve())
    (tmp_path / "in.png").write_text("read by the lying helper only")
    script = "\n".join([
        "import sys, numpy as np, sorvane",
        "for call in (lambda: sorvane.read(sys.argv[1]), lambda: sorvane.write(sys.argv[2], np.zeros((4, 4), np.uint8))):",
        "    try:",
        "        call()",
        "    except MemoryError:",
        "        print('MemoryError')",
        "    except Exception as e:",
        "        print(type(e).__name__, e)",
    ])
    env = dict(os.environ, SORVANE_FORMAT_MODULE=str(module / "libsorvane-formats.so"), SORVANE_TEST_LIE="start-oom",
               PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("SORVANE_FORMATS_IN_PROCESS", None)
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "in.png"), str(tmp_path / "out.png")],
                          capture_output=True, text=True, env=env, timeout=60)
    assert done.stdout.splitlines() == ["MemoryError", "MemoryError"], done.stdout + done.stderr
    assert not (tmp_path / "out.png").exists()


def test_version_is_the_programs(batch_tool):
    # The same numbers: the programs show them as 1.02.01, Python and pip as 1.2.1.
    shown = subprocess.run([batch_tool, "--version"], capture_output=True, text=True, check=True).stdout.strip()
    name, _, number = shown.rpartition(" ")
    assert name == "Sorvane Filter"
    assert [int(part) for part in number.split(".")] == [int(part) for part in sorvane.__version__.split(".")]


def test_other_python_threads_run_during_a_12_megapixel_call():
    # Colour on one thread: the first iteration takes a good part of a
    # second even on a fast machine with many cores.
    image = np.full((3000, 4000, 3), 100, np.uint8)
    image[:, 2000:] = 160
    counter = [0]
    running = threading.Event()
    finished = threading.Event()

    def count():
        running.set()
        while not finished.is_set():
            counter[0] += 1

    worker = threading.Thread(target=count)
    worker.start()
    running.wait()
    # What the counter does in ten switch intervals (5 ms each) of free running.
    before = counter[0]
    time.sleep(0.05)
    ten_intervals = counter[0] - before
    during = []
    start = counter[0]
    try:
        # The callback runs with the lock again, right after the filter.
        sorvane.diffuse(image, threads=1, progress=lambda done, count: during.append(counter[0] - start))
    finally:
        finished.set()
        worker.join()
    # Held throughout, the lock would let the counter run at most one switch
    # interval at the start; released, it runs during the whole call (seconds).
    assert during and during[0] > ten_intervals > 0


def test_pfm_is_written_as_a_float_map(tmp_path, batch_tool):
    rng = np.random.default_rng(5)
    image = rng.uniform(-0.2, 1.3, (7, 9, 3)).astype(np.float32)  # unclamped floats
    target = tmp_path / "x.PFM"
    sorvane.write(target, image)
    assert target.read_bytes().startswith(b"PF\n9 7\n-1.0\n")
    back = sorvane.read(target)
    assert back.dtype == np.float32
    np.testing.assert_allclose(back, image, rtol=1e-6)
    # Back to the same planes, so to the same filter result.
    np.testing.assert_array_equal(sorvane.diffuse(back, 2, dtype=np.float32), sorvane.diffuse(image, 2, dtype=np.float32))
    sorvane.write(tmp_path / "g.pfm", image[..., 0])
    np.testing.assert_allclose(sorvane.read(tmp_path / "g.pfm"), image[..., :1].repeat(3, -1), rtol=1e-6)
    with pytest.raises(ValueError, match="holds no alpha"):
        sorvane.write(tmp_path / "a.pfm", np.zeros((4, 4, 4), np.float32))
    assert not (tmp_path / "a.pfm").exists()
    # The batch tool's OUTPUT named .pfm: the picture, 0..1, beside its 0..255 float map.
    source = tmp_path / "in.bmp"
    sorvane.write(source, (image.clip(0, 1) * 255).astype(np.uint8))
    done = subprocess.run([batch_tool, str(source), str(tmp_path / "out.pfm"), "--iterations", "2",
                           "--float-output", str(tmp_path / "planes.pfm"), "--no-progress"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    planes = read_pfm(tmp_path / "planes.pfm")
    np.testing.assert_array_equal(read_pfm(tmp_path / "out.pfm"), (planes.astype(np.float64) / 255).astype(np.float32))


def test_a_warning_of_the_writer_is_a_python_warning(tmp_path):
    """A file written whose folder could not be synced after: written, and said as a warning, not on stderr."""
    build = os.environ.get("SORVANE_BUILD_DIR")
    faults = pathlib.Path(build or "", "tests", "tools", "libsorvane_write_faults.so")
    if not build or not faults.exists():
        pytest.skip("no write fault library (set SORVANE_BUILD_DIR to a build with the tests)")
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / "out.bmp"
    script = "\n".join([
        "import sys, warnings, numpy as np, sorvane",
        "with warnings.catch_warnings(record=True) as caught:",
        "    warnings.simplefilter('always')",
        "    sorvane.write(sys.argv[1], np.full((4, 5, 3), 7, np.uint8))",
        "for w in caught:",
        "    print(w.category.__name__, w.message)",
    ])

    def run(fail_at):
        counter = tmp_path / "counter"
        counter.write_bytes(b"")
        env = dict(os.environ, LD_PRELOAD=str(faults.resolve()), SORVANE_FAULT_FOLDER=str(tmp_path),
                   SORVANE_FAULT_COUNTER=str(counter), SORVANE_FAULT_AT=str(fail_at),
                   PYTHONPATH=os.pathsep.join(sys.path))
        done = subprocess.run([sys.executable, "-c", script, str(target)], capture_output=True, text=True, env=env,
                              timeout=60)
        assert done.returncode == 0, done.stderr
        return done, int.from_bytes(counter.read_bytes()[:8], "little")

    _, calls = run(0)
    assert calls > 0
    target.unlink()
    # The last counted call of the save is the sync of the folder after the file is in place.
    done, _ = run(calls)
    assert done.stdout.splitlines() == [
        f"UserWarning {target}: written, but its folder could not be synced (Input/output error): "
        "a system crash may still undo the change"], done.stdout + done.stderr
    assert "synced" not in done.stderr
    np.testing.assert_array_equal(sorvane.read(target), np.full((4, 5, 3), 7, np.uint8))
