#!/usr/bin/env bash
# One session (host and controller in lumora-video-bench, over TCP) under a
# moving 1080p scene: pictures shown per second and glass-to-glass latency,
# on the plain loopback and through a 2 Mbit/s link on the loopback of a
# network namespace the script makes. The link is tc netem's rate where the
# kernel has netem, else a token bucket (tbf) with a deep queue. Figures are
# medians of ROUNDS runs (default 3); the last column is shaped / plain.
# Needs root (namespace, tc). Usage: BUILD_DIR=build bench/session_link.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build=${BUILD_DIR:-build}
bench=$build/bin/lumora-video-bench
scene=$build/bin/lumora-scene
rounds=${ROUNDS:-3}
changes=${CHANGES:-30}
rate=${LINK_RATE:-2mbit}
bench_workdir session-link
namespace=lumora-link-$$
trap 'ip netns delete "$namespace" 2>/dev/null || true; bench_cleanup' EXIT

if [ "$(id -u)" != 0 ]; then
  echo "needs root for the namespace and tc" >&2
  exit 1
fi

exec 3< <(Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp -noreset +extension DAMAGE +extension XFIXES \
  +extension MIT-SHM +extension RANDR 2>/dev/null)
pids+=($!)
read -r -t 10 number <&3
display=":$number"

ip netns add "$namespace"
ip netns exec "$namespace" ip link set lo mtu 1500 up
if ip netns exec "$namespace" tc qdisc add dev lo root netem rate "$rate" limit 1000 2>/dev/null; then
  shaper="netem rate $rate"
else
  ip netns exec "$namespace" tc qdisc add dev lo root tbf rate "$rate" burst 32kbit latency 3s
  shaper="tbf rate $rate (no netem in this kernel)"
fi

"$scene" --display "$display" --seconds 100000 --rate 30 &
pids+=($!)

median() { sort -n | awk '{a[NR]=$1} END {if (NR==0) print "-"; else if (NR%2) print a[(NR+1)/2]; else printf "%.1f\n", (a[NR/2]+a[NR/2+1])/2}'; }
value() { awk -v k="$1" '$1==k {print $2}'; }

for _ in $(seq "$rounds"); do
  "$bench" latency --display "$display" --changes "$changes" --warmup 4 >>"$work/plain" || true
  ip netns exec "$namespace" "$bench" latency --display "$display" --changes "$changes" --warmup 8 \
    >>"$work/shaped" || true
done

echo "session under a moving 1080p scene; link: $shaper; medians of $rounds runs"
printf '%-22s %10s %10s %10s\n' figure plain shaped ratio
for key in fps latency_median_ms latency_p95_ms video_bits_per_second skipped_frames_per_second; do
  plain=$(value "$key" <"$work/plain" | median)
  shaped=$(value "$key" <"$work/shaped" | median)
  ratio=$(awk -v a="$shaped" -v b="$plain" 'BEGIN {if (b+0 == 0) print "-"; else printf "%.2f", a/b}')
  printf '%-22s %10s %10s %10s\n' "$key" "$plain" "$shaped" "$ratio"
done
