#!/usr/bin/env bash
# Regenerates fuzz/corpus-containers: tiny Photoshop files of every colour
# mode the module reads (flat, layered, transparent), uncompressed DDS
# textures (by masks and with the DX10 header) and TIFFs with the tags the
# module reads itself. Needs ImageMagick and libtiff's tools (for the seed
# only; the tests never run this).
set -euo pipefail
cd "$(dirname "$0")"
out=corpus-containers
rm -rf "$out" && mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert -size 6x4 gradient:red-blue "$work/rgb.png"
convert "$work/rgb.png" "$out/rgb.psd"
convert "$work/rgb.png" -alpha set -channel A -evaluate set 50% "$out/rgba.psd"
convert "$work/rgb.png" -colorspace CMYK "$out/cmyk.psd"
# (ImageMagick writes this one damaged: a refusal to replay.)
convert "$work/rgb.png" -depth 16 "$out/damaged-rgb16.psd"
convert "$work/rgb.png" -colors 4 -type palette "$out/indexed.psd"
convert "$work/rgb.png" -monochrome "$out/bitmap.psd"
convert "$work/rgb.png" \( "$work/rgb.png" -negate \) "$out/layered.psd"
convert "$work/rgb.png" -define dds:compression=none "$out/rgb.dds"
convert "$work/rgb.png" -colorspace gray -depth 32 -define quantum:format=signed "$out/int32.tif"
convert "$work/rgb.png" -colorspace gray -depth 16 "$work/grey16.tif"
tiffset -s 340 1 100 "$work/grey16.tif" && tiffset -s 341 1 60000 "$work/grey16.tif" 2>/dev/null || true
cp "$work/grey16.tif" "$out/grey16-range.tif"
python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
def dds(w, h, flags, bits, masks, data, fourcc=b'\0\0\0\0', dx10=b''):
    pf = struct.pack('<II4sI4I', 32, flags, fourcc, bits, *masks)
    hdr = struct.pack('<7I', 124, 0x100F, h, w, w * max(bits // 8, 1), 0, 1) + bytes(44) + pf + struct.pack('<5I', 0x1000, 0, 0, 0, 0)
    return b'DDS ' + hdr + dx10 + data
w, h = 6, 4
open(f'{out}/l8.dds', 'wb').write(dds(w, h, 0x20000, 8, (0xFF, 0, 0, 0), bytes(range(w * h))))
open(f'{out}/la8.dds', 'wb').write(dds(w, h, 0x20001, 16, (0xFF, 0, 0, 0xFF00), bytes(range(2 * w * h))))
open(f'{out}/red-only.dds', 'wb').write(dds(w, h, 0x40, 16, (0xFFFF, 0, 0, 0), bytes(range(2 * w * h))))
open(f'{out}/l16.dds', 'wb').write(dds(w, h, 0x20000, 16, (0xFFFF, 0, 0, 0), bytes(range(2 * w * h))))
dx10 = struct.pack('<5I', 61, 3, 0, 1, 0)  # R8_UNORM, a 2-D texture
open(f'{out}/dx10-r8.dds', 'wb').write(dds(w, h, 0x4, 0, (0, 0, 0, 0), bytes(range(w * h)), b'DX10', dx10))
PY
ls -la "$out"
