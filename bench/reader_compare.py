#!/usr/bin/env python3
"""The module's own readers side by side with ImageMagick 6 and libvips on the
same files: samples compared exactly, decode times on large files, and what
each does with damaged copies (byte flips, truncations).

  bench/reader_compare.py [BUILD_DIR] [--mutations N] [--seed S] [--runs R]

BUILD_DIR (default build-dev) is configured with -DSORVANE_BUILD_TESTS=ON and
-DSORVANE_BUILD_BENCHMARKS=ON; the script builds the tests' fixtures (the
files tests/io/formats and tests/state build byte by byte, kept through
SORVANE_KEEP_FIXTURES), the samples in tests/data, and large files written
by ImageMagick for the timings. Needs the imagemagick and libvips-tools
packages (`scripts/install-deps.sh --bench`; the programs never use them).

Samples of all three are compared as RGBA at 16 bits (8-bit samples times
257, grey over the three colours, no alpha as opaque). A damaged copy counts
as: refused (an error, nothing read), read (a picture, with or without a
warning), crash (a signal), hang (over the time limit), or for the own reader
a sanitizer report (its copy built with ASan and UBSan).
"""
import argparse
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# The packaged binary, not any wrapper earlier on PATH.
MAGICK = "/usr/bin/convert-im6.q16"
VIPS = "/usr/bin/vips"
LIMIT = 10.0  # seconds before a read counts as a hang

# The module's format name, ImageMagick's coder, libvips' loader, extension.
FORMATS = {
    "pnm": ("pnm", "ppmload", ".pnm"),
    "dds": ("dds", "magickload", ".dds"),
    "targa": ("tga", "magickload", ".tga"),
    "psd": ("psd", "magickload", ".psd"),
    "ico": ("ico", "magickload", ".ico"),
    "webp": ("webp", "webpload", ".webp"),
    "jpeg2000": ("jp2", "jp2kload", ".jp2"),
    "openexr": ("exr", "openexrload", ".exr"),
}
BY_EXTENSION = {".pbm": "pnm", ".pgm": "pnm", ".ppm": "pnm", ".pnm": "pnm", ".dds": "dds", ".tga": "targa",
                ".psd": "psd", ".ico": "ico", ".webp": "webp", ".jp2": "jpeg2000", ".exr": "openexr"}


def format_of(path):
    ext = path.suffix.lower()
    if ext in BY_EXTENSION:
        return BY_EXTENSION[ext]
    if ext:
        return None  # a format the packaged reader reads
    head = path.read_bytes()[:4]
    if len(head) >= 2 and head[:1] == b"P" and head[1:2] in b"123456":
        return "pnm"
    if head == b"DDS ":
        return "dds"
    if head == b"8BPS":
        return "psd"
    if head == b"\0\0\1\0":
        return "ico"
    return "targa"  # TGA has no signature


def run(cmd, limit=LIMIT, env=None):
    """(outcome, stdout, stderr, seconds): outcome ok, error, crash:SIG, hang."""
    start = time.perf_counter()
    try:
        p = subprocess.run(cmd, capture_output=True, timeout=limit, env=env)
    except subprocess.TimeoutExpired:
        return "hang", b"", b"", limit
    seconds = time.perf_counter() - start
    if p.returncode < 0:
        return "crash:%d" % -p.returncode, p.stdout, p.stderr, seconds
    return ("ok" if p.returncode == 0 else "error"), p.stdout, p.stderr, seconds


