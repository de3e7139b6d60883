#!/usr/bin/env bash
# Builds the Debian packages, checks them with lintian, installs them on this
# machine with apt-get, checks what they installed, runs the installed pairing
# service's ExecStart line as its user against a host and a controller of the
# build tree, and purges them again, comparing the file lists before and after.
#
# It installs system-wide, so scripts/test runs it only in CI (CI=true) or when
# asked (LUMORA_PACKAGE_CHECK=1). Needs root. Usage: install_check.sh
set -uo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
[ "$(id -u)" -eq 0 ] || { echo "install_check: needs root (it installs the packages)" >&2; exit 1; }

work=$(mktemp -d /tmp/lumora-pkg-XXXXXX)
ns=lpkg$(( $$ % 100000 ))
pids=()
installed=0

cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  if ip netns list 2>/dev/null | grep -qw "$ns"; then
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  fi
  # Never leave the packages behind, also after a failure.
  [ "$installed" -eq 1 ] && DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq lumora lumora-pairing >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "install_check: FAILED: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do
    [ -s "$f" ] && { echo "---- $f" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}
step() { echo "== $*"; }
wait_for() {  # wait_for SECONDS COMMAND...: polls until the command succeeds
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}
inns=()  # the prefix that runs a command in the check's own network
# Everything a package may leave: not the package manager's own records and caches.
snapshot() {
  find /usr /etc /opt /var/lib -xdev \
    \( -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/lib/ucf -o -path /var/lib/systemd \
       -o -path /var/lib/man-db \) -prune -o -print 2>/dev/null | sort
}

step "packages (role preset: client)"
scripts/package client || fail "scripts/package"
debs=(dist/lumora_*.deb dist/lumora-pairing_*.deb)
[ -f "${debs[0]}" ] && [ -f "${debs[1]}" ] || fail "dist/ lacks a package: $(ls dist)"
for deb in "${debs[@]}"; do
  deps=$(dpkg-deb -f "$deb" Depends)
  echo "$(basename "$deb") depends on: $deps"
  # dpkg-shlibdeps found the libraries: libc is always among them.
  grep -q "libc6" <<<"$deps" || fail "$deb: no library dependencies were computed"
done
dpkg-deb -f dist/lumora_*.deb Depends | grep -q "libqt6widgets6" || fail "lumora does not depend on Qt's widgets"

step "lintian"
lintian --fail-on error --tag-display-limit 0 "${debs[@]}" >"$work/lintian.out" 2>&1
status=$?
cat "$work/lintian.out"
echo "lintian: $(grep -c '^E:' "$work/lintian.out") errors, $(grep -c '^W:' "$work/lintian.out") warnings," \
  "$(grep -c '^I:' "$work/lintian.out") notes"
[ "$status" -eq 0 ] || fail "lintian reports errors"

step "install"
if dpkg-query -W lumora lumora-pairing >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq lumora lumora-pairing >/dev/null 2>&1
fi
snapshot >"$work/before.list"
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "./${debs[0]}" "./${debs[1]}" \
  >"$work/apt.out" 2>&1 || fail "apt-get install"
grep -E '^[0-9]+ upgraded, [0-9]+ newly installed' "$work/apt.out"
dpkg-query -L lumora lumora-pairing | sort -u >"$work/owned.list"
for p in lumora lumora-pairing; do
  echo "$p: $(dpkg-query -L "$p" | while read -r f; do [ -d "$f" ] || echo "$f"; done | wc -l) files"
done

step "/usr/bin/lumora-cli id"
HOME=$work/home XDG_CONFIG_HOME= XDG_DATA_HOME= XDG_STATE_HOME= /usr/bin/lumora-cli id >"$work/id.out" 2>"$work/id.err" ||
  fail "lumora-cli id"
cat "$work/id.out"
grep -q '^Passcode: [0-9]' "$work/id.out" && grep -q '^Key: ' "$work/id.out" || fail "lumora-cli id printed no identity"
[ -n "$(ls -A "$work/home/.local/share/tavro" 2>/dev/null)" ] || fail "lumora-cli id kept no identity"

step "manual pages"
for page in lumora lumora-cli lumora-pairing; do
  where=$(man -w "$page") || fail "man -w $page"
  echo "$page: $where"
  [ "$where" = "/usr/share/man/man1/$page.1.gz" ] || fail "man finds $page at $where"
