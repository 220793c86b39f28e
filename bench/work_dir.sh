# Sourced by the benchmarks that start velta-home: a fresh folder in $work,
# and at exit every background job killed and the folder removed. A server
# that ended early (its pid in $server_pid) has the end of its log
# ($work/server.log) shown first.
work=$(mktemp -d)
finish() {
  if [[ -n ${server_pid:-} ]] && ! kill -0 "$server_pid" 2>/dev/null; then
    echo "velta-home ended early; its log:" >&2
    tail -20 "$work/server.log" >&2
  fi
  kill $(jobs -p) 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