class Readers:
    def __init__(self, build, work):
        self.own = str(build / "bench" / "sorvane_reader_compare")
        self.own_asan = str(build / "bench" / "sorvane_reader_compare_asan")
        self.work = work
        self.env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=86",
                        UBSAN_OPTIONS="halt_on_error=1:exitcode=87:print_stacktrace=1")
        # One thread each, as the own readers decode.
        self.lib_env = dict(os.environ, MAGICK_THREAD_LIMIT="1", OMP_NUM_THREADS="1", VIPS_CONCURRENCY="1")

    def own_read(self, fmt, path, asan=False):
        out = self.work / "own.raw"
        outcome, so, se, s = run([self.own_asan if asan else self.own, fmt, str(path), str(out)], env=self.env)
        text = so.decode(errors="replace").strip()
        if outcome == "error" and b"AddressSanitizer" in se:
            outcome = "asan"
        elif outcome == "error" and b"runtime error" in se:
            outcome = "ubsan"
        elif outcome == "error" and text.startswith("not-taken"):
            outcome = "not-taken"
        result = {"outcome": outcome, "seconds": s, "why": text}
        if outcome == "ok":
            f = text.split()
            result.update(width=int(f[1]), height=int(f[2]), decode_us=float(f[5]), rgba=out.read_bytes())
        return result

    def magick_read(self, fmt, path):
        coder = FORMATS[fmt][0]
        out = self.work / "magick.rgba"
        if out.exists():
            out.unlink()
        # (Its TGA reader hands rows out as stored, with their orientation
        # beside them for the caller to apply.)
        outcome, so, se, s = run([MAGICK, "%s:%s[0]" % (coder, path), "-auto-orient", "-depth", "16", "-endian",
                                  "LSB", "rgba:%s" % out], env=self.lib_env)
        result = {"outcome": outcome, "seconds": s, "warning": bool(se.strip()), "why": se.decode(errors="replace")}
        if outcome == "ok" and out.exists():
            size = run([MAGICK, "%s:%s[0]" % (coder, path), "-format", "%w %h", "info:"], env=self.lib_env)[1].split()
            if len(size) == 2:
                result.update(width=int(size[0]), height=int(size[1]), rgba=out.read_bytes())
        elif outcome == "ok":
            result["outcome"] = "error"
        return result

    def vips_read(self, fmt, path):
        loaded, out = self.work / "vips-loaded.v", self.work / "vips.v"
        for f in (loaded, out):
            if f.exists():
                f.unlink()
        # Loaded by the format's own loader, then turned as its orientation
        # says (magickload reports a TGA's, and leaves it to the caller).
        outcome, so, se, s = run([VIPS, FORMATS[fmt][1], str(path), str(loaded)], env=self.lib_env)
        if outcome == "ok":
            outcome, so2, se2, s2 = run([VIPS, "autorot", str(loaded), str(out)], env=self.lib_env)
            se, s = se + se2, s + s2
        result = {"outcome": outcome, "seconds": s, "warning": bool(se.strip()), "why": se.decode(errors="replace")}
        if outcome == "ok":
            try:
                result.update(vips_rgba(out.read_bytes()))
            except ValueError as e:
                result.update(outcome="error", why=str(e))
        return result


def vips_rgba(data):
    """A .v file's pixels as RGBA at 16 bits, little-endian."""
    _, width, height, bands, _, fmt = struct.unpack_from("<6i", data, 0)
    if data[:4] != b"\xb6\xa6\xf2\x08":
        raise ValueError("not a little-endian .v file")
    n = width * height * bands
    if fmt == 0:
        samples = [v * 257 for v in data[64:64 + n]]
    elif fmt == 2:
        samples = list(struct.unpack_from("<%dH" % n, data, 64))
    elif fmt == 6:
        samples = [min(max(round(v * 65535.0), 0), 65535) for v in struct.unpack_from("<%df" % n, data, 64)]
    else:
        raise ValueError("band format %d" % fmt)
    rgba = []
    for p in range(width * height):
        s = samples[p * bands:(p + 1) * bands]
        if bands <= 2:
            rgba += [s[0]] * 3 + [s[1] if bands == 2 else 65535]
        else:
            rgba += s[:3] + [s[3] if bands >= 4 else 65535]
    return {"width": width, "height": height, "rgba": struct.pack("<%dH" % len(rgba), *rgba)}


def keep_fixtures(build, into):
    into.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, SORVANE_KEEP_FIXTURES=str(into))
    for test in ("tests/io/formats/format_reader_tests", "tests/state/format_sample_tests"):
        subprocess.run([str(build / test)], env=env, capture_output=True)
    for sub in ("webp", "jp2", "exr"):
        for f in sorted((ROOT / "tests" / "data" / sub).iterdir()):
            shutil.copy(f, into / ("data-" + f.name))


def magick(*args):
    subprocess.run([MAGICK, *args], check=True, capture_output=True)


def large_files(into, side):
    """Files of every format the own readers take, written by ImageMagick."""
    into.mkdir(parents=True, exist_ok=True)
    base = into / "base.png"
    magick("-size", "%dx%d" % (side, side), "plasma:", "-seed", "7", "+noise", "Random", "(", "-size",
           "%dx%d" % (side, side), "gradient:", ")", "-alpha", "off", "-compose", "CopyOpacity", "-composite", str(base))
    made = {
        "tga-24.tga": ["-alpha", "off", "-compress", "none"],
        "tga-32-rle.tga": ["-compress", "RLE"],
        "dds-bgra.dds": ["-define", "dds:compression=none"],
        "psd-rgb-rle.psd": [],
        "psd-rgba-raw.psd": ["-compress", "none"],
        "pnm-16.ppm": ["-alpha", "off", "-depth", "16"],
        "pnm-plain.pbm": ["-alpha", "off", "-threshold", "50%", "-compress", "none"],
        "webp-lossless.webp": ["-define", "webp:lossless=true"],
        "webp-lossy.webp": ["-quality", "80"],
        "jp2-grey-alpha.jp2": ["-colorspace", "gray"],
    }
    for name, args in made.items():
        magick(str(base), *args, str(into / name))
    magick(str(base), "-resize", "256x256", str(into / "ico-32.ico"))
    base.unlink()
    return sorted(into.iterdir())


