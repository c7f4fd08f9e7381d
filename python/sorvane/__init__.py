"""Sorvane Filter: tensor-driven anisotropic diffusion on numpy arrays, bit for
bit the batch tool (sorvane-batch) on the same picture as a file.

    import sorvane
    picture = sorvane.read("noisy.png")
    sorvane.write("smooth.png", sorvane.diffuse(picture, 5))

diffuse() filters (through a mask, with a preset's values), read() and
write() go through the programs' picture files, presets() lists the presets,
release() frees the memory a call keeps for the next one.
sorvane.dask (imported on its own) runs the filter on a Dask cluster.

The functions are plain Python functions of this package (the compiled part
is sorvane._sorvane), so that they pickle by reference, as Dask and
multiprocessing need.
"""

from __future__ import annotations

import atexit
import functools
import inspect
import math
import numbers
import os
import warnings
from typing import Any, Callable, Dict, List, Literal, Optional, Tuple, TypeVar, Union, cast, overload

import numpy as np
import numpy.typing as npt

from . import _sorvane

__all__ = ["diffuse", "presets", "read", "write", "release", "UnstableError", "UnstableWarning", "__version__"]

# A run that went unstable: raised (UnstableError, an ArithmeticError), or
# warned about with on_unstable="keep" (UnstableWarning, a RuntimeWarning);
# both carry .iteration (1-based) and .time_step.
UnstableError = _sorvane.UnstableError
UnstableWarning = _sorvane.UnstableWarning

# The version pip's metadata holds (PEP 440, as in CMakeLists.txt's
# project()); the programs show the same numbers as "1.02.01".
__version__: str = ".".join(str(int(part)) for part in _sorvane.__version__.split("."))

# At interpreter exit, the calls still running in other threads are stopped
# after their current iteration and waited for, before the library's static
# objects go.
atexit.register(_sorvane._shutdown)

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Progress = Callable[[int, int], Optional[bool]]

_Function = TypeVar("_Function", bound=Callable[..., Any])


def _shipped_preset_folders() -> List[str]:
    # Installed, the presets lie in the package (setup.py puts them there);
    # in a build tree, the package is <build>/python/sorvane and the presets
    # are the programs', <build>/share/sorvane/presets.
    package = os.path.dirname(os.path.abspath(__file__))
    inside = os.path.join(package, "presets")
    if os.path.isdir(inside):
        return [inside]
    return [os.path.join(os.path.dirname(os.path.dirname(package)), "share", "sorvane", "presets")]


def presets() -> Dict[str, str]:
    """The presets diffuse(preset=...) finds by name: {name: file}, sorted by
    name without case. Yours ($XDG_CONFIG_HOME/Zentrova/presets, else
    ~/.config/Zentrova/presets, as the programs' settings) come first and hide
    a shipped one of the same name; then those shipped with the package.
    """
    return dict(_sorvane._list_presets(_shipped_preset_folders()))


class _ChosenPreset(str):
    # The preset diffuse() was given, read: its file, and its parametric mask
    # rule, (kind, low, high, soft), or None.
    mask_rule: Optional[Tuple[str, float, float, float]] = None


# The keywords a preset can set: its [Filter] keys.
_PRESET_KEYWORDS = ("iterations", "time_step", "isotropy", "sensitivity", "threshold", "space_control")


def _with_presets(function: _Function) -> _Function:
    # preset= fills in what the call leaves out: the keywords (and the
    # iterations given by position) the caller named are kept, so that an
    # explicit value equal to the default still overrides the preset.
    positional = [name for name, parameter in inspect.signature(function).parameters.items()
                  if parameter.kind in (parameter.POSITIONAL_ONLY, parameter.POSITIONAL_OR_KEYWORD)]

    @functools.wraps(function)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        preset = kwargs.get("preset")
        if preset is not None:
            given = set(positional[:len(args)]) | set(kwargs)
            values = _sorvane._read_preset(preset, _shipped_preset_folders())
            if values.get("monochrome") and _is_colour(args[0] if args else kwargs.get("image"),
                                                       kwargs.get("channel_axis", -1)):
                raise ValueError(f"preset: {values['file']} sets Monochrome=1, which diffuse() does not apply to "
                                 f"a colour image: pass the image as grey (one channel)")
            for name in _PRESET_KEYWORDS:
                if name in values and name not in given:
                    kwargs[name] = values[name]
            chosen = _ChosenPreset(values["file"])
            if "mask" not in given:  # mask= given, None too, replaces the preset's rule
                chosen.mask_rule = values.get("mask_rule")
            kwargs["preset"] = chosen
        return function(*args, **kwargs)

    return cast(_Function, wrapper)


