#!/usr/bin/env bash
# A 1 GiB file sent with `lumora-cli connect --send` to `lumora-cli host` over
# loopback (direct TCP), with the host's screen changing five times a second
# so the video keeps flowing, next to the session's raw sealed throughput
# (bench_protocol BM_SealOpen with 256 KiB messages) as the ceiling.
# Prints MB/s per round, the median, and its ratio to the ceiling.
# Usage: BUILD_DIR=build ROUNDS=3 bench/file_transfer.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cli=$build/bin/lumora-cli
rounds=${ROUNDS:-3}
size_mib=${SIZE_MIB:-1024}
source bench/lib.sh
bench_workdir filebench

median() { sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else printf "%.1f\n", (a[NR/2]+a[NR/2+1])/2}'; }
# Prefixes each line with the time it was read.
stamp() { while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done; }
# Waits (bounded) until FILE has N lines (default 1) containing TEXT; prints the time of the N-th.
wait_line() {
  local file=$1 text=$2 n=${3:-1}
  for _ in $(seq 1 3000); do
    if [ "$(grep -c -- "$text" "$file" 2>/dev/null)" -ge "$n" ]; then
      grep -- "$text" "$file" | sed -n "${n}p" | cut -d' ' -f1
      return
    fi
    sleep 0.1
  done
  echo "timed out waiting for '$text' in $file" >&2
  exit 1
}

# The rate per CPU second, and per wall-clock second (which a busy machine lowers too).
read -r ceiling ceiling_wall < <("$build/bin/bench_protocol" --benchmark_filter='BM_SealOpen/262144$' \
  --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
b = json.load(sys.stdin)["benchmarks"][0]
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
print("%.1f %.1f" % (b["bytes_per_second"] / 1e6, 262144 / (b["real_time"] * scale) / 1e6))')

exec 3< <(Xvfb -displayfd 1 -screen 0 1280x720x24 -nolisten tcp -noreset 2>/dev/null)
pids+=($!)
read -r -t 10 number <&3
display=":$number"
# A terminal redrawing top's table five times a second keeps the picture changing.
DISPLAY=$display xterm -geometry 120x40+0+0 -e top -d 0.2 & pids+=($!)

home=$work/home
mkdir -p "$home/Downloads"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/payload.bin"
# The host's own PID (not the time stamper's), so that the clean-up stops it.
env HOME="$home" XDG_CONFIG_HOME="$home/c" XDG_DATA_HOME="$home/d" XDG_STATE_HOME="$home/s" DISPLAY=:none \
  "$cli" host --display "$display" --port 0 > >(stamp > "$work/host.log") 2>&1 &
pids+=($!)
wait_line "$work/host.log" "Passcode:" >/dev/null
wait_line "$work/host.log" " port: " >/dev/null
# The port the host bound (a port picked here could be taken before the host binds it).
port=$(grep -m1 " port: " "$work/host.log" | awk '{print $3}')
code=$(grep -m1 "Passcode:" "$work/host.log" | tr -cd '0-9' | tail -c 6)

rates=()
for round in $(seq 1 "$rounds"); do
  rm -f "$home/Downloads"/*
  env HOME="$work" DISPLAY=:none "$cli" connect "127.0.0.1:$port" --code "$code" --stats --send "$work/payload.bin" \
    2>&1 | stamp > "$work/connect$round.log"
  began=$(wait_line "$work/connect$round.log" "sending: payload.bin")
  ended=$(wait_line "$work/host.log" "received: payload.bin" "$round")
  frames=$(awk -v b="$began" -v e="$ended" '$1>=b && $1<=e && /stats:/ && !/ 0.0 fps/' "$work/connect$round.log" | wc -l)
  rate=$(python3 -c "print('%.1f' % ($size_mib*1048576/1e6/($ended-$began)))")
  rates+=("$rate")
  echo "round $round: $rate MB/s, $frames stats lines with frames during the transfer"
done
value=$(printf '%s\n' "${rates[@]}" | median)
echo
printf '%-44s %10s\n' "measure" "MB/s"
printf '%-44s %10s\n' "sealed seal+open, 256 KiB (ceiling)" "$ceiling"
printf '%-44s %10s\n' "  the same per wall-clock second" "$ceiling_wall"
printf '%-44s %10s\n' "1 GiB --send over loopback, video on (median)" "$value"
printf '%-44s %10s\n' "ratio to the ceiling" "$(python3 -c "print('%.2f' % ($value/$ceiling))")"
printf '%-44s %10s\n' "  to the wall-clock one" "$(python3 -c "print('%.2f' % ($value/$ceiling_wall))")"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
