#!/usr/bin/env bash
# Timed runs of the batch tool and the desktop program around the filter,
# side by side with common tools on the same files, in one run:
#   start-up (--help), a 12 MP BMP loaded and saved against ImageMagick's
#   convert, a small PNG and JPEG (a process each, with and without a
#   waiting format helper) against convert, ten 24 MP JPEGs through
#   --output-dir against `vips copy` in a shell loop, the peak memory of a
#   12 MP 3-iteration run (BMP and JPEG, 1 and 2 threads; the JPEG saved as
#   PNG, TIFF, WebP; a float map), and one
#   iteration's time per pixel and plane.
# Usage: bench/files.sh [BUILD_DIR]   (default build-release, made by scripts/run.sh;
# with the desktop program built, its start-up and open are timed too)
# Installs hyperfine, ImageMagick, libvips' tools and GNU time for the
# comparison only; the programs themselves never use them.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
batch="$build/tools/sorvane-batch"
[ -x "$batch" ] || { echo "bench/files.sh: build $batch first (scripts/run.sh or cmake --build)" >&2; exit 1; }

need=()
for p in hyperfine imagemagick libvips-tools time; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo=(); [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${need[@]}" >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
runs=${SORVANE_BENCH_RUNS:-5}

# Photo-like pictures: the sample photo enlarged, with grain.
convert docs/samples/rocket-noisy.bmp -resize '4000x3000!' -attenuate 0.4 +noise Gaussian "BMP3:$work/12mp.bmp"
convert docs/samples/rocket-noisy.bmp -resize '6000x4000!' -attenuate 0.4 +noise Gaussian -quality 92 "$work/24mp.jpg"
mkdir -p "$work/jpegs" "$work/out-sorvane" "$work/out-vips"
for i in 0 1 2 3 4 5 6 7 8 9; do cp "$work/24mp.jpg" "$work/jpegs/photo$i.jpg"; done

echo "== start-up"
hyperfine -N -w 3 -r 20 "$batch --help" "$batch --version"
/usr/bin/time -f "sorvane-batch --help: %M KB peak resident" "$batch" --help >/dev/null

echo "== 12 MP BMP loaded and saved"
hyperfine -w 1 -r "$runs" \
  "$batch $work/12mp.bmp $work/out.bmp --iterations 0" \
  "convert $work/12mp.bmp BMP3:$work/out-im.bmp"

echo "== a small PNG and a small JPEG loaded and saved, a process each"
# The warm-up's first run leaves its helper waiting for the next program
# (the runtime folder made private here when there is none); with
# SORVANE_HELPER_LINGER=0 every run starts its own.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$work/run"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
fi
convert docs/samples/rocket-noisy.bmp -resize 64x48 "$work/small.png"
convert "$work/small.png" -quality 92 "$work/small.jpg"
hyperfine -N -w 3 -r 20 \
  "$batch $work/small.png $work/out-small.png --iterations 0" \
  "$batch $work/small.jpg $work/out-small.jpg --iterations 0" \
  "env SORVANE_HELPER_LINGER=0 $batch $work/small.png $work/out-small.png --iterations 0" \
  "env SORVANE_HELPER_LINGER=0 $batch $work/small.jpg $work/out-small.jpg --iterations 0" \
  "convert $work/small.png $work/out-im.png" \
  "convert $work/small.jpg $work/out-im.jpg"

echo "== ten 24 MP JPEGs, --iterations 0"
hyperfine -w 1 -r "$runs" \
  "$batch --output-dir $work/out-sorvane --overwrite --iterations 0 $work/jpegs/*.jpg" \
  "for f in $work/jpegs/*.jpg; do vips copy \$f $work/out-vips/\$(basename \$f); done"

echo "== peak memory, 12 MP, 3 iterations (21 planes would be $((21 * 4000 * 3000 * 4 / 1000000)) MB; the target is 24 bytes per pixel)"
# The smallest peak resident set of three runs, for a BMP and a JPEG (saved
# as the same format) on 1 and 2 threads, and what it makes per pixel.
convert "$work/12mp.bmp" -quality 92 "$work/12mp.jpg"
# The JPEG also saved as PNG, TIFF and WebP, and with a float map, on 2 threads.
for run in bmp:bmp:1 bmp:bmp:2 jpg:jpg:1 jpg:jpg:2 jpg:png:2 jpg:tif:2 jpg:webp:2 bmp:bmp:2:pfm; do
  IFS=: read -r ext out threads map <<<"$run"
  extra=(); [ -n "$map" ] && extra=(--float-output "$work/out.pfm")
  best=
  for i in 1 2 3; do
    /usr/bin/time -o "$work/time.txt" -f "%M" "$batch" "$work/12mp.$ext" "$work/out.$out" --iterations 3 --threads "$threads" "${extra[@]}"
    kib=$(tail -n 1 "$work/time.txt")
    if [ -z "$best" ] || [ "$kib" -lt "$best" ]; then best=$kib; fi
  done
  echo "$ext to $out${map:+ with a float map}, $threads thread(s): $best KiB peak resident, $(awk -v k="$best" 'BEGIN { printf "%.1f", k * 1024 / 12e6 }') bytes per pixel"
done

echo "== one iteration at 12 MP, 2 threads (ns per pixel per plane)"
# The progress lines give the time in steps of 10 ms, a tenth of an
# iteration here: the iteration is the difference between whole runs with 4
# and with 0 iterations instead (the same load and save), fastest of each.
hyperfine -N -w 1 -r "$runs" --export-json "$work/iterations.json" \
  "$batch $work/12mp.bmp $work/out.bmp --iterations 0 --threads 2" \
  "$batch $work/12mp.bmp $work/out.bmp --iterations 4 --threads 2" >/dev/null
python3 - "$work/iterations.json" <<'PY'
import json, sys
zero, four = (min(r["times"]) for r in json.load(open(sys.argv[1]))["results"])
print(f"one iteration: {(four - zero) / 4 * 1e3:.1f} ms, {(four - zero) / 4 * 1e9 / (12e6 * 3):.2f} ns/px/plane")
PY

app="$build/app/sorvane"
if [ -x "$app" ] && command -v xvfb-run >/dev/null 2>&1; then
  echo "== desktop program: start to window, and open the 24 MP JPEG to the fitted picture on screen (six runs in a row)"
  for i in 1 2 3 4 5 6; do
    SORVANE_TIMING=quit xvfb-run -a -s "-screen 0 1280x1024x24" "$app" "$work/24mp.jpg" 2>&1 | grep 'drawn' | tr '\n' ' '
    echo
  done
  hyperfine -w 2 -r 10 "vips copy $work/24mp.jpg $work/out-vips/one.jpg" | grep -E 'Time|Range'
fi