def _is_colour(image: Any, channel_axis: Any) -> bool:
    # Only judged for a preset that sets Monochrome; a bad image or axis is
    # left to the filter's own message.
    try:
        shape = np.shape(image)
        return len(shape) == 3 and shape[channel_axis] >= 3
    except (TypeError, ValueError, IndexError):
        return False


# A float array with values beyond its data range by more than half the
# range's width is on another scale (0..255, say): warned about.
_FAR_OUTSIDE = 0.5


def _dtype_range(dtype: np.dtype[Any]) -> Optional[Tuple[float, float]]:
    # As skimage.util.dtype_limits(image, clip_negative=True): the full range
    # of an integer type, 0..1 for floating point (the picture files' rule).
    if dtype.kind == "u" and dtype.itemsize in (1, 2):
        return 0.0, float(np.iinfo(dtype).max)
    if dtype.kind == "f":
        return 0.0, 1.0
    return None  # refused by the filter, with its own message


def _range_argument(data_range: Any) -> Tuple[float, float]:
    try:
        low, high = data_range
    except (TypeError, ValueError):
        raise TypeError(f"data_range must be None or a pair (low, high), got {type(data_range).__name__}") from None
    for value in (low, high):
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
            raise TypeError(f"data_range must hold two numbers, got {type(value).__name__}")
    low, high = float(low), float(high)
    if not (math.isfinite(low) and math.isfinite(high) and low < high):
        raise ValueError(f"data_range must be two finite numbers with low < high, got ({low!r}, {high!r})")
    return low, high


def _warn_if_far_outside(array: np.ndarray[Any, Any], low: float, high: float) -> None:
    least, greatest = float(np.min(array)), float(np.max(array))
    if not all(math.isfinite(v) and abs(v) * 255 <= float(np.finfo(np.float32).max) for v in (least, greatest)):
        return  # the filter refuses it, naming the sample
    margin = _FAR_OUTSIDE * (high - low)
    if least < low - margin or greatest > high + margin:
        warnings.warn(
            f"image holds values from {least:g} to {greatest:g}, far outside its data range {low:g}..{high:g} "
            f"(floating-point images are taken as 0..1); give data_range=({least:g}, {greatest:g}) or the "
            f"scale the image is on, e.g. data_range=(0, 255)",
            UserWarning, stacklevel=4)  # above _warn_if_far_outside, diffuse and its preset wrapper


