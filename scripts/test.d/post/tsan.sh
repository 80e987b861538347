# ThreadSanitizer stage: a separate build of the test programs whose tests carry the label
# tsan, run under ThreadSanitizer. Only those programs and their libraries are built.
tsan_build="$root/build/tsan"
cmake -S "$root" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTARNWELL_SANITIZE=thread -DTARNWELL_WERROR=ON -DTARNWELL_BENCH=OFF
cmake --build "$tsan_build" -j "$jobs" --target tsan_tests
# ThreadSanitizer needs the usual address space layout; newer kernels randomise it more than
# this ThreadSanitizer accepts, so the run goes without randomisation where setarch allows it.
tsan_run=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  tsan_run=(setarch "$(uname -m)" -R)
fi
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}" \
  run_ctest "${tsan_run[@]}" ctest --test-dir "$tsan_build" -L tsan --output-on-failure -j "$jobs" --timeout 600
