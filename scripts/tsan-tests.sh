#!/usr/bin/env bash
# The window tests under ThreadSanitizer: the GUI thread and the run's worker must share
# nothing but posted steps and the running flag. Then the archiver's compression pool and
# the ZIP writer that feeds it. Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target vellako_gui_tests vellako_engine_tests -j "$(nproc)"
# Qt is not instrumented; tests/tsan.supp names the few places inside Qt that report.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}"
ctest --preset tsan -L gui "$@"
ctest --preset tsan -R '^(ParallelDeflate|ZipWriterTest)\.' -E 'Slow|EveryLayout|65535|4GiB' "$@"
