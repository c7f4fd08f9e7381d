"""diffuse(mask=...) and presets: the mask's blend against the unmasked run,
the image and the batch tool's --mask; presets found, used, overridden and
refused as sorvane-batch --preset finds, uses and refuses them."""

import pathlib
import subprocess

import numpy as np
import pytest

import sorvane
from conftest import read_pfm

HEIGHT, WIDTH = 24, 36


def _picture(kind):
    rng = np.random.default_rng(7)
    base = rng.random((HEIGHT, WIDTH, 4))
    if kind == "uint8 RGB":
        return (base[..., :3] * 255).astype(np.uint8), {}
    if kind == "uint16 grey":
        return (base[..., 0] * 65535).astype(np.uint16), {}
    if kind == "float32 RGBA":
        return base.astype(np.float32), {}
    if kind == "float64 RGB, channels first":
        return np.ascontiguousarray(np.moveaxis(base[..., :3], -1, 0)), {"channel_axis": 0}
    if kind == "uint8 RGB, planes out":
        return (base[..., :3] * 255).astype(np.uint8), {"dtype": np.float32}
    raise AssertionError(kind)


def _rows_and_columns(result, options):
    # The (height, width, ...) view of a result, whatever its channel axis.
    return np.moveaxis(result, 0, -1) if options.get("channel_axis") == 0 else result


KINDS = ["uint8 RGB", "uint16 grey", "float32 RGBA", "float64 RGB, channels first", "uint8 RGB, planes out"]


