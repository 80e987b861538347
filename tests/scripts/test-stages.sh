#!/usr/bin/env bash
# The test command's stages (scripts/test, given as the argument), run in a project of stand-ins:
# every stage runs even when one before it failed, the stages that need the build are skipped
# when it failed, a line a stage and the totals sum up the run, and the exit code tells whether
# any stage failed. cmake, ctest and the stage files are stand-ins; ctest fails one test.
set -euo pipefail
script=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
expect() {
  if ! grep -qE -- "$2" <<<"$3"; then
    printf 'FAIL %s: no line matching [%s] in:\n%s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

mkdir -p "$work/project/scripts/test.d/pre" "$work/project/scripts/test.d/post" "$work/bin"
cp "$script" "$work/project/scripts/test"
printf '#!/usr/bin/env bash\nexit 0\n' >"$work/project/scripts/setup"
cat >"$work/bin/cmake" <<'STANDIN'
#!/usr/bin/env bash
[[ "$*" != *--build* || -z "${FAIL_BUILD:-}" ]]
STANDIN
cat >"$work/bin/ctest" <<'STANDIN'
#!/usr/bin/env bash
# Five tests: one fails, one is skipped.
while (($#)); do
  [[ "$1" == --output-junit ]] && printf '<?xml version="1.0"?>\n<testsuite name="x"\n\ttests="5"\n\tfailures="1"\n\tdisabled="0"\n\tskipped="1"\n\t>\n</testsuite>\n' >"$2"
  shift
done
exit 8
STANDIN
# A service stage that fails, and a check after the tests that must still run.
printf 'echo "pre ran" >>"$MARKS"\nreturn 1\n' >"$work/project/scripts/test.d/pre/service.sh"
printf 'echo "post ran" >>"$MARKS"\necho "2 targets" >"$TARNWELL_STAGE_NOTE"\n' \
  >"$work/project/scripts/test.d/post/check.sh"
chmod +x "$work/bin/"* "$work/project/scripts/test" "$work/project/scripts/setup"

run() {
  : >"$work/marks"
  set +e
  output=$(MARKS="$work/marks" PATH="$work/bin:$PATH" "$@" bash "$work/project/scripts/test" 2>&1)
  status=$?
  set -e
}

run env
expect "exit code" "^1$" "$status"
expect "setup" "^setup +passed" "$output"
expect "build" "^build +passed" "$output"
expect "failed service stage" "^service +failed" "$output"
expect "ctest counts" "^ctest +failed +5 tests: 3 passed, 1 failed, 1 skipped" "$output"
expect "stage after a failed one" "^check +passed +2 targets" "$output"
expect "totals" "^tests: 3 passed, 1 failed, 1 skipped$" "$output"
expect "stages that ran" "pre ran" "$(cat "$work/marks")"
expect "stages that ran" "post ran" "$(cat "$work/marks")"

run env FAIL_BUILD=1
expect "exit code, build failed" "^1$" "$status"
expect "build failed" "^build +failed" "$output"
expect "service skipped" "^service +skipped +the build failed" "$output"
expect "ctest skipped" "^ctest +skipped +the build failed" "$output"
expect "own build stage after a failed build" "^check +passed" "$output"

((failures == 0)) && echo "test stages: all checks passed"
