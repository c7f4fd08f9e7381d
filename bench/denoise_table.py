#!/usr/bin/env python3
"""Where the filter stands among scikit-image's denoisers: PSNR and SSIM.

    SORVANE_BUILD_DIR=build-release taskset -c 0,1 /usr/bin/python3 bench/denoise_table.py [--threads 2]

scikit-image's astronaut, coffee and camera (as floats in 0..1) with
Gaussian noise of sigma 20/255 (seed 0), clipped to 0..1 as a picture file
would hold it. Every method runs at each setting of a small grid and keeps
the setting with the best mean PSNR over the three pictures, so that each is
shown at good settings. Prints a Markdown table: mean PSNR (dB) and SSIM,
the chosen setting, and the time for the three pictures (one thread for
scikit-image's, --threads for sorvane.diffuse). Needs python3-skimage.
"""

import argparse
import os
import pathlib
import sys
import time

import numpy as np

BUILD = os.environ.get("SORVANE_BUILD_DIR")
if BUILD:
    sys.path.insert(0, str(pathlib.Path(BUILD, "python").resolve()))

import sorvane  # noqa: E402
from skimage import data, img_as_float  # noqa: E402
from skimage.filters import gaussian  # noqa: E402
from skimage.metrics import peak_signal_noise_ratio, structural_similarity  # noqa: E402
from skimage.restoration import (denoise_bilateral, denoise_nl_means, denoise_tv_chambolle,  # noqa: E402
                                 denoise_wavelet, estimate_sigma)

SIGMA = 20 / 255


def pictures():
    found = []
    for name in ("astronaut", "coffee", "camera"):
        clean = img_as_float(getattr(data, name)()).astype(np.float64)
        rng = np.random.default_rng(0)
        noisy = np.clip(clean + rng.normal(0, SIGMA, clean.shape), 0, 1)
        found.append((name, clean, noisy))
    return found


def axis(image):
    return -1 if image.ndim == 3 else None


def methods(threads):
    def diffuse(iterations, threshold):
        return lambda x: sorvane.diffuse(x, iterations, threshold=threshold, threads=threads, clip=True)

    def nl_means(factor):
        def run(x):
            sigma = float(np.mean(estimate_sigma(x, channel_axis=axis(x))))
            return denoise_nl_means(x, h=factor * sigma, sigma=sigma, patch_size=5, patch_distance=6,
                                    fast_mode=True, channel_axis=axis(x))
        return run

    return {
        "sorvane.diffuse": {f"iterations={i}, threshold={t}": diffuse(i, t) for i in (3, 5, 8) for t in (15, 25, 35)},
        "Gaussian": {f"sigma={s}": (lambda s: lambda x: gaussian(x, sigma=s, channel_axis=axis(x)))(s)
                     for s in (0.6, 0.8, 1.0, 1.3)},
        "bilateral": {f"sigma_color={c}, sigma_spatial={p}":
                      (lambda c, p: lambda x: denoise_bilateral(x, sigma_color=c, sigma_spatial=p,
                                                                channel_axis=axis(x)))(c, p)
                      for c in (0.05, 0.1) for p in (1.5, 3)},
        "wavelet": {f"method={m}, YCbCr={y}":
                    (lambda m, y: lambda x: denoise_wavelet(x, method=m, mode="soft", rescale_sigma=True,
                                                            convert2ycbcr=y and x.ndim == 3,
                                                            channel_axis=axis(x)))(m, y)
                    for m in ("BayesShrink", "VisuShrink") for y in (False, True)},
        "TV Chambolle": {f"weight={w}": (lambda w: lambda x: denoise_tv_chambolle(x, weight=w,
                                                                                  channel_axis=axis(x)))(w)
                         for w in (0.03, 0.05, 0.08, 0.12)},
        "NL-means": {f"h={f} sigma": nl_means(f) for f in (0.4, 0.6, 0.8, 1.0)},
    }


def score(denoise, images):
    psnr, ssim, seconds = [], [], 0.0
    for _, clean, noisy in images:
        start = time.perf_counter()
        result = np.clip(denoise(noisy), 0, 1)
        seconds += time.perf_counter() - start
        psnr.append(peak_signal_noise_ratio(clean, result, data_range=1))
        ssim.append(structural_similarity(clean, result, data_range=1, channel_axis=axis(clean)))
    return float(np.mean(psnr)), float(np.mean(ssim)), seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, default=2, help="threads for sorvane.diffuse (default 2)")
    args = parser.parse_args()
    images = pictures()
    noisy = [score(lambda x: x, images)]
    rows = [("noisy input", "", *noisy[0])]
    for name, grid in methods(args.threads).items():
        best = max(((setting, *score(run, images)) for setting, run in grid.items()), key=lambda r: r[1])
        rows.append((name, *best))
        print(f"{name}: {best}", file=sys.stderr)
    print(f"Gaussian noise sigma 20/255 on astronaut, coffee, camera; mean of the three; "
          f"sorvane {sorvane.__version__}, {args.threads} threads\n")
    print("| method | PSNR (dB) | SSIM | best setting of the grid | time, 3 pictures |")
    print("|---|--:|--:|---|--:|")
    for name, setting, psnr, ssim, seconds in sorted(rows, key=lambda r: r[2]):
        print(f"| {name} | {psnr:.1f} | {ssim:.2f} | {setting} | {seconds:.2f} s |")


if __name__ == "__main__":
    main()
