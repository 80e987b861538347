# Test stage (sourced by scripts/test, which reads its status): starts the Firebird server of this
# test run (tw_firebird_server: a private server on 127.0.0.1, on a port outside the ephemeral
# range, with its own configuration and security database and a SYSDBA password of its own);
# exports TARNWELL_FB_HOST, TARNWELL_FB_PORT, TARNWELL_FB_USER, TARNWELL_FB_PASSWORD and
# TARNWELL_FB_DATA for the tests labelled "firebird"; stops it when the run ends.

# Ends the server program: in order when it obeys within 10 s, abruptly otherwise.
fb_stop() {
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

firebird_stage() {
  local program="$build/tests/support/tw_firebird_server" dir pid probe out
  [[ -x "$program" ]] || { echo "firebird stage: $program is not built" >&2; return 1; }
  dir=$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-fb-stage.XXXXXX") || return 1
  on_exit "rm -rf '$dir'"
  "$program" "$dir/variables" >"$dir/output" 2>&1 &
  pid=$!
  on_exit "fb_stop $pid"
  # The program writes the variables once its server listens, and ends with the reason when the
  # server cannot start (it has deadlines of its own; this one only bounds a hang).
  local deadline=$((SECONDS + 600))
  while [[ ! -e "$dir/variables" ]]; do
    if ! kill -0 "$pid" 2>/dev/null || ((SECONDS > deadline)); then
      echo "firebird stage: the server does not start:" >&2
      sed 's/^/  /' "$dir/output" >&2
      return 1
    fi
    sleep 0.1
  done
  # shellcheck source=/dev/null
  source "$dir/variables" || return 1

  # A real login and a database created in the data folder prove that the server works.
  probe="$dir/probe.sql"
  printf "create database '%s/%s:%s/probe.fdb' user '%s' password '%s';\ndrop database;\n" \
    "$TARNWELL_FB_HOST" "$TARNWELL_FB_PORT" "$TARNWELL_FB_DATA" "$TARNWELL_FB_USER" \
    "$TARNWELL_FB_PASSWORD" >"$probe"
  if ! out=$(FIREBIRD_LOCK="$dir" isql-fb -q -i "$probe" 2>&1); then
    echo "firebird stage: the server refuses a test login: $out" >&2
    return 1
  fi
  echo "firebird stage: $(cat "$dir/output") (pid $pid)"
}

firebird_stage
