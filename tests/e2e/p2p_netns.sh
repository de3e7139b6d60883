#!/usr/bin/env bash
# Whole system across two NATs, in network namespaces this script makes:
#
#   host ns --- router A (masquerade) ---\
#                                         "public" ns: a bridge, lumora-pairing + reflector on 100.64.0.1
#   controller ns --- router B (masquerade) ---/
#
# 1. The controller calls the host by ID; both punch through their NATs and
#    the session moves onto the direct pipe; the pairing server is then
#    stopped and the session carries on without it.
# 2. With UDP between the routers dropped, punching fails and the session
#    stays on the pairing server's relay, and works.
#
# Usage: p2p_netns.sh BIN_DIR. Exit 77 (skipped) when not root or without
# network namespaces, nftables or Xvfb. Namespaces, processes and files are
# removed at the end, also on failure.
set -uo pipefail

bin=${1:?binary folder}
skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root to create network namespaces"
command -v ip >/dev/null || skip "iproute2 (ip) is not installed"
command -v nft >/dev/null || skip "nftables (nft) is not installed"
command -v Xvfb >/dev/null || skip "Xvfb is not installed"
command -v openssl >/dev/null || skip "openssl is not installed"

tag=l$(( $$ % 100000 ))
pub=${tag}pub ra=${tag}ra rb=${tag}rb ha=${tag}ha hb=${tag}hb
work=$(mktemp -d /tmp/lumora-p2p-XXXXXX)
pids=()
display=""

cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  sleep 0.3
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  for ns in "$ha" "$hb" "$ra" "$rb" "$pub"; do
    # Anything still running inside goes with its namespace.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

ip netns add "$pub" 2>/dev/null || skip "network namespaces are unavailable here (ip netns add failed)"
for ns in "$ra" "$rb" "$ha" "$hb"; do ip netns add "$ns" || exit 1; done
inns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

fail() {
  echo "FAILED: $*"
  for f in "$work"/*.out "$work"/*.err "$work"/home-*/.local/state/Lumora/stream.log; do
    [ -f "$f" ] && { echo "---- $f"; tail -n 40 "$f"; }
  done
  exit 1
}

link() {  # link NS_A IF_A ADDR_A NS_B IF_B ADDR_B
  ip link add "$2" type veth peer name "$5" || fail "veth $2"
  ip link set "$2" netns "$1" && ip link set "$5" netns "$4" || fail "move veth"
  [ -z "$3" ] || inns "$1" ip addr add "$3" dev "$2"
  inns "$1" ip link set "$2" up
  inns "$4" ip addr add "$6" dev "$5" && inns "$4" ip link set "$5" up
}

