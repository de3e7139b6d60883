#!/usr/bin/env bash
# The remote screen window at 1080p30: CPU time per presented frame of
# `lumora open` next to `ffplay -fflags nobuffer -flags low_delay` showing an
# x11grab + libx264 (ultrafast, zerolatency) stream of the same moving scene on
# the same Xvfb, then glass-to-glass latency through the window (a marker on
# the host's display until its pixels show on the controller's display).
# Usage: BUILD_DIR=build bench/viewer.sh   (SECONDS_PER_RUN, CHANGES)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${BUILD_DIR:-build}" && pwd)
seconds=${SECONDS_PER_RUN:-10}
changes=${CHANGES:-60}
source bench/lib.sh
bench_workdir viewerbench
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state
export LIBGL_ALWAYS_SOFTWARE=1
hz=$(getconf CLK_TCK)

xvfb() {  # $1 = size, $2 = fd; sets display
  eval "exec $2< <(Xvfb -displayfd 1 -screen 0 $1x24 -nolisten tcp -noreset +extension DAMAGE +extension XFIXES \
    +extension MIT-SHM +extension RANDR 2>/dev/null)"
  pids+=($!)
  local number
  read -r -t 10 number <&"$2"
  display=":$number"
}
cpu_ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }

xvfb 1920x1080 3; host_display=$display
xvfb 1600x1000 4; viewer_display=$display
DISPLAY=$viewer_display openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
"$build/bin/lumora-scene" --display "$host_display" --seconds 100000 --rate 30 &
scene=$!
pids+=($scene)

"$build/bin/lumora-pairing" --listen 127.0.0.1:0 --reflector-port 0 --db "$work/p.sqlite" >"$work/pairing.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q 'listening on' "$work/pairing.out" && break; sleep 0.1; done
pairing=$(sed -n 's|.*ws://\(127\.0\.0\.1:[0-9]*\)/ws.*|\1|p' "$work/pairing.out")
"$build/bin/lumora-cli" host --display "$host_display" --port $((20000 + RANDOM % 20000)) --pairing "$pairing" >"$work/host.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^ID: [0-9]' "$work/host.out" && grep -q '^Passcode:' "$work/host.out" && break; sleep 0.1; done
id=$(grep -m1 '^ID: [0-9]' "$work/host.out" | tr -dc 0-9)
code=$(grep -m1 '^Passcode:' "$work/host.out" | tr -dc 0-9)

# lumora: CPU of the window's process over the run, per painted picture.
DISPLAY=$viewer_display "$build/bin/lumora" open "$id" --pairing "$pairing" --code <<<"$code" >"$work/window.out" 2>&1 &
gui=$!
pids+=($gui)
for _ in $(seq 300); do grep -q '^picture: ' "$work/window.out" && break; sleep 0.1; done
# The window prints a statistics line with its painted count every 2 s.
painted_now() { grep '^stats: ' "$work/window.out" | tail -1 | sed -n 's/.* \([0-9]*\) painted$/\1/p'; }
sleep 2.5
before=$(cpu_ticks "$gui"); p0=$(painted_now)
sleep "$seconds"
after=$(cpu_ticks "$gui"); p1=$(painted_now)
window=$(DISPLAY=$viewer_display xdotool search --name '— Lumora$' | head -1)
rect=$(grep '^rect: ' "$work/window.out" | tail -1 | cut -d' ' -f2-)
# The latency run keeps the same window, before it closes.
DISPLAY=$viewer_display xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
kill -STOP "$scene"
"$build/bin/lumora-window-latency" --host "$host_display" --controller "$viewer_display" --window "$window" \
  --rect $rect --changes "$changes" >"$work/latency.out" || true
kill -CONT "$scene"
kill "$gui"
wait "$gui" 2>/dev/null || true

# ffplay on the same display, fed by x11grab of the same scene.
port=$((20000 + RANDOM % 20000))
ffmpeg -nostdin -loglevel error -f x11grab -draw_mouse 0 -framerate 30 -video_size 1920x1080 -i "$host_display" \
  -c:v libx264 -preset ultrafast -tune zerolatency -g 30 -pix_fmt yuv420p -f mpegts "udp://127.0.0.1:$port?pkt_size=1316" &
pids+=($!)
ff=$!
DISPLAY=$viewer_display ffplay -loglevel error -fflags nobuffer -flags low_delay -framedrop -x 1280 -y 720 \
  "udp://127.0.0.1:$port" >"$work/ffplay.out" 2>&1 &
play=$!
pids+=($play)
sleep 4  # the first key frame, then steady playing
fbefore=$(cpu_ticks "$play")
sleep "$seconds"
fafter=$(cpu_ticks "$play")
kill "$play" "$ff" 2>/dev/null || true
head -3 "$work/ffplay.out"

# ffplay is counted at the stream's 30 frames a second (it drops late ones
# only under load); lumora by the pictures its window painted.
awk -v t=$((after - before)) -v hz="$hz" -v s="$seconds" -v p=$((p1 - p0)) -v ft=$((fafter - fbefore)) '
  BEGIN {
    printf "%-8s %24s %16s %14s\n", "player", "cpu ms/presented frame", "presented fps", "cpu % of core"
    printf "%-8s %24.2f %16.1f %14.1f\n", "lumora", (t / hz * 1000) / (p > 0 ? p : 1), p / s, t / hz / s * 100
    printf "%-8s %24.2f %16s %14.1f\n", "ffplay", (ft / hz * 1000) / (s * 30), "30 (stream)", ft / hz / s * 100
  }'
grep "^stats: " "$work/window.out" | tail -2
cat "$work/latency.out"
