# Shared by the bench scripts: a scratch folder removed at exit, with every
# process whose PID is added to `pids` stopped first.
# Usage: source bench/lib.sh; bench_workdir NAME   (sets $work)
pids=()
bench_workdir() {
  work=$(mktemp -d "/tmp/lumora-$1.XXXXXX")
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
