"""A run that goes unstable: sorvane.UnstableError with the iteration, or with
on_unstable="keep" the iterations before it and a warning; the same iteration
as the batch tool stops at."""

import pickle
import re
import subprocess
import warnings

import numpy as np
import pytest

import sorvane

# Noise at time step 10 diverges within a few iterations.
NOISE = np.random.default_rng(7).integers(0, 256, (40, 48, 3), dtype=np.uint8)
GREY_NOISE = NOISE[..., 0].copy()


@pytest.mark.parametrize("image", [NOISE, GREY_NOISE], ids=["colour", "grey"])
def test_raises_with_the_iteration_and_keep_returns_the_iterations_before(image):
    assert issubclass(sorvane.UnstableError, ArithmeticError)
    with pytest.raises(sorvane.UnstableError, match=r"went unstable at time step 10: .*a smaller time step avoids it") as caught:
        sorvane.diffuse(image, 60, time_step=10, dtype=np.float32)
    unstable = caught.value.iteration
    assert caught.value.time_step == 10.0
    assert f"iteration {unstable} went unstable" in str(caught.value)
    assert 1 < unstable < 60
    # The iterations before it are a run like any other, and "keep" returns them.
    before = sorvane.diffuse(image, unstable - 1, time_step=10, dtype=np.float32)
    with pytest.warns(sorvane.UnstableWarning) as seen:
        kept = sorvane.diffuse(image, 60, time_step=10, dtype=np.float32, on_unstable="keep")
    np.testing.assert_array_equal(kept, before)
    assert seen[0].message.iteration == unstable
    assert f"the result holds the {unstable - 1} iterations before it" in str(seen[0].message)
    # In the image's own dtype too.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sorvane.UnstableWarning)
        kept8 = sorvane.diffuse(image, 60, time_step=10, on_unstable="keep")
    np.testing.assert_array_equal(kept8, sorvane.diffuse(image, unstable - 1, time_step=10))
    # Warnings turned into errors: the caller gets the warning raised.
    with warnings.catch_warnings():
        warnings.simplefilter("error", sorvane.UnstableWarning)
        with pytest.raises(sorvane.UnstableWarning):
            sorvane.diffuse(image, 60, time_step=10, on_unstable="keep")


@pytest.mark.filterwarnings("ignore:image holds values:UserWarning")  # far beyond 0..1 on purpose
def test_a_single_unstable_iteration_keeps_the_image_as_loaded():
    # Finite samples whose gradients overflow the filter's floats: the first
    # iteration is not finite, in whichever channel.
    image = np.zeros((12, 14, 3), np.float32)
    image[::3, ::2, 1] = 1e36
    with pytest.raises(sorvane.UnstableError, match="no longer finite") as caught:
        sorvane.diffuse(image, 1)
    assert caught.value.iteration == 1
    with pytest.warns(sorvane.UnstableWarning):
        kept = sorvane.diffuse(image, 1, dtype=np.float32, on_unstable="keep")
    np.testing.assert_array_equal(kept, sorvane.diffuse(image, 0, dtype=np.float32))


def test_the_exception_travels_between_processes():
    # As Dask and multiprocessing hand it back: pickled, the class by reference.
    with pytest.raises(sorvane.UnstableError) as caught:
        sorvane.diffuse(NOISE, 60, time_step=10)
    copy = pickle.loads(pickle.dumps(caught.value))
    assert type(copy) is sorvane.UnstableError
    assert (copy.iteration, copy.time_step, str(copy)) == (caught.value.iteration, 10.0, str(caught.value))


def test_progress_sees_only_the_iterations_kept():
    seen = []
    with pytest.raises(sorvane.UnstableError) as caught:
        sorvane.diffuse(NOISE, 60, time_step=10, progress=lambda done, count: seen.append(done))
    assert seen == list(range(1, caught.value.iteration))


def test_the_batch_tool_stops_at_the_same_iteration(batch_tool, tmp_path):
    source = tmp_path / "noise.png"
    sorvane.write(source, NOISE)
    done = subprocess.run([batch_tool, str(source), str(tmp_path / "out.png"), "--no-progress", "--iterations", "60",
                           "--time-step", "10"], capture_output=True, text=True)
    assert done.returncode == 1
    stopped = re.search(r"iteration ([0-9]+) went unstable at time step 10", done.stderr)
    assert stopped, done.stderr
    with pytest.raises(sorvane.UnstableError) as caught:
        sorvane.diffuse(NOISE, 60, time_step=10)
    assert caught.value.iteration == int(stopped.group(1))
    assert not (tmp_path / "out.png").exists()
