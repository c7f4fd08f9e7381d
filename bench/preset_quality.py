#!/usr/bin/python3
"""How well the shipped presets take out known noise: PSNR and SSIM against
the clean picture.

The clean pictures are made here, the same on every machine: a colour scene
(smooth ramps, hard-edged discs and bars, a fine texture) and a grey page of
dark strokes on paper (for "Clean scan"). Gaussian noise of a given sigma (on
the 0..255 scale) is added with a fixed seed, the sum rounded and clamped to
8 bits; sorvane-batch filters it with each preset; PSNR and SSIM (Gaussian
window of sigma 1.5, the usual constants, mean over R, G, B) compare the
result and the noisy picture with the clean one.

    bench/preset_quality.py --tool build-dev/tools/sorvane-batch
    bench/preset_quality.py --tool ... --tune   # a small grid per noise level

Needs numpy only; the pictures go through 24-bit BMP, which the tool reads
without its picture-format module.
"""

import argparse
import itertools
import os
import subprocess
import sys
import tempfile

import numpy as np


def scene(width=512, height=384):
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    r = 40 + 150 * x / width
    g = 60 + 120 * y / height
    b = 200 - 120 * (x + y) / (width + height)
    img = np.stack([r, g, b], axis=-1)
    for cx, cy, rad, colour in [(120, 110, 60, (230, 200, 180)), (360, 250, 80, (30, 40, 90)),
                                (400, 90, 40, (250, 240, 60))]:
        disc = (x - cx) ** 2 + (y - cy) ** 2 <= rad ** 2
        img[disc] = colour
    bars = (x > 40) & (x < 220) & (y > 260) & (y < 360) & ((x // 12) % 2 == 0)
    img[bars] = (20, 20, 20)
    texture = (x > 240) & (x < 320) & (y > 20) & (y < 200)
    img[texture] += 18 * np.sin(x[texture] * 0.9)[:, None] * np.cos(y[texture] * 0.7)[:, None]
    return np.clip(np.round(img), 0, 255)


def page(width=512, height=384):
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    img = np.full((height, width), 235.0) - 10 * y / height
    for row in range(30, height - 20, 28):
        for col in range(30, width - 30, 17):
            if (row * 7 + col * 3) % 5 == 0:
                continue
            img[row:row + 14, col:col + 2] = 25
            img[row + 12:row + 14, col:col + 10] = 25
    return np.clip(np.round(np.stack([img] * 3, axis=-1)), 0, 255)


def write_bmp(path, img):
    h, w, _ = img.shape
    pad = (4 - (3 * w) % 4) % 4
    rows = []
    for yy in range(h - 1, -1, -1):
        rows.append(img[yy, :, ::-1].astype(np.uint8).tobytes() + b"\0" * pad)
    data = b"".join(rows)
    header = b"BM" + (54 + len(data)).to_bytes(4, "little") + b"\0\0\0\0" + (54).to_bytes(4, "little")
    info = ((40).to_bytes(4, "little") + w.to_bytes(4, "little") + h.to_bytes(4, "little") + (1).to_bytes(2, "little")
            + (24).to_bytes(2, "little") + b"\0" * 4 + len(data).to_bytes(4, "little") + b"\0" * 16)
    with open(path, "wb") as f:
        f.write(header + info + data)


def read_bmp(path):
    raw = open(path, "rb").read()
    offset = int.from_bytes(raw[10:14], "little")
    w = int.from_bytes(raw[18:22], "little")
    h = int.from_bytes(raw[22:26], "little", signed=True)
    pad = (4 - (3 * w) % 4) % 4
    stride = 3 * w + pad
    rows = [np.frombuffer(raw, np.uint8, 3 * w, offset + i * stride).reshape(w, 3)[:, ::-1] for i in range(abs(h))]
    img = np.stack(rows[::-1] if h > 0 else rows).astype(np.float64)
    return img


def psnr(a, b):
    mse = np.mean((a - b) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


def _blur(plane, sigma=1.5, radius=5):
    t = np.arange(-radius, radius + 1)
    k = np.exp(-t ** 2 / (2 * sigma ** 2))
    k /= k.sum()
    out = np.apply_along_axis(lambda v: np.convolve(v, k, mode="valid"), 0, plane)
    return np.apply_along_axis(lambda v: np.convolve(v, k, mode="valid"), 1, out)


def ssim(a, b):
    c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
    values = []
    for c in range(3):
        x, y = a[..., c], b[..., c]
        mx, my = _blur(x), _blur(y)
        sxx, syy, sxy = _blur(x * x) - mx * mx, _blur(y * y) - my * my, _blur(x * y) - mx * my
        s = ((2 * mx * my + c1) * (2 * sxy + c2)) / ((mx * mx + my * my + c1) * (sxx + syy + c2))
        values.append(s.mean())
    return float(np.mean(values))


def noisy(clean, sigma, seed=1):
    rng = np.random.default_rng(seed)
    return np.clip(np.round(clean + rng.normal(0.0, sigma, clean.shape)), 0, 255)


def run(tool, noisy_path, out_path, options):
    subprocess.run([tool, noisy_path, out_path, "--no-progress", "--threads", "2"] + options, check=True,
                   env=dict(os.environ, XDG_CONFIG_HOME=os.path.join(os.path.dirname(out_path), "no-config")))
    return read_bmp(out_path)


# (preset, clean picture, noise sigma): what each shipped preset is made for.
CASES = [("Light noise", "scene", 10), ("Strong noise", "scene", 25), ("Soften skin", "scene", 10),
         ("Clean scan", "page", 15)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--tune", action="store_true", help="search a small grid of values per noise level")
    args = parser.parse_args()
    pictures = {"scene": scene(), "page": page()}
    with tempfile.TemporaryDirectory() as tmp:
        if args.tune:
            for name, sigma in [("scene", 10), ("scene", 25), ("page", 15)]:
                clean = pictures[name]
                path = os.path.join(tmp, "noisy.bmp")
                write_bmp(path, noisy(clean, sigma))
                best = []
                for iterations, step, threshold, sensitivity in itertools.product(
                        [2, 4, 6, 8, 12, 16, 24], [0.5, 1, 2, 4], [10, 20, 40, 60, 90], [0.3, 0.5, 0.9]):
                    options = ["--iterations", str(iterations), "--time-step", str(step), "--threshold",
                               str(threshold), "--sensitivity", str(sensitivity)]
                    out = run(args.tool, path, os.path.join(tmp, "out.bmp"), options)
                    best.append((psnr(out, clean), " ".join(options)))
                best.sort(reverse=True)
                for value, options in best[:3]:
                    print(f"{name} sigma {sigma}: PSNR {value:.2f} dB with {options}")
            return 0
        print("| Preset | Picture, noise | PSNR noisy | PSNR filtered | SSIM noisy | SSIM filtered |")
        print("|---|---|---|---|---|---|")
        for preset, name, sigma in CASES:
            clean = pictures[name]
            path = os.path.join(tmp, "noisy.bmp")
            dirty = noisy(clean, sigma)
            write_bmp(path, dirty)
            out = run(args.tool, path, os.path.join(tmp, "out.bmp"), ["--preset", preset])
            print(f"| {preset} | {name}, sigma {sigma} | {psnr(dirty, clean):.2f} dB | {psnr(out, clean):.2f} dB | "
                  f"{ssim(dirty, clean):.3f} | {ssim(out, clean):.3f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