@pytest.mark.parametrize("iterations", [1, 3])  # one plane at a time, and iteration by iteration
@pytest.mark.parametrize("kind", KINDS)
def test_mask_of_one_is_the_filter_of_zero_the_image_and_a_half_mask_each_side(kind, iterations):
    image, options = _picture(kind)
    filtered = sorvane.diffuse(image, iterations, **options)
    as_loaded = sorvane.diffuse(image, 0, **options)  # the image through its dtype's round trip
    assert not np.array_equal(filtered, as_loaded)
    ones = sorvane.diffuse(image, iterations, mask=np.ones((HEIGHT, WIDTH)), **options)
    zeros = sorvane.diffuse(image, iterations, mask=np.zeros((HEIGHT, WIDTH), np.float32), **options)
    assert ones.dtype == filtered.dtype and ones.tobytes() == filtered.tobytes()
    assert zeros.tobytes() == as_loaded.tobytes()
    if "dtype" not in options:
        assert zeros.tobytes() == image.tobytes() or image.dtype.kind == "f"
    half = np.zeros((HEIGHT, WIDTH))
    half[:, WIDTH // 2:] = 1
    halves = _rows_and_columns(sorvane.diffuse(image, iterations, mask=half, **options), options)
    left, right = _rows_and_columns(as_loaded, options), _rows_and_columns(filtered, options)
    assert halves[:, :WIDTH // 2].tobytes() == left[:, :WIDTH // 2].tobytes()
    assert halves[:, WIDTH // 2:].tobytes() == right[:, WIDTH // 2:].tobytes()


def _mask_file(tmp_path):
    # A 16-bit grey PNG with every kind of weight: 0, 1, and a ramp between.
    ramp = np.linspace(0, 65535, HEIGHT * WIDTH).reshape(HEIGHT, WIDTH)
    ramp[:4] = 0
    ramp[-4:] = 65535
    levels = np.rint(ramp).astype(np.uint16)
    path = tmp_path / "mask.png"
    sorvane.write(path, levels)
    assert np.array_equal(sorvane.read(path), levels)
    return path, levels


def test_mask_matches_the_batch_tool_bit_for_bit(batch_tool, tmp_path):
    image = (np.random.default_rng(3).random((HEIGHT, WIDTH, 3)) * 255).astype(np.uint8)
    source = tmp_path / "in.png"
    sorvane.write(source, image)
    mask_path, levels = _mask_file(tmp_path)
    done = subprocess.run([batch_tool, str(source), str(tmp_path / "out.png"), "--float-output",
                           str(tmp_path / "out.pfm"), "--no-progress", "--iterations", "4", "--mask", str(mask_path)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    # The weights as a 16-bit mask file gives them: its samples on the
    # planes' 0..255 scale, over 255.
    mask = ((levels / 257.0).astype(np.float32).astype(np.float64) / 255.0).astype(np.float32)
    planes = sorvane.diffuse(image, 4, mask=mask, dtype=np.float32)
    assert planes.tobytes() == read_pfm(tmp_path / "out.pfm").tobytes()
    assert sorvane.diffuse(image, 4, mask=mask).tobytes() == sorvane.read(tmp_path / "out.png").tobytes()
    # And not what the unmasked run gives.
    assert planes.tobytes() != sorvane.diffuse(image, 4, dtype=np.float32).tobytes()


@pytest.mark.parametrize("mask, error, text", [
    (np.ones((WIDTH, HEIGHT)), ValueError, f"mask must have the image's height and width, shape ({HEIGHT}, {WIDTH}), "
                                           f"got ({WIDTH}, {HEIGHT})"),
    (np.ones((HEIGHT, WIDTH, 3)), ValueError, f"shape ({HEIGHT}, {WIDTH}), got ({HEIGHT}, {WIDTH}, 3)"),
    (0.5, ValueError, f"shape ({HEIGHT}, {WIDTH}), got ()"),
    ({"at": (2, 5), "value": 1.0000001}, ValueError, "mask must hold values from 0 to 1: mask[2, 5] is 1.0000001"),
    ({"at": (7, 1), "value": -1e-30}, ValueError, "mask must hold values from 0 to 1: mask[7, 1] is -1e-30"),
    ({"at": (3, 4), "value": np.nan}, ValueError, "mask[3, 4] is nan"),
    ({"at": (0, 0), "value": np.inf}, ValueError, "mask[0, 0] is inf"),
    (np.ones((HEIGHT, WIDTH), np.uint8), TypeError,
     "mask must be a floating-point array (values 0 to 1), got dtype uint8"),
    (np.ones((HEIGHT, WIDTH), bool), TypeError, "got dtype bool"),
])
def test_bad_masks_are_refused_naming_the_parameter(mask, error, text):
    if isinstance(mask, dict):
        values = np.full((HEIGHT, WIDTH), 0.5)
        values[mask["at"]] = mask["value"]
        values[-1, -1] = 2  # the first one is named
        mask = values
    image = np.zeros((HEIGHT, WIDTH, 3), np.uint8)
    calls = []
    with pytest.raises(error) as raised:
        sorvane.diffuse(image, 2, mask=mask, progress=lambda done, total: calls.append(done))
    assert text in str(raised.value)
    assert calls == []  # refused before any filtering


def _write(folder, name, text):
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / f"{name}.ini"
    path.write_text(text)
    return path


@pytest.fixture
def user_presets(tmp_path, monkeypatch):
    folder = tmp_path / "config" / "Zentrova" / "presets"
    folder.mkdir(parents=True)
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    return folder


SHIPPED = ["Clean scan", "Light noise", "Soften skin", "Strong noise"]


def test_presets_lists_the_shipped_ones_and_yours_first(user_presets):
    shipped = sorvane.presets()
    assert list(shipped) == SHIPPED
    for name, file in shipped.items():
        assert pathlib.Path(file).name == f"{name}.ini" and pathlib.Path(file).is_file()
    mine = _write(user_presets, "light NOISE", "[Filter]\nThreshold=5\n")
    _write(user_presets, "Alpha", "[Filter]\nIterations=2\n")
    listed = sorvane.presets()
    assert list(listed) == ["Alpha", "Clean scan", "light NOISE", "Soften skin", "Strong noise"]
    assert listed["light NOISE"] == str(mine)


@pytest.mark.parametrize("name", SHIPPED)
def test_a_shipped_preset_gives_the_batch_tools_bits(name, batch_tool, tmp_path, user_presets):
    # "Soften skin" has a luminance mask: measured on the picture, as the tool does.
    image = (np.random.default_rng(5).random((HEIGHT, WIDTH, 3)) * 255).astype(np.uint8)
    source = tmp_path / "in.png"
    sorvane.write(source, image)
    done = subprocess.run([batch_tool, str(source), str(tmp_path / "out.png"), "--float-output",
                           str(tmp_path / "out.pfm"), "--no-progress", "--preset", name],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    planes = sorvane.diffuse(image, preset=name.upper(), dtype=np.float32)
    assert planes.tobytes() == read_pfm(tmp_path / "out.pfm").tobytes()


def test_a_preset_sets_what_it_names_and_the_call_overrides_it(user_presets, tmp_path):
    image = (np.random.default_rng(6).random((HEIGHT, WIDTH, 3)) * 255).astype(np.uint8)
    _write(user_presets, "Mine", "[Filter]\nTimeStep=1\nThreshold=50\nIterations=3\n")
    same = [
        # (with the preset, without it)
        ({}, dict(iterations=3, time_step=1, threshold=50)),
        # Given equal to the default, a keyword still overrides.
        (dict(time_step=2.0), dict(iterations=3, time_step=2.0, threshold=50)),
        (dict(iterations=1), dict(iterations=1, time_step=1, threshold=50)),
        (dict(sensitivity=0.5, space_control=False), dict(iterations=3, time_step=1, threshold=50, sensitivity=0.5,
                                                          space_control=False)),
    ]
    for given, plain in same:
        with_preset = sorvane.diffuse(image, preset="mine", **given)
        assert with_preset.tobytes() == sorvane.diffuse(image, **plain).tobytes(), given
    # Iterations given by position, and the preset by its path.
    path = _write(tmp_path / "elsewhere", "Other", "[Filter]\nIterations=5\nIsotropy=4\n")
    assert (sorvane.diffuse(image, 2, preset=path).tobytes() == sorvane.diffuse(image, 2, isotropy=4).tobytes())
    assert sorvane.diffuse(image, preset=str(path)).tobytes() == sorvane.diffuse(image, 5, isotropy=4).tobytes()


def test_a_presets_mask_rule_applies_unless_mask_is_given(user_presets):
    image = (np.random.default_rng(8).random((HEIGHT, WIDTH, 3)) * 255).astype(np.uint8)
    _write(user_presets, "Bright", "[Filter]\nIterations=2\n[Mask]\nKind=luminance\nRange=0.5:1:0.1\n")
    plain = sorvane.diffuse(image, 2, dtype=np.float32)
    loaded = sorvane.diffuse(image, 0, dtype=np.float32)
    ruled = sorvane.diffuse(image, preset="Bright", dtype=np.float32)
    luminance = (0.2126 * loaded[..., 0] + 0.7152 * loaded[..., 1] + 0.0722 * loaded[..., 2]) / 255
    dark, bright = luminance < 0.35, luminance > 0.65  # clear of the soft edge
    assert dark.any() and bright.any()
    assert np.array_equal(ruled[dark], loaded[dark]) and np.array_equal(ruled[bright], plain[bright])
    # mask= replaces the rule; mask=None given means no mask.
    half = np.zeros((HEIGHT, WIDTH))
    half[:, :WIDTH // 2] = 1
    expected = sorvane.diffuse(image, 2, dtype=np.float32, mask=half)
    assert sorvane.diffuse(image, preset="Bright", dtype=np.float32, mask=half).tobytes() == expected.tobytes()
    assert sorvane.diffuse(image, preset="Bright", dtype=np.float32, mask=None).tobytes() == plain.tobytes()
    # On a grey image the rule measures the grey.
    grey = image[..., 0]
    grey_loaded = sorvane.diffuse(grey, 0, dtype=np.float32)
    grey_ruled = sorvane.diffuse(grey, preset="Bright", dtype=np.float32)
    assert np.array_equal(grey_ruled[grey_loaded < 0.35 * 255], grey_loaded[grey_loaded < 0.35 * 255])


@pytest.mark.parametrize("text", [
    "[Filter]\nTimeStep=1\nThreshold\n",            # not KEY=VALUE
    "[Filter]\nTimeStep=1\nSmoothness=3\n",         # unknown key
    "[Filter]\nThreshold=300\n",                    # out of range
    "[Filter]\nIterations=two\n",                   # wrong type
    "[Filter]\nSpaceControl=maybe\n",
    "[Colour]\nTimeStep=1\n",                       # unknown section
    "[Mask]\nKind=luminance\nRange=0.8:0.2\n",
])
def test_a_bad_preset_file_is_refused_as_the_batch_tool_refuses_it(text, batch_tool, tmp_path, user_presets):
    path = _write(user_presets, "Bad", text)
    source = tmp_path / "in.png"
    image = np.zeros((4, 4, 3), np.uint8)
    sorvane.write(source, image)
    done = subprocess.run([batch_tool, str(source), str(tmp_path / "out.png"), "--preset", "Bad"],
                          capture_output=True, text=True)
    assert done.returncode == 2
    message = done.stderr.strip().splitlines()[0].removeprefix("sorvane-batch: --")
    with pytest.raises(ValueError) as raised:
        sorvane.diffuse(image, preset="Bad")
    assert str(raised.value) == message
    assert str(raised.value).startswith(f"preset: {path}:")


def test_a_missing_preset_and_a_monochrome_one_are_refused(user_presets, tmp_path):
    image = np.zeros((4, 4, 3), np.uint8)
    missing = r"preset: no preset named 'Nope' \(looked in .*sorvane.presets\(\) lists them"
    with pytest.raises(ValueError, match=missing):
        sorvane.diffuse(image, preset="Nope")
    with pytest.raises(ValueError, match="no such preset file"):
        sorvane.diffuse(image, preset=str(tmp_path / "none" / "x.ini"))
    with pytest.raises(TypeError, match="preset must be None, a preset's name or a path"):
        sorvane.diffuse(image, preset=3)
    _write(user_presets, "Grey", "[Filter]\nMonochrome=1\nIterations=2\n")
    with pytest.raises(ValueError, match="sets Monochrome=1, which diffuse.. does not apply to a colour image"):
        sorvane.diffuse(image, preset="Grey")
    grey = image[..., 0]
    assert sorvane.diffuse(grey, preset="Grey").tobytes() == sorvane.diffuse(grey, 2).tobytes()


@pytest.mark.parametrize("grey", [False, True], ids=["colour", "grey"])
def test_an_unstable_run_kept_is_blended_as_the_iterations_before_it(grey):
    noise = np.random.default_rng(7).integers(0, 256, (HEIGHT, WIDTH, 3), dtype=np.uint8)
    image = noise[..., 0].copy() if grey else noise
    with pytest.raises(sorvane.UnstableError) as caught:
        sorvane.diffuse(image, 60, time_step=10)
    before = caught.value.iteration - 1
    assert before >= 1
    half = np.zeros((HEIGHT, WIDTH))
    half[HEIGHT // 2:] = 0.75
    with pytest.warns(sorvane.UnstableWarning):
        kept = sorvane.diffuse(image, 60, time_step=10, mask=half, on_unstable="keep", dtype=np.float32)
    assert kept.tobytes() == sorvane.diffuse(image, before, time_step=10, mask=half, dtype=np.float32).tobytes()



@pytest.mark.filterwarnings("ignore:image holds values:UserWarning")  # far beyond 0..1 on purpose
@pytest.mark.parametrize("iterations", [1, 3])
def test_a_run_unstable_at_once_keeps_the_image_whatever_the_mask(iterations):
    # Gradients that overflow the filter's floats: the first iteration is not finite.
    image = np.zeros((HEIGHT, WIDTH, 3), np.float32)
    image[::3, ::2, 1] = 1e36
    with pytest.warns(sorvane.UnstableWarning):
        kept = sorvane.diffuse(image, iterations, dtype=np.float32, on_unstable="keep", mask=np.ones((HEIGHT, WIDTH)))
    assert kept.tobytes() == sorvane.diffuse(image, 0, dtype=np.float32).tobytes()


def test_warnings_name_the_callers_line_through_the_preset_wrapper():
    noise = np.random.default_rng(7).integers(0, 256, (HEIGHT, WIDTH, 3), dtype=np.uint8)
    with pytest.warns(UserWarning) as far:
        sorvane.diffuse(np.full((4, 4), 9.0))
    with pytest.warns(sorvane.UnstableWarning) as unstable:
        sorvane.diffuse(noise, 60, time_step=10, on_unstable="keep")
    for seen in (far, unstable):
        assert seen[0].filename == __file__
