#!/usr/bin/env bash
# The remote screen window at 1080p30 next to ffplay, then glass-to-glass
# latency through the window.
#
# CPU: ROUNDS rounds (default 5). In each, one controller Xvfb (with openbox)
# shows the same moving 1920×1080 scene at 30 frames a second for
# SECONDS_PER_RUN seconds (default 8, even) in
#   - `lumora open`: a real host (lumora-cli host) on another Xvfb, reached
#     through a real lumora-pairing, shown in the 1280 × 800 window;
#   - `ffplay -fflags nobuffer -flags low_delay` at 1280 × 720 playing x11grab +
#     libx264 (ultrafast, zerolatency, key frame every second) of the same
#     display.
# Each player runs alone while measured. CPU is utime+stime from
# /proc/PID/stat of the player, and of the controller's Xvfb (where pictures
# are put on the screen) over the same span. Prints every round, the medians
# and the ratios ours / ffplay.
#
# Latency: a marker on the host's display turns white or black CHANGES times
# (default 60, the scene paused); each change is timed until the controller's
# display shows it inside the window (bench/WindowLatency.cpp).
#
# Usage: BUILD_DIR=build bench/viewer.sh   (ROUNDS, SECONDS_PER_RUN, CHANGES)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${BUILD_DIR:-build}" && pwd)
rounds=${ROUNDS:-5}
seconds=${SECONDS_PER_RUN:-8}
changes=${CHANGES:-60}
source bench/lib.sh
bench_workdir viewerbench
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state
export LIBGL_ALWAYS_SOFTWARE=1
hz=$(getconf CLK_TCK)