def mutate(data, rng):
    """A damaged copy: bytes flipped (most in the first 64, where headers
    are) or the file cut short."""
    b = bytearray(data)
    kind = rng.random()
    if kind < 0.35 or len(b) < 8:
        return bytes(b[:rng.randrange(0, max(len(b), 1))]), "cut"
    for _ in range(rng.randint(1, 8)):
        at = rng.randrange(0, min(len(b), 64)) if rng.random() < 0.6 else rng.randrange(0, len(b))
        b[at] = rng.choice([0, 0xff, b[at] ^ (1 << rng.randrange(8)), rng.randrange(256)])
    return bytes(b), "flip"


def versions():
    m = subprocess.run([MAGICK, "-version"], capture_output=True, text=True).stdout.splitlines()[0]
    v = subprocess.run([VIPS, "--version"], capture_output=True, text=True).stdout.strip()
    return m.replace("Version: ", ""), v


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build-dev")
    ap.add_argument("--mutations", type=int, default=50, help="damaged copies of each fixture")
    ap.add_argument("--seed", type=int, default=29)
    ap.add_argument("--runs", type=int, default=5, help="timed runs of each large file")
    ap.add_argument("--side", type=int, default=2048, help="side of the large files")
    a = ap.parse_args()
    build = (ROOT / a.build) if not Path(a.build).is_absolute() else Path(a.build)
    missing = [p for p in (MAGICK, VIPS, build / "bench" / "sorvane_reader_compare_asan") if not Path(p).exists()]
    if missing:
        sys.exit("reader_compare: missing %s (scripts/install-deps.sh --bench; configure with "
                 "-DSORVANE_BUILD_BENCHMARKS=ON and build sorvane_reader_compare sorvane_reader_compare_asan)"
                 % ", ".join(map(str, missing)))
    work = Path(tempfile.mkdtemp(prefix="reader-compare-"))
    try:
        faults = report(build, work, a)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    # The libraries' faults are measured; the own readers' fail the run.
    if faults:
        sys.exit("reader_compare: the own readers crashed, hung or drew a sanitizer report on %d damaged copies"
                 % faults)


