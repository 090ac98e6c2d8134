#!/usr/bin/env bash
# mundoscope-prepare against the vips command-line pipeline doing the same job, side by
# side: wall time and peak memory (/usr/bin/time -v) on generated sources with realistic
# detail. Not a test: run by hand.
#   bench/prepare_bench.sh BUILD_DIR [WORK_DIR] [PAIRS]
# Cases: a 2048 x 1024 JPEG enlarged; a 21600 x 10800 PNG to JPEG; eight 10800 x 5400 JPEG
# tiles in 4 columns and 2 rows (not 2:1, so --force) reduced; and, once, the lossless
# copy of a 21600 x 10800 baseline JPEG with its entropy index added (streaming).
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR [WORK_DIR] [PAIRS]}
"$(dirname "$0")/../scripts/install-deps" bench
work=${2:-$(mktemp -d /tmp/prepare-bench.XXXXXX)}
pairs=${3:-3}
tool=$(realpath "$build/mundoscope-prepare")
mkdir -p "$work"
cd "$work"
export VIPS_CONCURRENCY=2

# A fractal relief (large landmasses) enlarged, plus fine noise (texture), mapped to three
# different colour ramps: compresses like a real satellite map, not like a flat picture.
if [ ! -s world.v ]; then
  echo "generating the 21600 x 10800 source..."
  vips fractsurf relief.v 2700 1350 2.4
  vips resize relief.v relief-big.v 8 --kernel lanczos3
  vips gaussnoise noise.v 21600 10800 --sigma 14
  vips linear relief-big.v relief-scaled.v 40 128
  vips add relief-scaled.v noise.v sum.v
  vips linear sum.v ramp.v "0.9 0.7 0.5" "10 30 60"
  vips cast ramp.v world.v uchar
  rm -f relief.v relief-big.v noise.v relief-scaled.v sum.v ramp.v
fi
[ -s world.png ] || vips pngsave world.v world.png --compression 6
# 4:2:0, as published maps are; a 4:4:4 file holds twice the coefficients.
[ -s plain.jpg ] || vips jpegsave world.v plain.jpg --Q 90 --subsample-mode on
[ -s small.jpg ] || vips resize world.v small.jpg[Q=90] 0.0948148148148 --vscale 0.0948148148148
if [ ! -s tile8.jpg ]; then
  n=0
  for row in 0 1; do
    for col in 0 1 2 3; do
      n=$((n + 1))
      vips crop world.v "tile$n.jpg[Q=90]" $(( (col % 2) * 10800 )) $(( row * 5400 )) 10800 5400
    done
  done
fi
tiles="tile1.jpg tile2.jpg tile3.jpg tile4.jpg tile5.jpg tile6.jpg tile7.jpg tile8.jpg"
jpeg_out='[Q=90,restart_interval=1350,subsample_mode=on]'
ov_out='[Q=90,restart_interval=338,subsample_mode=on]'

# tool_<case> and cli_<case>: the same job, one map and one overview into out/.
tool_enlarge() { "$tool" --quiet small.jpg -o out/T.app; }
cli_enlarge() {
  vips resize small.jpg "out/full.jpg$jpeg_out" 10.546875 --vscale 10.546875 --kernel lanczos3
  vips shrink out/full.jpg "out/ov.jpg$ov_out" 4 4
}
tool_png() { "$tool" --quiet world.png -o out/T.app; }
cli_png() {
  vips copy world.png "out/full.jpg$jpeg_out"
  vips shrink out/full.jpg "out/ov.jpg$ov_out" 4 4
}
tool_mosaic() { "$tool" --quiet --force --tiles 4 $tiles -o out/T.app; }
cli_mosaic() {
  vips arrayjoin "$tiles" out/joined.v --across 4
  vips resize out/joined.v "out/full.jpg$jpeg_out" 0.5 --vscale 1 --kernel lanczos3
  rm -f out/joined.v
  vips shrink out/full.jpg "out/ov.jpg$ov_out" 4 4
}

# One timed run: prints "wall_seconds peak_kB".
timed() {
  rm -rf out && mkdir out
  /usr/bin/time -f "%e %M" -o time.txt bash -c "$(declare -f "$1"); $(declare -p tool tiles jpeg_out ov_out); $1"
  cat time.txt
}

printf "%-8s %-5s %8s %8s %9s %9s %7s\n" case pair tool_s vips_s tool_MB vips_MB ratio
for c in enlarge png mosaic; do
  ratios=()
  for p in $(seq 1 "$pairs"); do
    # Alternate which goes first, so a slow spell of the machine hits both.
    if [ $((p % 2)) -eq 1 ]; then
      read -r tw tm < <(timed "tool_$c"); read -r cw cm < <(timed "cli_$c")
    else
      read -r cw cm < <(timed "cli_$c"); read -r tw tm < <(timed "tool_$c")
    fi
    r=$(echo "scale=3; $tw / $cw" | bc)
    ratios+=("$r")
    printf "%-8s %-5s %8s %8s %9d %9d %7s\n" "$c" "$p" "$tw" "$cw" $((tm / 1024)) $((cm / 1024)) "$r"
  done
  med=$(printf "%s\n" "${ratios[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  echo "$c: median tool/vips wall-time ratio $med"
done

rm -rf out && mkdir out
/usr/bin/time -f "%e %M" -o time.txt "$tool" --quiet plain.jpg -o out/T.app
read -r mw mm < time.txt
echo "plain.jpg copied with its index added: ${mw} s, peak $((mm / 1024)) MB"
