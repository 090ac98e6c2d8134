# Sourced by the README's scripts: each stage is one line on the terminal, its output
# goes to a log file under build/logs/, and a failure shows that file's path and end.
log_dir=build/logs
mkdir -p "$log_dir"

# stage TEXT LOG COMMAND...: prints TEXT, runs the command with its output in LOG.
stage() {
  local text=$1 log=$2
  shift 2
  echo "$text"
  if ! "$@" >"$log" 2>&1 </dev/null; then
    echo "error: $text failed; the output is in $log, ending:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}

# elapsed SECONDS: "3 min 05 s".
elapsed() {
  printf '%d min %02d s' $(($1 / 60)) $(($1 % 60))
}
