#!/bin/sh
# The command against the tools a user would pick instead, whole processes
# timed from start to exit: zeljpeg against libjpeg-turbo's cjpeg on PPM and
# against libvips (`vips copy`) on PNG, each at the quality whose output
# size is nearest zeljpeg's at its default quality 75; the peak memory of a
# 12000 x 8000 PPM; a folder of files with -j against shell loops of cjpeg
# and vips; PNG decoding with libpng against libspng; and the inputs of
# scanners and cameras against `vips copy`: A4 300 dpi scans (bilevel CCITT
# G4 and 8-bit grey LZW TIFF), a 2560 x 1600 RGB TIFF (LZW and uncompressed),
# JPEG re-encoding, and the time and peak memory of a 96 MP striped TIFF.
# Installs what is missing first (Debian package names), builds
# build-clibench/ and prints Markdown tables (bench/RESULTS.md keeps a run).
#
#   sh bench/cli_bench.sh [ROUNDS] [inputs]   (default 30 rounds a table;
#                                              "inputs": that part alone)
#
# Every time is the median of interleaved rounds (bench/cli_timer.py: each
# round runs every command of the table once, the order turning round by
# round). "one core" rows are pinned with taskset to one processor (zeljpeg
# then finds one processor and uses one thread); the others run as a user
# runs them, on every processor of the machine.
set -eu
. "$(dirname "$0")/../scripts/lib.sh"
cd "$(dirname "$0")/.."
rounds=${1:-30}
part=${2:-all}
install_missing cmake g++ make pkg-config libpng-dev libspng-dev libjpeg-turbo-progs libvips-tools time \
    python3 util-linux libtiff-dev libwebp-dev libtiff-tools python3-pil
# Debian's python3 (the timer needs nothing else).
py=/usr/bin/python3
[ -x "$py" ] || py=python3

cmake -S . -B build-clibench -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_EXAMPLES=OFF \
    -DZEL_BUILD_STRESS=OFF > /dev/null
cmake --build build-clibench -j8 --target zeljpeg > /dev/null
g++ -O2 -std=c++20 bench/png_decode_bench.cpp $(pkg-config --cflags --libs libpng spng) \
    -o build-clibench/png_decode_bench

zeljpeg=$PWD/build-clibench/zeljpeg
timer="$py $PWD/bench/cli_timer.py --rounds $rounds"
corpus=../shared/corpus
work=build-clibench/work
rm -rf "$work"
mkdir -p "$work/ppm" "$work/png" "$work/out"
# The one-core rows run on the processor least busy over a second (others'
# work would otherwise share it), or on ZEL_BENCH_CORE.
core=${ZEL_BENCH_CORE:-$("$py" - <<'EOF'
import time
def times():
    out = {}
    for line in open("/proc/stat"):
        name = line.split()[0]
        if name.startswith("cpu") and name != "cpu":
            v = [int(x) for x in line.split()[1:]]
            out[int(name[3:])] = (sum(v) - v[3] - v[4], sum(v))
    return out
a = times()
time.sleep(1)
b = times()
print(min(b, key=lambda c: (b[c][0] - a[c][0]) / max(1, b[c][1] - a[c][1])))
EOF
)}

echo "## Machine"
echo
echo "$(nproc) processors ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), $(uname -sr)," \
     "load average $(cut -d' ' -f1-3 /proc/loadavg) at the start; $rounds rounds a table; $(cjpeg -version 2>&1 | head -1);" \
     "$(vips --version); one-core rows on processor $core."
echo

size() { stat -c %s "$1"; }

