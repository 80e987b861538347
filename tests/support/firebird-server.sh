#!/usr/bin/env bash
# Prepares the folder of a private Firebird server for tests: its own configuration (loopback
# only, the port given), its own security database with a SYSDBA password set here, a lock
# folder and a folder for databases. The system's configuration and its generated SYSDBA password
# are not used.
#   firebird-server.sh prepare DIR PORT PASSWORD
# (PrivateFirebirdServer prepares with port 0 and writes the port it chooses before a start.)
# The server then runs as:
#   FIREBIRD=DIR FIREBIRD_LOCK=DIR/lock FIREBIRD_TMP=DIR/tmp /usr/sbin/firebird
# (no -p: a port on the command line makes it listen on all addresses, not 127.0.0.1 alone)
set -euo pipefail

[[ "${1:-}" == prepare && $# -eq 4 ]] || {
  echo "usage: firebird-server.sh prepare DIR PORT PASSWORD" >&2
  exit 2
}
dir=$2
port=$3
password=$4
isql=$(command -v isql-fb || command -v isql || true)
[[ -n "$isql" ]] || { echo "firebird-server.sh: isql-fb not found (package firebird3.0-utils)" >&2; exit 1; }
plugins_conf=/etc/firebird/3.0/plugins.conf
[[ -r "$plugins_conf" ]] || { echo "firebird-server.sh: $plugins_conf missing (package firebird3.0-server)" >&2; exit 1; }

mkdir -p "$dir/lock" "$dir/tmp" "$dir/data"
cat > "$dir/firebird.conf" <<CONF
ServerMode = Super
SecurityDatabase = $dir/security3.fdb
RemoteBindAddress = 127.0.0.1
RemoteServicePort = $port
AuthServer = Srp
UserManager = Srp
WireCrypt = Enabled
CONF
cat > "$dir/databases.conf" <<CONF
security.db = $dir/security3.fdb
{
  RemoteAccess = false
}
CONF
cp "$plugins_conf" "$dir/plugins.conf"
# With FIREBIRD pointing here, the character sets and the message file are looked up here too
# (copies: the character set module is not found through a link).
fb_lib=$(find /usr/lib -maxdepth 3 -type d -path '*/firebird/3.0' -print -quit)
[[ -n "$fb_lib" ]] || { echo "firebird-server.sh: the Firebird 3.0 library folder is missing" >&2; exit 1; }
for item in intl firebird.msg; do
  [[ -e "$fb_lib/$item" ]] || { echo "firebird-server.sh: $fb_lib/$item missing" >&2; exit 1; }
  rm -rf "${dir:?}/$item"
  cp -R "$fb_lib/$item" "$dir/$item"
done

rm -f "$dir/security3.fdb"
script=$(mktemp)
trap 'rm -f "$script"' EXIT
# isql reads the statements; the password never appears on a command line.
cat > "$script" <<SQL
create database '$dir/security3.fdb';
create or alter user SYSDBA password '$password';
commit;
SQL
FIREBIRD="$dir" FIREBIRD_LOCK="$dir/lock" FIREBIRD_TMP="$dir/tmp" ISC_USER=SYSDBA \
  "$isql" -q -bail -i "$script" >"$dir/prepare.log" 2>&1 || {
  echo "firebird-server.sh: cannot create the security database:" >&2
  cat "$dir/prepare.log" >&2
  exit 1
}