def differences(a, b):
    """How two reads differ: the size, or the samples that differ, the
    largest difference and how many lie under alpha 0 in the first."""
    if "rgba" not in b:
        return b["outcome"]
    if (a["width"], a["height"]) != (b["width"], b["height"]):
        return "size %dx%d" % (b["width"], b["height"])
    n = len(a["rgba"]) // 2
    x = struct.unpack("<%dH" % n, a["rgba"])
    y = struct.unpack("<%dH" % (len(b["rgba"]) // 2), b["rgba"])
    d = [i for i in range(n) if x[i] != y[i]]
    if not d:
        return "same"
    hidden = sum(1 for i in d if x[i // 4 * 4 + 3] == 0)
    far = sum(1 for i in d if abs(x[i] - y[i]) > 1)
    return "%d of %d samples differ (%d by more than 1), by up to %d of 65535%s" % (
        len(d), n, far, max(abs(x[i] - y[i]) for i in d), ", %d under alpha 0" % hidden if hidden else "")


def same(a, b):
    return "rgba" in a and "rgba" in b and a["width"] == b["width"] and a["height"] == b["height"] and \
        a["rgba"] == b["rgba"]


def report(build, work, a):
    readers = Readers(build, work)
    im, vips = versions()
    print("ImageMagick: %s\nlibvips: %s\n" % (im, vips))

    # 1. Samples on the fixtures the own readers take.
    fixtures = work / "fixtures"
    keep_fixtures(build, fixtures)
    agree = {}
    taken = []
    for f in sorted(fixtures.iterdir()):
        fmt = format_of(f)
        if fmt is None:
            continue
        named = work / ("f" + FORMATS[fmt][2])
        shutil.copy(f, named)
        own = readers.own_read(fmt, named)
        if own["outcome"] == "not-taken":
            continue
        taken.append((f, fmt))
        mg = readers.magick_read(fmt, named)
        vp = readers.vips_read(fmt, named)
        row = agree.setdefault(fmt, {"files": 0, "own read": 0, "IM read": 0, "IM same": 0, "vips read": 0,
                                     "vips same": 0, "differ": []})
        row["files"] += 1
        row["own read"] += own["outcome"] == "ok"
        row["IM read"] += mg["outcome"] == "ok"
        row["vips read"] += vp["outcome"] == "ok"
        if own["outcome"] == "ok":
            row["IM same"] += same(own, mg)
            row["vips same"] += same(own, vp)
        if own["outcome"] == "ok" and not (same(own, mg) and same(own, vp)):
            row["differ"].append("%s (IM: %s; vips: %s)" % (f.name, differences(own, mg), differences(own, vp)))
        elif own["outcome"] != "ok" and (mg["outcome"] == "ok" or vp["outcome"] == "ok"):
            row["differ"].append("%s refused by own (%s); IM %s, vips %s" % (
                f.name, own["why"][:70], mg["outcome"], vp["outcome"]))
    print("## Samples on the fixtures the own readers take")
    print("| format | files | own read | IM read | IM same | vips read | vips same |")
    print("|---|---|---|---|---|---|---|")
    for fmt, r in agree.items():
        print("| %s | %d | %d | %d | %d | %d | %d |" % (fmt, r["files"], r["own read"], r["IM read"], r["IM same"],
                                                       r["vips read"], r["vips same"]))
    for fmt, r in agree.items():
        for d in r["differ"]:
            print("  %s: %s" % (fmt, d))

    # 2. Damaged copies of those fixtures.
    rng = random.Random(a.seed)
    tally = {}
    faults = 0
    for f, fmt in taken:
        data = f.read_bytes()
        for _ in range(a.mutations):
            bad, kind = mutate(data, rng)
            named = work / ("m" + FORMATS[fmt][2])
            named.write_bytes(bad)
            t = tally.setdefault(fmt, {"copies": 0, "own": {}, "IM": {}, "vips": {}})
            t["copies"] += 1
            own = readers.own_read(fmt, named, asan=True)
            if own["outcome"] == "not-taken":
                own["outcome"] = "not taken (packaged)"
            for who, r in (("own", own), ("IM", readers.magick_read(fmt, named)),
                           ("vips", readers.vips_read(fmt, named))):
                o = r["outcome"]
                if o == "ok":
                    o = "read, warned" if r.get("warning") else "read"
                t[who][o] = t[who].get(o, 0) + 1
                if o.startswith(("crash", "hang", "asan", "ubsan")):
                    faults += who == "own"
                    keep = work.parent / ("reader-compare-%s-%s-%s%s" % (who, fmt, o.replace(":", ""),
                                                                        FORMATS[fmt][2]))
                    keep.write_bytes(bad)
                    print("  kept %s (%s by %s)" % (keep, o, who), file=sys.stderr)
    print("\n## Damaged copies (%d of each fixture, seed %d)" % (a.mutations, a.seed))
    print("| format | copies | own | ImageMagick | libvips |")
    print("|---|---|---|---|---|")
    for fmt, t in tally.items():
        cell = lambda d: ", ".join("%s %d" % (k, v) for k, v in sorted(d.items()))
        print("| %s | %d | %s | %s | %s |" % (fmt, t["copies"], cell(t["own"]), cell(t["IM"]), cell(t["vips"])))

    # 3. Decode times on large files: the own reader's decode in its process;
    # the libraries' process time less their start-up on a 1x1 file of the
    # same format.
    print("\n## Large files (%dx%d, ICO 256x256), median of %d runs, ms" % (a.side, a.side, a.runs))
    print("| file | own decode | own process | IM | vips | IM samples | vips samples |")
    print("|---|---|---|---|---|---|---|")
    tiny = work / "tiny"
    tiny.mkdir()
    for f in large_files(work / "large", a.side):
        fmt = format_of(f)
        one = tiny / ("one" + f.suffix)
        magick("-size", "1x1", "xc:gray", *(["-alpha", "on"] if fmt in ("jpeg2000",) else []), str(one))
        base_m = statistics.median(readers.magick_read(fmt, one)["seconds"] for _ in range(a.runs))
        base_v = statistics.median(readers.vips_read(fmt, one)["seconds"] for _ in range(a.runs))
        own = [readers.own_read(fmt, f) for _ in range(a.runs)]
        if own[0]["outcome"] != "ok":
            print("| %s | %s | | | | | |" % (f.name, own[0]["outcome"] + " " + own[0]["why"][:60]))
            continue
        mg = [readers.magick_read(fmt, f) for _ in range(a.runs)]
        vp = [readers.vips_read(fmt, f) for _ in range(a.runs)]
        ms = lambda rs, base=0.0: "%.1f" % (1000 * max(statistics.median(r["seconds"] for r in rs) - base, 0.0))
        print("| %s | %.1f | %s | %s | %s | %s | %s |" % (
            f.name, statistics.median(r["decode_us"] for r in own) / 1000, ms(own), ms(mg, base_m), ms(vp, base_v),
            differences(own[0], mg[0]), differences(own[0], vp[0])))
    return faults


if __name__ == "__main__":
    main()
