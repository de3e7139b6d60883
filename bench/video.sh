#!/usr/bin/env bash
# Our capture+encode next to ffmpeg's x11grab + libx264 (ultrafast, zerolatency)
# on one Xvfb in one run, on a still and on a moving scene at 1080p30, then
# glass-to-glass latency over loopback. Prints one table; figures are medians
# of ROUNDS runs (default 3) of SECONDS each (default 8).
# Then, as root, the same latency through a 2 Mbit/s link (a token-bucket
# shaper on the loopback of a network namespace the script makes) under a moving scene, for
# BEFORE_BENCH (another build's lumora-video-bench, e.g. main's) and for this one.
# Usage: BUILD_DIR=build [BEFORE_BENCH=/path] bench/video.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
bench=$build/bin/lumora-video-bench
scene=$build/bin/lumora-scene
seconds=${SECONDS_PER_RUN:-8}
rounds=${ROUNDS:-3}
changes=${CHANGES:-60}
work=$(mktemp -d /tmp/lumora-videobench.XXXXXX)
pids=()
namespace=""
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$namespace" ]; then ip netns delete "$namespace" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

exec 3< <(Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp -noreset +extension DAMAGE +extension XFIXES \
  +extension MIT-SHM +extension RANDR 2>/dev/null)
pids+=($!)
read -r -t 10 number <&3
display=":$number"

median() { sort -n | awk '{a[NR]=$1} END {if (NR==0) print "-"; else if (NR%2) print a[(NR+1)/2]; else printf "%.2f\n", (a[NR/2]+a[NR/2+1])/2}'; }
value() { awk -v k="$1" '$1==k {print $2}'; }

# ffmpeg: frames, CPU seconds (user+system, from bash's `times` of the child), bytes.
ffmpeg_run() {
  local out=$work/ff.h264
  local before after
  before=$(cat /proc/$$/stat | awk '{print $16+$17}')
  ffmpeg -nostdin -loglevel error -y -f x11grab -framerate 30 -video_size 1920x1080 -i "$display" -t "$seconds" \
    -c:v libx264 -preset ultrafast -tune zerolatency -b:v 2M -maxrate 2M -bufsize 2M -f h264 "$out"
  after=$(cat /proc/$$/stat | awk '{print $16+$17}')
  local ticks=$((after - before)) hz
  hz=$(getconf CLK_TCK)
  local frames bytes
  frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$out")
  bytes=$(stat -c %s "$out")
  awk -v f="$frames" -v t="$ticks" -v hz="$hz" -v b="$bytes" -v s="$seconds" \
    'BEGIN {printf "fps %.1f\ncpu_ms_per_frame %.2f\nbytes_per_second %.0f\n", f/s, (t/hz*1000)/(f>0?f:1), b/s}'
}

measure() {  # $1 = still|moving
  for tool in lumora ffmpeg; do
    : >"$work/$1.$tool"
    for _ in $(seq "$rounds"); do
      if [ "$tool" = lumora ]; then
        "$bench" encode --display "$display" --seconds "$seconds" >>"$work/$1.$tool"
      else
        ffmpeg_run >>"$work/$1.$tool"
      fi
    done
  done
}

measure still
"$scene" --display "$display" --seconds 100000 --rate 60 &
scene_pid=$!
pids+=($scene_pid)
sleep 1
measure moving
kill "$scene_pid" 2>/dev/null || true
sleep 0.5

printf '%-8s %-7s %10s %18s %16s\n' scene tool fps "cpu ms/frame" "bytes/s"
for s in still moving; do
  for tool in lumora ffmpeg; do
    f=$(value fps <"$work/$s.$tool" | median)
    c=$(value cpu_ms_per_frame <"$work/$s.$tool" | median)
    b=$(value bytes_per_second <"$work/$s.$tool" | median)
    printf '%-8s %-7s %10s %18s %16s\n' "$s" "$tool" "$f" "$c" "$b"
  done
done
ours=$(value cpu_ms_per_frame <"$work/moving.lumora" | median)
theirs=$(value cpu_ms_per_frame <"$work/moving.ffmpeg" | median)
awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "moving scene CPU per frame, ours / ffmpeg: %.2f\n", a/b}'

"$bench" latency --display "$display" --changes "$changes" | tee "$work/latency"

# A 2 Mbit/s link with a moving 1080p scene: the backlog must not turn into delay.
if [ "$(id -u)" != 0 ] || ! command -v tc >/dev/null; then
  echo "shaped link: skipped (needs root and tc)"
  exit 0
fi
rate=${LINK_RATE:-2mbit}
namespace=lumora-bench-$$
ip netns add "$namespace"
ip netns exec "$namespace" ip link set lo mtu 1500 up
# A token bucket with a deep queue: what a slow uplink with a big buffer does.
ip netns exec "$namespace" tc qdisc add dev lo root tbf rate "$rate" burst 32kbit latency 3s
"$scene" --display "$display" --seconds 100000 --rate 30 &
pids+=($!)
sleep 1
shaped() {  # $1 = bench binary, $2 = label
  ip netns exec "$namespace" "$1" latency --display "$display" --changes "${SHAPED_CHANGES:-30}" --warmup 8 \
    >"$work/shaped.$2" || true
  printf '%-8s %12s %12s %10s %14s %12s\n' "$2" "$(value latency_median_ms <"$work/shaped.$2")" \
    "$(value latency_p95_ms <"$work/shaped.$2")" "$(value changes_seen <"$work/shaped.$2")" \
    "$(value video_bits_per_second <"$work/shaped.$2")" "$(value skipped_frames_per_second <"$work/shaped.$2")"
}
echo "link $rate, moving scene:"
printf '%-8s %12s %12s %10s %14s %12s\n' build "median ms" "p95 ms" seen "video bit/s" "skipped/s"
before=${BEFORE_BENCH:-/work/main/build/bin/lumora-video-bench}
if [ -x "$before" ]; then shaped "$before" before; fi
shaped "$bench" after