done
MANWIDTH=100 MANPAGER=cat man lumora-cli 2>/dev/null >"$work/man.out" || fail "man lumora-cli"
# The page is the program's own help, subcommands included.
for want in "lumora-cli" "connect" "--no-direct-lan" "screen-sharing" "lumora-host.service"; do
  grep -qF -- "$want" "$work/man.out" || fail "man lumora-cli lacks '$want'"
done
MANWIDTH=100 MANPAGER=cat man lumora-pairing 2>/dev/null | grep -qF -- "--config" || fail "man lumora-pairing lacks --config"

step "desktop entry, icons, units"
desktop-file-validate /usr/share/applications/lumora.desktop || fail "desktop-file-validate"
for size in 16 22 24 32 48 64 128 256 512; do
  png=/usr/share/icons/hicolor/${size}x${size}/apps/lumora.png
  # A PNG's width and height: big-endian words at bytes 16 and 20.
  read -r w h < <(od -An -tu1 -j16 -N8 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
  [ "$w $h" = "$size $size" ] || fail "$png is ${w}x${h}, not ${size}x${size}"
done
systemd-analyze verify /usr/lib/systemd/system/lumora-pairing.service || fail "systemd-analyze verify lumora-pairing.service"
# The user manager's view needs a runtime folder; a private one will do.
mkdir -p -m 0700 "$work/run"
XDG_RUNTIME_DIR=$work/run systemd-analyze --user verify /usr/lib/systemd/user/lumora-host.service ||
  fail "systemd-analyze --user verify lumora-host.service"
grep -q '^ExecStart=/usr/bin/lumora-cli host' /usr/lib/systemd/user/lumora-host.service || fail "lumora-host.service ExecStart"
[ -f /usr/share/lumora/app.json ] && grep -q '"TavroMode": "client"' /usr/share/lumora/app.json ||
  fail "no role preset in /usr/share/lumora/app.json"

step "wake helper and its approval"
helper=/usr/libexec/lumora/lumora-wake-helper
[ "$(stat -c '%U:%G %a' "$helper")" = "root:root 755" ] || fail "$helper: $(stat -c '%U:%G %a' "$helper")"
# The installed lumora-cli finds the installed helper and installs the sudoers rule for it.
/usr/bin/lumora-cli power authorize >"$work/authorize.out" 2>&1 || fail "lumora-cli power authorize"
grep -qF "NOPASSWD: $helper" /etc/sudoers.d/lumra-wake-helper || fail "the sudoers rule does not name $helper"

step "lumora-pairing from its unit's ExecStart, as its user"
unit=/usr/lib/systemd/system/lumora-pairing.service
execstart=$(sed -n 's/^ExecStart=//p' "$unit")
user=$(sed -n 's/^User=//p' "$unit")
state=/var/lib/$(sed -n 's/^StateDirectory=//p' "$unit")
[ -n "$execstart" ] && [ -n "$user" ] || fail "the unit lacks ExecStart or User"
getent passwd "$user" >/dev/null || fail "postinst made no user $user"
# What systemd does for StateDirectory= and StateDirectoryMode=.
install -d -o "$user" -g "$user" -m 0700 "$state"
# The default configuration's ports, in a network of its own where one can be
# made; else on this machine's loopback (a fresh CI machine has them free).
if ip netns add "$ns" 2>/dev/null && ip netns exec "$ns" ip link set lo up; then
  inns=(ip netns exec "$ns")
else
  echo "no network namespace here: the service runs on this machine's loopback"
fi
read -r -a argv <<<"$execstart"
(cd "$state" && exec "${inns[@]}" setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs \
  --reset-env -- "${argv[@]}") >"$work/pairing.out" 2>"$work/pairing.err" &
pids+=($!)
wait_for 20 grep -q "listening on ws://" "$work/pairing.out" || fail "the pairing service did not start"
server=$(sed -n 's|.*listening on ws://\([^/]*\)/ws.*|\1|p' "$work/pairing.out")
echo "pairing: $server"

exec 3< <(exec "${inns[@]}" Xvfb -displayfd 1 -screen 0 640x480x24 -nolisten tcp 2>"$work/xvfb.err")
pids+=($!)
read -r -t 20 number <&3 || fail "Xvfb did not start"
display=:$number
as() {  # as WHO CMD...: in the namespace with WHO's own home
  local who=$1; shift
  exec "${inns[@]}" env HOME="$work/home-$who" XDG_CONFIG_HOME= XDG_DATA_HOME= XDG_STATE_HOME= \
    DISPLAY="$display" "$@"
}
as host "$build/bin/lumora-cli" host --pairing "$server" --display "$display" --port 0 \
  >"$work/host.out" 2>"$work/host.err" &
pids+=($!)
registered() { grep -q '^ID: [0-9]' "$work/host.out" && grep -q '^Passcode: [0-9]' "$work/host.out"; }
wait_for 30 registered || fail "the host did not register with the installed server"
id=$(grep -m1 '^ID: [0-9]' "$work/host.out" | tr -dc 0-9)
code=$(grep -m1 '^Passcode:' "$work/host.out" | tr -dc 0-9)
echo "host: ID $id"
as controller "$build/bin/lumora-cli" connect "$id" --code "$code" --pairing "$server" --seconds 10 --stats \
  >"$work/controller.out" 2>"$work/controller.err" &
controller=$!
pids+=("$controller")
wait_for 30 grep -q '^connected: ' "$work/controller.out" || fail "the controller did not reach the host"
wait_for 30 grep -q '^stats: [0-9]' "$work/controller.out" || fail "no video reached the controller"
grep -m1 '^connected: ' "$work/controller.out"
grep -m1 '^stats: ' "$work/controller.out"
[ "$(stat -c %U "$state/bindings.sqlite" 2>/dev/null)" = "$user" ] || fail "the bindings are not in $state, owned by $user"

step "lumora-host.service's ExecStart line, with the pairing server from the user's settings"
# What a desktop session gives the user manager: DISPLAY; the unit adds nothing else.
mkdir -p "$work/home-unit/.config/lumora"
printf '{"lumra.relay.host": "%s"}\n' "$server" >"$work/home-unit/.config/lumora/defaults.json"
read -r -a hostargv <<<"$(sed -n 's/^ExecStart=//p' /usr/lib/systemd/user/lumora-host.service)"
# Any free TCP port: the line is the unit's, only the listener's port is left to the system.
as unit "${hostargv[@]}" --port 0 >"$work/unit-host.out" 2>"$work/unit-host.err" &
pids+=($!)
wait_for 30 grep -q '^ID: [0-9]' "$work/unit-host.out" || fail "the user unit's host did not register"
grep -m1 '^ID: [0-9]' "$work/unit-host.out"

step "the installed lumora takes its role preset"
mkdir -p "$work/home-gui"
as gui /usr/bin/lumora >"$work/gui.out" 2>"$work/gui.err" &
gui=$!
pids+=("$gui")
wait_for 30 grep -qs '"tavro.mode": *"client"' "$work/home-gui/.config/lumora/defaults.json" ||
  fail "the installed lumora did not take the preset role"
kill -TERM "$gui" 2>/dev/null
echo "lumora: role client from /usr/share/lumora/app.json"
for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
pids=()

step "purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq lumora lumora-pairing >"$work/purge.out" 2>&1 || fail "apt-get purge"
installed=0
left=0
while read -r f; do
  # Folders the packages shared with others stay.
  if [ -e "$f" ] && ! [ -d "$f" ]; then echo "left behind: $f"; left=1; fi
done <"$work/owned.list"
for f in /etc/sudoers.d/lumra-wake-helper "$state"; do
  [ -e "$f" ] && { echo "left behind: $f"; left=1; }
done
getent passwd "$user" >/dev/null && { echo "left behind: the user $user"; left=1; }
snapshot >"$work/after.list"
# Anything new must belong to a package apt-get pulled in as a dependency.
comm -13 "$work/before.list" "$work/after.list" >"$work/new.list"
while read -r f; do
  [ -d "$f" ] && [ -n "$(ls -A "$f" 2>/dev/null)" ] && continue
  dpkg-query -S "$f" >/dev/null 2>&1 || { echo "left behind: $f"; left=1; }
done <"$work/new.list"
comm -23 "$work/before.list" "$work/after.list" >"$work/gone.list"
[ -s "$work/gone.list" ] && { echo "removed although not ours:"; cat "$work/gone.list"; left=1; }
[ "$left" -eq 0 ] || fail "purging left files behind or took others"
echo "purge: $(grep -c . "$work/owned.list") paths of the packages gone, $(grep -c . "$work/before.list") paths as before"
echo "install_check: ok"