@_with_presets
def diffuse(image: npt.ArrayLike, iterations: int = 1, *, time_step: float = 2.0, isotropy: float = 2.0,
            sensitivity: float = 0.9, space_control: bool = True, threshold: float = 30.0,
            channel_axis: Optional[int] = -1, threads: Optional[int] = None, progress: Optional[Progress] = None,
            dtype: Optional[npt.DTypeLike] = None, data_range: Optional[Tuple[float, float]] = None,
            clip: bool = False, on_unstable: str = "raise", mask: Optional[npt.ArrayLike] = None,
            preset: Optional[PathLike] = None) -> np.ndarray[Any, Any]:
    """Runs the anisotropic diffusion filter on an image; returns a new array.

    image: 2-D (grey) or 3-D with 1 to 4 channels along channel_axis (grey,
        grey and alpha, RGB, RGBA); uint8, uint16 or floating point (float16,
        float32, float64); any memory layout. Every colour sample must be
        finite (ValueError naming the first one that is not).
    iterations: 0 to 1000000 (default 1); 0 only converts.
    time_step: 0.1 to 10 (default 2).
    isotropy: 1 to 10000 (default 2).
    sensitivity: 0.01 to 1 (default 0.9).
    space_control: True or False (default True).
    threshold: 1 to 255 (default 30), in 255ths of data_range (the grey
        levels of an 8-bit picture).
    channel_axis: the axis of the channels of a 3-D image, -3 to 2 (not
        used for 2-D).
    threads: 0 to 256 worker threads, 0 for all cores; None: the
        SORVANE_THREADS environment variable (same range, ValueError
        otherwise), else all cores. The result does not depend on it.
    progress: called as progress(done, iterations) after every iteration;
        returning False (any false value but None) stops after that
        iteration and the result holds the iterations done; an exception it
        raises stops the run and propagates. Ctrl+C (KeyboardInterrupt)
        stops a run after its current colour plane with or without it.
    dtype: None returns the image's dtype, written by the picture writers'
        rules (8-bit clamped and truncated, 16-bit round(clamp(v) * 257),
        float unclamped); numpy.float32 returns the unclamped planes on the
        0..255 scale that spans data_range (alpha scaled alike).
    data_range: (low, high), the values the image's samples span. Default
        from the dtype, as skimage.util.dtype_limits(image,
        clip_negative=True) gives it: uint8 0..255, uint16 0..65535, floating
        point 0..1. The filter works on this range mapped to 0..255, so the
        threshold is in 255ths of it. A floating-point image with values
        beyond its data range by more than half the range's width gets a
        UserWarning (an image on the 0..255 scale, say, wants
        data_range=(0, 255)).
    clip: False (default) returns floating-point results unclamped (a few
        samples may overshoot the range slightly); True clips the result to
        data_range (to 0..255 with dtype=numpy.float32).
    on_unstable: what happens when an iteration goes unstable (a value of a
        plane no longer finite, or beyond the loaded plane's range widened on
        both sides by that range's width, by 255 at least; a smaller time
        step avoids it). "raise" (default) raises sorvane.UnstableError (an
        ArithmeticError) with the iteration's 1-based index in .iteration and
        the time step in .time_step; "keep" returns the iterations before it,
        with a sorvane.UnstableWarning that carries the same.
    mask: None (default), or a floating-point array of the image's height
        and width, shape (height, width), every value from 0 to 1 (TypeError
        for another dtype, ValueError for another shape or a value outside
        0..1, NaN too). The result is image * (1 - mask) + filtered * mask
        per plane, in double rounded to float once, as the programs blend
        it, before the conversion to the returned dtype: 1 everywhere gives
        the result without a mask bit for bit, 0 the image itself (after its
        dtype's round trip). The filter still runs on the whole image.
    preset: None (default), a preset's name (presets() lists them; compared
        without case) or the path to a preset file (.ini, or a path with a
        "/"). Its values stand for the keywords the call leaves out (the
        iterations too): a keyword given overrides the preset's value, even
        when equal to the default. Its parametric mask rule (luminance or
        saturation), if it has one, is measured on the image as given and
        applies unless mask= is given (mask=None then means no mask). A
        preset that sets Monochrome=1 is refused for a colour image
        (ValueError: pass it grey). A preset that is not found or a bad
        file raises ValueError with the file, the line and the reason.

    The interpreter lock is released while the filter runs.
    """
    if threads is None:
        threads = _sorvane._environment_threads()
    if not isinstance(clip, (bool, np.bool_)):
        raise TypeError(f"clip must be True or False, got {type(clip).__name__}")
    array = image if isinstance(image, np.ndarray) else None
    default = _dtype_range(array.dtype) if array is not None else None
    wanted = _range_argument(data_range) if data_range is not None else default
    raw = dtype is not None

    mask_rule = preset.mask_rule if isinstance(preset, _ChosenPreset) else None

    def run(samples: Any) -> np.ndarray[Any, Any]:
        result: np.ndarray[Any, Any] = _sorvane.diffuse(
            samples, iterations, time_step=time_step, isotropy=isotropy, sensitivity=sensitivity,
            space_control=space_control, threshold=threshold, channel_axis=channel_axis, threads=threads,
            progress=progress, dtype=dtype, on_unstable=on_unstable, mask=mask, _mask_rule=mask_rule)
        return result

    if wanted is not None and array is None:
        # A list and the like: the range needs the samples' type.
        array = np.asarray(image)
        default = _dtype_range(array.dtype)
        if default is None:
            return run(image)  # refused, with the filter's message
    if wanted is None or default is None:
        return run(image)
    assert array is not None
    low, high = wanted
    if array.dtype.kind == "f":
        _warn_if_far_outside(array, low, high)
    if wanted == default:
        result = run(image)
    else:
        # The range mapped to 0..1 for the filter and back.
        work = np.float64 if array.dtype == np.float64 else np.float32
        scaled = (array.astype(work) - work(low)) / work(high - low)
        result = run(scaled)
        if not raw:
            result = result * work(high - low) + work(low)
            if array.dtype.kind == "u":
                limits = np.iinfo(array.dtype)
                result = np.clip(np.rint(result), limits.min, limits.max)
            result = result.astype(array.dtype)
    if clip:
        if raw:
            np.clip(result, 0, 255, out=result)
        elif result.dtype.kind == "f":
            np.clip(result, low, high, out=result)
        else:
            np.clip(result, math.ceil(low), math.floor(high), out=result)
    return result


