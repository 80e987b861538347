# Test stage (sourced by scripts/test): starts a Firebird server of this test run on 127.0.0.1,
# on a free port, with its own configuration and security database and a SYSDBA password set
# here; exports TARNWELL_FB_HOST, TARNWELL_FB_PORT, TARNWELL_FB_USER, TARNWELL_FB_PASSWORD and
# TARNWELL_FB_DATA for the tests labelled "firebird"; stops it when the run ends.

fb_fail() {
  echo "firebird stage: $*" >&2
  [[ -n "${fb_dir:-}" && -r "$fb_dir/server.log" ]] && sed 's/^/  server: /' "$fb_dir/server.log" >&2
  exit 1
}

fb_program=/usr/sbin/firebird
[[ -x "$fb_program" ]] || fb_fail "$fb_program not found (package firebird3.0-server)"

fb_dir=$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-fb.XXXXXX") || fb_fail "cannot create a temporary folder"
on_exit "rm -rf '$fb_dir'"
fb_password="tw$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"

# A port nobody listens on; the server may still lose a race for it, so a failed start retries.
fb_pick_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# Ends the server: in order when it obeys within 5 s, abruptly otherwise.
fb_stop() {
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

fb_accepting() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

fb_pid=""
for fb_attempt in 1 2 3; do
  fb_port=$(fb_pick_port) || fb_fail "no free port found"
  "$root/tests/support/firebird-server.sh" prepare "$fb_dir" "$fb_port" "$fb_password" ||
    fb_fail "cannot prepare the server's configuration"
  FIREBIRD="$fb_dir" FIREBIRD_LOCK="$fb_dir/lock" FIREBIRD_TMP="$fb_dir/tmp" \
    "$fb_program" -p "$fb_port" >"$fb_dir/server.log" 2>&1 &
  fb_pid=$!
  on_exit "fb_stop $fb_pid"
  fb_deadline=$((SECONDS + 60))
  while kill -0 "$fb_pid" 2>/dev/null && ! fb_accepting "$fb_port"; do
    ((SECONDS < fb_deadline)) || fb_fail "the server on port $fb_port does not accept connections after 60 s"
    sleep 0.1
  done
  kill -0 "$fb_pid" 2>/dev/null && break
  echo "firebird stage: the server ended at its start (attempt $fb_attempt)" >&2
  fb_pid=""
done
[[ -n "$fb_pid" ]] || fb_fail "the server does not start"

# A real login and a database created in the data folder prove that the server works.
fb_probe=$(mktemp)
printf "create database '127.0.0.1/%s:%s/probe.fdb' user 'SYSDBA' password '%s';\ndrop database;\n" \
  "$fb_port" "$fb_dir/data" "$fb_password" >"$fb_probe"
if ! fb_probe_out=$(FIREBIRD_LOCK="$fb_dir/lock" isql-fb -q -i "$fb_probe" 2>&1); then
  rm -f "$fb_probe"
  fb_fail "the server refuses a test login: $fb_probe_out"
fi
rm -f "$fb_probe"

export TARNWELL_FB_HOST=127.0.0.1
export TARNWELL_FB_PORT="$fb_port"
export TARNWELL_FB_USER=SYSDBA
export TARNWELL_FB_PASSWORD="$fb_password"
export TARNWELL_FB_DATA="$fb_dir/data"
echo "firebird stage: server on 127.0.0.1:$fb_port (pid $fb_pid)"