# The quality of `tool` (cjpeg or vips) whose output of `input` is nearest
# in size to zeljpeg's default, by bisection (sizes grow with quality).
matched_quality() {
    tool=$1 input=$2 target=$3
    lo=1 hi=100
    while [ $lo -lt $hi ]; do
        mid=$(( (lo + hi) / 2 ))
        if [ "$tool" = cjpeg ]; then cjpeg -quality $mid -outfile "$work/q.jpg" "$input"
        else vips copy "$input" "$work/q.jpg[Q=$mid]"; fi
        if [ "$(size "$work/q.jpg")" -lt "$target" ]; then lo=$((mid + 1)); else hi=$mid; fi
    done
    best=$lo
    for q in $((lo - 1)) $lo; do
        [ $q -ge 1 ] || continue
        if [ "$tool" = cjpeg ]; then cjpeg -quality $q -outfile "$work/q.jpg" "$input"
        else vips copy "$input" "$work/q.jpg[Q=$q]"; fi
        d=$(( $(size "$work/q.jpg") - target )); d=${d#-}
        if [ -z "${bestd:-}" ] || [ $d -lt $bestd ]; then bestd=$d best=$q; fi
    done
    unset bestd
    echo $best
}

# Scanner and camera inputs against vips copy at matched size: the files,
# made from the corpus with Pillow and tiffcp as a scanner would write them
# (strips of 16 to 64 rows).
inputs() {
    mkdir -p "$work/in"
    "$py" - "$corpus" "$work/in" <<'EOF'
import sys
from PIL import Image
corpus, out = sys.argv[1], sys.argv[2]
def tile(src, width, height):
    page = Image.new(src.mode, (width, height))
    for y in range(0, height, src.height):
        for x in range(0, width, src.width):
            page.paste(src, (x, y))
    return page
# A4 at 300 dpi: text for the bilevel scan, a photograph for the grey one.
text = Image.open(corpus + "/bw_text.png").convert("L")
tile(text, 2480, 3508).point(lambda v: 255 if v > 127 else 0).convert("1", dither=Image.Dither.NONE) \
    .save(out + "/a4-bw.tif", dpi=(300, 300))
photo = Image.open(corpus + "/fallen-leaf-2560x1600.png").convert("RGB")
tile(photo.convert("L"), 2480, 3508).save(out + "/a4-grey.tif", dpi=(300, 300))
photo.save(out + "/rgb.tif")
photo.save(out + "/photo.jpg", quality=92)
tile(photo, 12000, 8000).save(out + "/96mp.tif")
EOF
    tiffcp -c g4 -r 64 "$work/in/a4-bw.tif" "$work/in/a4-g4.tif"
    tiffcp -c lzw -r 32 "$work/in/a4-grey.tif" "$work/in/a4-grey-lzw.tif"
    tiffcp -c lzw -r 32 "$work/in/rgb.tif" "$work/in/rgb-lzw.tif"
    tiffcp -c none -r 32 "$work/in/rgb.tif" "$work/in/rgb-none.tif"
    tiffcp -c lzw -r 16 "$work/in/96mp.tif" "$work/in/96mp-lzw.tif"
    for name in a4-g4.tif a4-grey-lzw.tif rgb-lzw.tif rgb-none.tif photo.jpg; do
        file=$work/in/$name
        "$zeljpeg" -f --quiet "$file" -o "$work/z.jpg"
        ours=$(size "$work/z.jpg")
        qv=$(matched_quality vips "$file" "$ours")
        vips copy "$file" "$work/v.jpg[Q=$qv]"
        echo "### $name ($(size "$file") bytes): zeljpeg q75 $ours bytes; vips Q=$qv $(size "$work/v.jpg") bytes"
        echo
        echo '```'
        $timer "zeljpeg=$zeljpeg -f --quiet $file -o $work/out/a.jpg" \
               "zeljpeg -t 1=$zeljpeg -t 1 -f --quiet $file -o $work/out/b.jpg" \
               "vips copy=vips copy $file $work/out/c.jpg[Q=$qv]" \
               "one core: zeljpeg=taskset -c $core $zeljpeg -f --quiet $file -o $work/out/d.jpg" \
               "one core: vips copy=taskset -c $core vips copy $file $work/out/e.jpg[Q=$qv]"
        echo '```'
        echo
    done
    big=$work/in/96mp-lzw.tif
    "$zeljpeg" -f --quiet "$big" -o "$work/z.jpg"
    qv=$(matched_quality vips "$big" "$(size "$work/z.jpg")")
    echo "### 12000 x 8000 RGB TIFF, LZW, strips of 16 rows ($(size "$big") bytes): time and peak resident set"
    echo
    echo '```'
    $timer --rss --rounds 5 --warmup 1 \
           "zeljpeg=$zeljpeg -f --quiet $big -o $work/out/f.jpg" \
           "zeljpeg -t 1=$zeljpeg -t 1 -f --quiet $big -o $work/out/g.jpg" \
           "vips copy=vips copy $big $work/out/h.jpg[Q=$qv]"
    echo '```'
    echo
}
if [ "$part" = inputs ]; then
    inputs
    exit 0
fi

# PPMs of the corpus (vips writes the same pixels), and a 12000 x 8000 one
# tiled from the first photograph.
for f in "$corpus"/*.png; do
    name=$(basename "$f" .png)
    cp "$f" "$work/png/$name.png"
    vips copy "$f" "$work/ppm/$name.ppm"
done
"$py" - "$work/ppm/fallen-leaf-2560x1600.ppm" "$work/big.ppm" <<'EOF'
import sys
src = open(sys.argv[1], "rb").read()
pixels = src[len(src) - 2560 * 1600 * 3:]
width, height = 12000, 8000
with open(sys.argv[2], "wb") as out:
    out.write(b"P6\n%d %d\n255\n" % (width, height))
    for y in range(height):
        row = pixels[(y % 1600) * 7680:(y % 1600 + 1) * 7680]
        out.write((row * 5)[:width * 3])
EOF

for name in fallen-leaf-2560x1600 cups-2560x1600; do
    ppm=$work/ppm/$name.ppm
    png=$work/png/$name.png
    "$zeljpeg" -f --quiet "$ppm" -o "$work/z.jpg"
    ours=$(size "$work/z.jpg")
    qc=$(matched_quality cjpeg "$ppm" "$ours")
    qv=$(matched_quality vips "$png" "$ours")
    cjpeg -quality "$qc" -outfile "$work/c.jpg" "$ppm"
    vips copy "$png" "$work/v.jpg[Q=$qv]"
    [ -n "${folder_qc:-}" ] || { folder_qc=$qc; folder_qv=$qv; }
    echo "### $name: zeljpeg q75 $ours bytes; cjpeg -quality $qc $(size "$work/c.jpg") bytes; vips Q=$qv $(size "$work/v.jpg") bytes"
    echo
    echo '```'
    $timer "zeljpeg PPM=$zeljpeg -f --quiet $ppm -o $work/out/a.jpg" \
           "zeljpeg -t 1 PPM=$zeljpeg -t 1 -f --quiet $ppm -o $work/out/b.jpg" \
           "zeljpeg --strips 64 -t 1 PPM=$zeljpeg --strips 64 -t 1 -f --quiet $ppm -o $work/out/b2.jpg" \
           "cjpeg PPM=cjpeg -quality $qc -outfile $work/out/c.jpg $ppm" \
           "one core: zeljpeg PPM=taskset -c $core $zeljpeg -f --quiet $ppm -o $work/out/d.jpg" \
           "one core: cjpeg PPM=taskset -c $core cjpeg -quality $qc -outfile $work/out/e.jpg $ppm"
    $timer --rounds $(( (rounds + 1) / 2 )) \
           "zeljpeg PNG=$zeljpeg -f --quiet $png -o $work/out/f.jpg" \
           "zeljpeg -t 1 PNG=$zeljpeg -t 1 -f --quiet $png -o $work/out/g.jpg" \
           "vips copy PNG=vips copy $png $work/out/h.jpg[Q=$qv]" \
           "one core: zeljpeg PNG=taskset -c $core $zeljpeg -f --quiet $png -o $work/out/i.jpg" \
           "one core: vips copy PNG=taskset -c $core vips copy $png $work/out/j.jpg[Q=$qv]"
    echo '```'
    echo
done

echo "### 12000 x 8000 PPM (288 MB): time and peak resident set (GNU time)"
echo
"$zeljpeg" -f --quiet "$work/big.ppm" -o "$work/z.jpg"
qc=$(matched_quality cjpeg "$work/big.ppm" "$(size "$work/z.jpg")")
echo '```'
$timer --rss --rounds 5 --warmup 1 \
       "zeljpeg=$zeljpeg -f --quiet $work/big.ppm -o $work/out/k.jpg" \
       "zeljpeg -t 1=$zeljpeg -t 1 -f --quiet $work/big.ppm -o $work/out/l.jpg" \
       "zeljpeg -p (whole image)=$zeljpeg -p -f --quiet $work/big.ppm -o $work/out/m.jpg" \
       "cjpeg -quality $qc=cjpeg -quality $qc -outfile $work/out/n.jpg $work/big.ppm"
echo '```'
echo

# A folder: every corpus image four times over.
mkdir -p "$work/many-ppm" "$work/many-png"
for i in 1 2 3 4; do
    for f in "$work"/ppm/*.ppm; do cp "$f" "$work/many-ppm/$i-$(basename "$f")"; done
    for f in "$work"/png/*.png; do cp "$f" "$work/many-png/$i-$(basename "$f")"; done
done
files=$(ls "$work/many-ppm" | wc -l)
ppms=$(ls "$work"/many-ppm/*.ppm | tr '\n' ' ')
pngs=$(ls "$work"/many-png/*.png | tr '\n' ' ')
cat > "$work/loop-cjpeg.sh" <<EOF
for f in $work/many-ppm/*.ppm; do cjpeg -quality $folder_qc -outfile $work/out/loop.jpg "\$f" || exit 1; done
EOF
cat > "$work/loop-vips.sh" <<EOF
for f in $work/many-png/*.png; do vips copy "\$f" "$work/out/loop.jpg[Q=$folder_qv]" || exit 1; done
EOF
cat > "$work/loop-vips-ppm.sh" <<EOF
for f in $work/many-ppm/*.ppm; do vips copy "\$f" "$work/out/loop.jpg[Q=$folder_qv]" || exit 1; done
EOF
echo "### A folder of $files files (the corpus four times), PPM and PNG: files per second"
echo
echo "cjpeg -quality $folder_qc and vips Q=$folder_qv (matched on the first photograph, the photographs" \
     "being most of the time); the loops run one file after another."
echo
echo '```'
$timer --rounds $(( (rounds + 4) / 5 )) --warmup 1 --json "$work/many.json" \
       "zeljpeg -j 1 PPM=$zeljpeg -j 1 -f --quiet -o $work/out/j1/ $ppms" \
       "zeljpeg -j $(nproc) PPM=$zeljpeg -j $(nproc) -f --quiet -o $work/out/jn/ $ppms" \
       "cjpeg loop PPM=sh $work/loop-cjpeg.sh" \
       "vips loop PPM=sh $work/loop-vips-ppm.sh" \
       "zeljpeg -j 1 PNG=$zeljpeg -j 1 -f --quiet -o $work/out/p1/ $pngs" \
       "zeljpeg -j $(nproc) PNG=$zeljpeg -j $(nproc) -f --quiet -o $work/out/pn/ $pngs" \
       "vips loop PNG=sh $work/loop-vips.sh"
echo '```'
"$py" - "$work/many.json" "$files" <<'EOF'
import json, sys
figures = json.load(open(sys.argv[1]))
files = int(sys.argv[2])
print()
print("| run | files/s |")
print("|---|---|")
for label, f in figures.items():
    print(f"| {label} | {files / (f['median_ms'] / 1000):.1f} |")
EOF
echo

echo "### PNG decoding, libpng against libspng (in memory, one thread, median of 15)"
echo
build-clibench/png_decode_bench --rounds 15 "$corpus"/*.png
