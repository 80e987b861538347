# Fuzzing stage (sourced by scripts/test): a clang build of the fuzz targets alone, in its own
# build folder, then each target runs for a bounded time on its seeds and the corpus it kept
# from earlier runs. Any crash, sanitizer report or unexpected exception fails the test run;
# the input that caused it is kept under build/fuzz/artifacts.
fuzz_stage() {
  local fuzz_build="$root/build/fuzz"
  local seconds="${TARNWELL_FUZZ_SECONDS:-20}"
  echo "fuzz: building the fuzz targets in $fuzz_build"
  mkdir -p "$fuzz_build"
  # Warnings are not errors here: this build is about crashes, and clang warns differently.
  CC=clang CXX=clang++ cmake -S "$root" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARNWELL_FUZZ=ON -DTARNWELL_TESTS=ON -DTARNWELL_BENCH=OFF -DTARNWELL_WERROR=OFF \
    -DTARNWELL_SANITIZE=address,undefined \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
    >"$fuzz_build/configure.log" 2>&1 || {
    cat "$fuzz_build/configure.log"
    return 1
  }
  cmake --build "$fuzz_build" -j "$jobs" --target fuzz

  local seeds="$fuzz_build/seeds"
  "$fuzz_build/tests/fuzz/write_fuzz_seeds" "$seeds"
  mkdir -p "$fuzz_build/artifacts"

  local target name corpus log ran=0
  for target in "$fuzz_build"/tests/fuzz/fuzz_*; do
    [[ -f "$target" && -x "$target" ]] || continue
    name=$(basename "$target")
    corpus="$fuzz_build/corpus/$name"
    log="$fuzz_build/$name.log"
    mkdir -p "$corpus" "$seeds/$name"
    echo "fuzz: $name for ${seconds}s"
    if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$fuzz_build/artifacts/$name-" \
      "$corpus" "$seeds/$name" >"$log" 2>&1; then
      tail -n 60 "$log"
      echo "fuzz: $name found a crash; the input is in $fuzz_build/artifacts" >&2
      echo "$name found a crash after $ran targets ran clean" >"$TARNWELL_STAGE_NOTE"
      return 1
    fi
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$log" | sed "s/^/fuzz: $name /" || true
    ran=$((ran + 1))
  done
  echo "$ran targets, ${seconds} s each, no crash" >"$TARNWELL_STAGE_NOTE"
}
fuzz_stage
