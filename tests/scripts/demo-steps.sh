#!/usr/bin/env bash
# The demo's settings-file step (scripts/ini-set.sh, given as the argument): a file it creates is
# readable by its owner only, whatever the umask; an existing file keeps its mode and its other
# lines; a key is set in its section.
set -euo pipefail
# shellcheck source=/dev/null
source "$1"

folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
failures=0
check() {
  if [[ "$2" != "$3" ]]; then
    printf 'FAIL %s: got [%s], expected [%s]\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

umask 022
for name in Tarnwell.ini LunaroVipcustomerInfo.ini; do
  ini_set "$folder/$name" HOST IP 127.0.0.1
  ini_set "$folder/$name" host port 3005
  check "$name mode" "$(stat -c %a "$folder/$name")" 600
  check "$name content" "$(cat "$folder/$name")" $'[HOST]\nIP=127.0.0.1\nport=3005'
done

printf '; kept\n[Connection]\nDBName=old\n' >"$folder/existing.ini"
chmod 640 "$folder/existing.ini"
ini_set "$folder/existing.ini" Connection DBName /data/demo.fdb
check "existing mode" "$(stat -c %a "$folder/existing.ini")" 640
check "existing content" "$(cat "$folder/existing.ini")" $'; kept\n[Connection]\nDBName=/data/demo.fdb'

if ((failures > 0)); then
  exit 1
fi
echo "demo settings files: all checks passed"