xvfb() {  # $1 = size, $2 = fd; sets display and xvfb_pid
  eval "exec $2< <(Xvfb -displayfd 1 -screen 0 $1x24 -nolisten tcp -noreset +extension DAMAGE +extension XFIXES \
    +extension MIT-SHM +extension RANDR 2>/dev/null)"
  xvfb_pid=$!
  pids+=($xvfb_pid)
  local number
  read -r -t 10 number <&"$2"
  display=":$number"
}
ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
now() { date +%s.%N; }
# Waits (bounded) until FILE has a line matching PATTERN.
wait_line() {  # $1 = file, $2 = pattern, $3 = tenths of a second
  for _ in $(seq "$3"); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
median() { sort -n | awk '{a[NR]=$1} END {if (NR==0) print "nan"; else if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

xvfb 1920x1080 3; host_display=$display
xvfb 1600x1000 4; viewer_display=$display; viewer_xvfb=$xvfb_pid
DISPLAY=$viewer_display openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
"$build/bin/lumora-scene" --display "$host_display" --seconds 100000 --rate 30 &
scene=$!
pids+=($scene)

"$build/bin/lumora-pairing" --listen 127.0.0.1:0 --reflector-port 0 --db "$work/p.sqlite" >"$work/pairing.out" 2>&1 &
pids+=($!)
wait_line "$work/pairing.out" 'listening on' 50
pairing=$(sed -n 's|.*ws://\(127\.0\.0\.1:[0-9]*\)/ws.*|\1|p' "$work/pairing.out")
"$build/bin/lumora-cli" host --display "$host_display" --port 0 --pairing "$pairing" >"$work/host.out" 2>&1 &
pids+=($!)
wait_line "$work/host.out" '^ID: [0-9]' 100
wait_line "$work/host.out" '^Passcode:' 50
id=$(grep -m1 '^ID: [0-9]' "$work/host.out" | tr -dc 0-9)
code=$(grep -m1 '^Passcode:' "$work/host.out" | tr -dc 0-9)

# Opens the window; sets gui and out once it shows pictures on its final path
# (the session moves from the pairing server onto the direct path once both
# ends reach each other).
open_window() {  # $1 = round
  out=$work/window.$1.out
  DISPLAY=$viewer_display "$build/bin/lumora" open "$id" --pairing "$pairing" --code <<<"$code" >"$out" 2>&1 &
  gui=$!
  pids+=($gui)
  wait_line "$out" '^picture: ' 400 || { echo "the window showed no picture:"; cat "$out"; exit 1; }
  wait_line "$out" '^connected: Đã kết nối$' 100 || true
}
close_window() {
  kill "$gui" 2>/dev/null || true
  wait "$gui" 2>/dev/null || true
}
stats_lines() { grep -c '^stats: ' "$out" || true; }
# Waits for the window's next statistics line (one every 2 s) and answers its painted count.
next_stats() {
  local n
  n=$(stats_lines)
  for _ in $(seq 400); do [ "$(stats_lines)" -gt "$n" ] && break; sleep 0.01; done
  grep '^stats: ' "$out" | tail -1 | sed -n 's/.* \([0-9]*\) painted$/\1/p'
}

# One line per player and round: cpu%, ms per presented frame, presented fps, Xvfb cpu%.
report() {  # $1 = cpu ticks, $2 = Xvfb ticks, $3 = frames, $4 = elapsed s
  awk -v t="$1" -v x="$2" -v f="$3" -v s="$4" -v hz="$hz" \
    'BEGIN {printf "%.1f %.2f %.1f %.1f\n", t/hz/s*100, (t/hz*1000)/(f>0?f:1), f/s, x/hz/s*100}'
}

: >"$work/lumora.rows"
: >"$work/ffplay.rows"
for round in $(seq "$rounds"); do
  # lumora: from one statistics line to the one SECONDS later, by its painted count.
  open_window "$round"
  next_stats >/dev/null
  p0=$(next_stats); t0=$(ticks "$gui"); x0=$(ticks "$viewer_xvfb"); s0=$(now)
  for _ in $(seq $((seconds / 2))); do p1=$(next_stats); done
  t1=$(ticks "$gui"); x1=$(ticks "$viewer_xvfb"); s1=$(now)
  close_window
  report $((t1 - t0)) $((x1 - x0)) $((p1 - p0)) "$(awk -v a="$s0" -v b="$s1" 'BEGIN {print b-a}')" >>"$work/lumora.rows"

  # ffplay: counted at the stream's 30 frames a second less the ones it dropped.
  port=$((20000 + RANDOM % 20000))
  ffmpeg -nostdin -loglevel error -f x11grab -draw_mouse 0 -framerate 30 -video_size 1920x1080 -i "$host_display" \
    -c:v libx264 -preset ultrafast -tune zerolatency -g 30 -pix_fmt yuv420p -f mpegts \
    "udp://127.0.0.1:$port?pkt_size=1316" &
  ff=$!
  pids+=($ff)
  DISPLAY=$viewer_display ffplay -loglevel info -stats -fflags nobuffer -flags low_delay -framedrop -x 1280 -y 720 \
    "udp://127.0.0.1:$port" >"$work/ffplay.$round.out" 2>&1 &
  play=$!
  pids+=($play)
  dropped() { tr '\r' '\n' 2>/dev/null <"$work/ffplay.$round.out" | sed -n 's/.* M-V:.* fd= *\([0-9]*\) .*/\1/p' | tail -1; }
  for _ in $(seq 100); do [ -n "$(dropped)" ] && break; sleep 0.1; done
  sleep 2  # steady playing after the first key frame
  d0=$(dropped); t0=$(ticks "$play"); x0=$(ticks "$viewer_xvfb"); s0=$(now)
  sleep "$seconds"
  d1=$(dropped); t1=$(ticks "$play"); x1=$(ticks "$viewer_xvfb"); s1=$(now)
  kill "$play" "$ff" 2>/dev/null || true
  wait "$play" "$ff" 2>/dev/null || true
  elapsed=$(awk -v a="$s0" -v b="$s1" 'BEGIN {print b-a}')
  frames=$(awk -v s="$elapsed" -v d=$((${d1:-0} - ${d0:-0})) 'BEGIN {printf "%d", s*30 - d}')
  report $((t1 - t0)) $((x1 - x0)) "$frames" "$elapsed" >>"$work/ffplay.rows"
done

printf '%-7s %6s %10s %14s %14s %10s\n' player round "cpu %" "ms/frame" "frames/s" "Xvfb cpu %"
for player in lumora ffplay; do
  awk -v p="$player" '{printf "%-7s %6d %10s %14s %14s %10s\n", p, NR, $1, $2, $3, $4}' "$work/$player.rows"
done
for player in lumora ffplay; do
  for column in 1 2 3 4; do
    eval "${player}_$column=$(awk -v c=$column '{print $c}' "$work/$player.rows" | median)"
  done
  printf '%-7s %6s %10s %14s %14s %10s\n' "$player" median "$(eval echo \$${player}_1)" "$(eval echo \$${player}_2)" \
    "$(eval echo \$${player}_3)" "$(eval echo \$${player}_4)"
done
awk -v a="$lumora_1" -v b="$ffplay_1" -v c="$lumora_2" -v d="$ffplay_2" -v e="$lumora_4" -v f="$ffplay_4" 'BEGIN {
  printf "ratio lumora/ffplay: cpu %% %.2f, cpu per presented frame %.2f, Xvfb cpu %% %.2f\n", a/b, c/d, e/f }'

# Latency through a fresh window, with the scene paused.
open_window latency
window=$(DISPLAY=$viewer_display xdotool search --name '— Lumora$' | head -1)
rect=$(grep '^rect: ' "$out" | tail -1 | cut -d' ' -f2-)
DISPLAY=$viewer_display xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
kill -STOP "$scene"
"$build/bin/lumora-window-latency" --host "$host_display" --controller "$viewer_display" --window "$window" \
  --rect $rect --changes "$changes" || true
kill -CONT "$scene"
close_window