# What read(..., metadata=True) gives beside the array, and write takes.
Metadata = Dict[str, Optional[bytes]]


@overload
def read(path: PathLike, *, metadata: Literal[False] = ...) -> np.ndarray[Any, Any]: ...
@overload
def read(path: PathLike, *, metadata: Literal[True]) -> Tuple[np.ndarray[Any, Any], Metadata]: ...
@overload
def read(path: PathLike, *, metadata: bool) -> Union[np.ndarray[Any, Any], Tuple[np.ndarray[Any, Any], Metadata]]: ...
def read(path: PathLike, *, metadata: bool = False) -> Union[np.ndarray[Any, Any], Tuple[np.ndarray[Any, Any], Metadata]]:
    """Reads a picture file into a new array, upright.

    Grey pictures give a 2-D array, others (height, width, channels) with 2
    (grey and alpha), 3 (RGB) or 4 (RGBA) channels. 8-bit files give uint8,
    16-bit uint16, floating-point files float32 (0..1). BMP and every format
    the programs read. OSError (FileNotFoundError for a missing file) with
    the programs' message when the file cannot be read. metadata=True gives
    (array, dict) instead, the dict's 'exif', 'xmp' and 'icc' the file's
    blocks as bytes, or None where it has none.
    """
    result: Union[np.ndarray[Any, Any], Tuple[np.ndarray[Any, Any], Metadata]] = _sorvane.read(path, metadata=metadata)
    return result


def write(
    path: PathLike,
    image: npt.ArrayLike,
    *,
    channel_axis: Optional[int] = -1,
    quality: Optional[int] = None,
    compression: Union[None, str, int] = None,
    metadata: Optional[Metadata] = None,
) -> None:
    """Writes an array as a picture file in the format its extension names.

    The array's dtype gives the depth (uint8: 8-bit, uint16: 16-bit, float:
    0..1 floating point) where the format holds it, as the programs save a
    picture loaded at that depth; grey (2-D, or 1 or 2 channels) is written
    grey, alpha where the format holds it (not in BMP). channel_axis: -3 to
    2, the axis of a 3-D image's channels. quality: None, or 1 to 100 for a
    JPEG (default 95) or WebP (default 100) file; ValueError for another
    format, TypeError for a value that is not an integer. compression: None,
    a TIFF's 'none', 'lzw', 'zip' (or 'deflate') or 'packbits', or a PNG's
    zlib level 0 to 9 (ValueError for another format or value). metadata: None, or
    a dict as read(..., metadata=True) gives: its blocks go along where the
    format holds them, with the orientation set to normal (ValueError for
    BMP and .pfm, which hold none); a block the format cannot hold (an ICC
    profile anywhere but JPEG, TIFF, PNG and WebP) is left out with a
    UserWarning naming it. The file appears complete or not at all.
    OSError when it cannot be written.
    """
    _sorvane.write(path, image, channel_axis=channel_axis, quality=quality, compression=compression,
                   metadata=metadata)


def release() -> None:
    """Frees the memory a call keeps for the next one: the filter's scratch
    (about two planes of the last picture), its threads and the freed planes
    kept for reuse. The next call allocates them again. Calls running at the
    same time keep theirs until they end.
    """
    _sorvane._release()
