# Sourced by the README's scripts: each stage is one line on the terminal, its output
# goes to a log file under build/logs/, and a failure shows that file's path and end.
log_dir=build/logs
mkdir -p "$log_dir"

# Sets CPU_NOW to the CPU seconds (user + system) of this shell's finished children so
# far. `times` must run in this shell: in a pipe or $(...) it counts a subshell's.
cpu_now() {
  times >"$log_dir/.times"
  CPU_NOW=$(awk 'END { for (i = 1; i <= 2; i++) { split($i, a, "m"); sub("s", "", a[2]); t += a[1] * 60 + a[2] }
                       printf "%.1f", t }' "$log_dir/.times")
}

# stage TEXT LOG COMMAND...: prints TEXT, runs the command with its output in LOG, and
# ends LOG with the stage's CPU time.
stage() {
  local text=$1 log=$2 before
  shift 2
  echo "$text"
  cpu_now
  before=$CPU_NOW
  if ! "$@" >"$log" 2>&1 </dev/null; then
    echo "error: $text failed; the output is in $log, ending:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
  cpu_now
  echo "stage CPU time: $(awk -v a="$before" -v b="$CPU_NOW" 'BEGIN { printf "%.1f", b - a }') s" >>"$log"
}

# elapsed SECONDS: "3 min 05 s".
elapsed() {
  printf '%d min %02d s' $(($1 / 60)) $(($1 % 60))
}