for ns in "$pub" "$ra" "$rb" "$ha" "$hb"; do inns "$ns" ip link set lo up; done
# One public segment: the server has a single address, so its UDP replies
# leave from the address the requests went to.
inns "$pub" ip link add "${tag}br" type bridge && inns "$pub" ip link set "${tag}br" up || fail "bridge"
inns "$pub" ip addr add 100.64.0.1/24 dev "${tag}br"
link "$pub" "${tag}pa" "" "$ra" "${tag}ap" 100.64.0.2/24
link "$pub" "${tag}pb" "" "$rb" "${tag}bp" 100.64.0.3/24
for end in "${tag}pa" "${tag}pb"; do inns "$pub" ip link set "$end" master "${tag}br" || fail "bridge port"; done
link "$ra" "${tag}al" 10.1.0.1/24 "$ha" "${tag}ha0" 10.1.0.2/24
link "$rb" "${tag}bl" 10.2.0.1/24 "$hb" "${tag}hb0" 10.2.0.2/24
for ns in "$ra" "$rb"; do inns "$ns" sysctl -qw net.ipv4.ip_forward=1; done
inns "$ha" ip route add default via 10.1.0.1
inns "$hb" ip route add default via 10.2.0.1
for r in "$ra:${tag}ap" "$rb:${tag}bp"; do
  ns=${r%%:*} out=${r#*:}
  inns "$ns" nft -f - <<NFT || skip "nftables NAT is unavailable in namespaces"
table ip nat {
  chain post { type nat hook postrouting priority 100; oifname "$out" masquerade; }
}
# As a home router does: unsolicited UDP to the router itself is dropped (so it
# leaves no connection-tracking entry that would push the next mapping aside).
table ip guard {
  chain in { type filter hook input priority 0; iifname "$out" meta l4proto udp drop; }
}
NFT
done
# The private networks are not routed on the "public" side.
inns "$pub" ping -c1 -W1 10.1.0.2 >/dev/null 2>&1 && fail "the host's private address is reachable from outside"

# The pairing server, with a certificate for its public address.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=lumora-e2e \
  -addext subjectAltName=IP:100.64.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1 ||
  fail "openssl could not make a certificate"
for who in host controller; do
  mkdir -p "$work/home-$who/.config/lumora"
  printf '{"lumra.relay.caFile": "%s"}\n' "$work/cert.pem" >"$work/home-$who/.config/lumora/defaults.json"
done

start_pairing() {
  server="100.64.0.1:$1"
  # exec: the background job's PID is the server's own.
  exec ip netns exec "$pub" "$bin/lumora-pairing" --listen "0.0.0.0:$1" --reflector-port 5922 --db "$work/pairing.sqlite" \
    --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" >"$work/pairing.out" 2>"$work/pairing.err" &
  pairing=$!
  pids+=("$pairing")
  for _ in $(seq 100); do grep -q "listening on" "$work/pairing.out" && return 0; sleep 0.1; done
  fail "lumora-pairing did not start"
}

# A screen for the host to stream (its socket file is reachable from any namespace).
for n in $(seq 90 120); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
done
[ -n "$display" ] || skip "no free X display number"
Xvfb "$display" -screen 0 640x480x24 -nolisten tcp >"$work/xvfb.err" 2>&1 &
pids+=("$!")
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done

as() {  # as WHO NS CMD... &: runs in NS with WHO's home (in a background job, which it becomes)
  local who=$1 ns=$2; shift 2
  exec ip netns exec "$ns" env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME HOME="$work/home-$who" DISPLAY="$display" "$@"
}

start_host() {
  as host "$ha" "$bin/lumora-cli" host --pairing "$server" --display "$display" \
    >"$work/host.out" 2>"$work/host.err" &
  host=$!
  pids+=("$host")
  for _ in $(seq 150); do
    grep -q "P2P: khai " "$work/home-host/.local/state/Lumora/stream.log" 2>/dev/null && grep -q "^Passcode: [0-9]" "$work/host.out" && return 0
    sleep 0.1
  done
  fail "the host did not register and announce its candidates"
}

call_host() {  # call_host SECONDS: the controller calls by ID and stays that long
  local id code
  id=$(grep -m1 "^ID: [0-9]" "$work/host.out" | sed 's/^ID: //; s/ //g')
  code=$(grep -m1 "^Passcode: " "$work/host.out" | sed 's/^Passcode: //; s/ //g')
  as controller "$hb" "$bin/lumora-cli" connect "$id" --code "$code" --pairing "$server" --seconds "$1" \
    >"$work/controller.out" 2>"$work/controller.err" &
  controller=$!
  pids+=("$controller")
}

log_of() { cat "$work/home-$1/.local/state/Lumora/stream.log" 2>/dev/null; }
wait_for() {  # wait_for SECONDS COMMAND...: polls until the command succeeds
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}

echo "== 1. punching through both NATs"
start_pairing 5921
start_host
grep -q "công cộng 100.64.0.2:" "$work/home-host/.local/state/Lumora/stream.log" ||
  fail "the host's public address is not its router's"
call_host 25
wait_for 20 grep -q "^connected: Đã kết nối (qua máy chủ)" "$work/controller.out" || fail "no relayed session first"
wait_for 15 sh -c "grep -q 'P2P: ống thẳng đã mở với 100.64.0.3:' '$work/home-host/.local/state/Lumora/stream.log'" ||
  fail "the host opened no direct pipe toward the controller's router"
wait_for 10 sh -c "grep -q 'chuyển luồng' '$work/home-controller/.local/state/Lumora/stream.log'" ||
  fail "the controller did not bring the pipe up"
wait_for 10 grep -q "^connected: Đã kết nối$" "$work/controller.out" || fail "the session did not move onto the pipe"
# The host's stream server now sees the controller's router, as the pipe does.
wait_for 10 grep -q "^client: 100.64.0.3:" "$work/host.out" || fail "the host's session does not come through the pipe"
# Without the pairing server the session goes on: nothing of it passes there any more.
kill -TERM "$pairing"; wait "$pairing" 2>/dev/null
grep "spliced bytes" "$work/pairing.out"
sleep 4
grep -q "Mất kết nối" "$work/controller.out" && fail "the session broke when the pairing server left"
kill -0 "$controller" 2>/dev/null || fail "the controller ended early"
tail -n1 "$work/controller.out" | grep -q "^connected: Đã kết nối$" || fail "the controller is no longer connected"
kill -TERM "$controller" "$host" 2>/dev/null; wait "$controller" "$host" 2>/dev/null
echo "   direct pipe: ok"

echo "== 2. UDP between the routers dropped"
# Each router drops UDP to and from the other one; the reflector stays reachable.
for r in "$ra:100.64.0.3" "$rb:100.64.0.2"; do
  inns "${r%%:*}" nft -f - <<NFT || fail "could not drop UDP between the routers"
table ip lumora_drop {
  chain block_forward { type filter hook forward priority 0; ip daddr ${r#*:} meta l4proto udp drop; ip saddr ${r#*:} meta l4proto udp drop; }
  chain block_output { type filter hook output priority 0; ip daddr ${r#*:} meta l4proto udp drop; }
}
NFT
done
rm -f "$work/home-"*/.local/state/Lumora/stream.log "$work/controller.out" "$work/host.out"
start_pairing 5931
start_host
call_host 8
wait_for 20 grep -q "^connected: Đã kết nối (qua máy chủ)" "$work/controller.out" || fail "no relayed session"
wait_for 10 sh -c "grep -q 'P2P: không đục được lỗ tới ' '$work/home-host/.local/state/Lumora/stream.log'" ||
  fail "the host did not give up punching"
wait_for 10 sh -c "grep -q 'P2P: không đục được lỗ, dùng máy chủ ghép nối' '$work/home-controller/.local/state/Lumora/stream.log'" ||
  fail "the controller did not give up punching"
wait "$controller"; rc=$?
[ "$rc" -eq 0 ] || fail "the relayed session ended with $rc"
grep -q "^connected: Đã kết nối$" "$work/controller.out" && fail "the session left the relay without a path"
grep -q "Mất kết nối" "$work/controller.out" && fail "the relayed session broke"
echo "   relay only: ok"
exit 0
