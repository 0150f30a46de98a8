#!/usr/bin/env bash
# Every test, in these stages:
#   1. the format of every C and C++ source (clang-format, pinned);
#   2. the type stubs checked by mypy;
#   3. the C++ suites and the C programs (build/, warnings as errors);
#   4. the Python suites against the project's library and
#   5. against its test double, both on the extension of build/ (its
#      install in build/site);
#   6. the C++ suites under AddressSanitizer and UndefinedBehaviorSanitizer;
#   7. the double's Python suite under the same sanitizers;
#   8. the concurrency suites (library and receiver) under ThreadSanitizer;
#   9. a bounded run of each parser's fuzzer from its kept corpus;
#  10. the wheels of the oldest and newest CPython (those of the two this
#      machine has; with neither, its own), each self-contained, carrying
#      its licence and notices, and installed without a compiler;
#  11. 64-bit ARM: the C++ suites cross-built and run under qemu-user, and the
#      cp311 aarch64 wheel installed and run in an arm64 Debian.
# Runs every stage, then fails if any stage failed.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1

export PATH="$PWD/.venv/bin:$PATH"
export KESTREL_BUILD_DIR="$PWD/build"
jobs=$(nproc)
failed=()

# Each stage's output is kept, to say afterwards what it skipped: ctest's
# "(Skipped)" tests (GTEST_SKIP) with the reason each printed, and pytest's
# "SKIPPED [N]" lines (-ra), N tests each.
stage_log=$(mktemp)
trap 'rm -f "$stage_log"' EXIT

stage() {
  local name=$1 verdict=ok
  shift
  echo "=== $name"
  "$@" 2>&1 | tee "$stage_log" || { verdict=FAILED; failed+=("$name"); }
  local skips
  skips=$(skipped_in "$stage_log")
  [[ -z $skips ]] || printf '%s\n' "$skips"
  echo "=== $name: $verdict ($(awk -F'[][]' '{ n += $2 } END { print n + 0 }' <<<"$skips") skipped)"
}

# "skipped [N] WHAT: REASON" for each skip a stage's log shows.
skipped_in() {
  local log=$1 dir
  # ctest says the folder it ran in ("Test project DIR") and lists the skipped tests; its log holds why.
  while read -r dir; do
    [[ -f $dir/Testing/Temporary/LastTest.log ]] || continue
    awk 'FNR == NR { if (/^[0-9]+\/[0-9]+ Test: /) name = $3
                     else if (/: Skipped$/) { getline why; reason[name] = why }
                     next }
         /^[[:space:]]*[0-9]+ - .* \(Skipped\)$/ { print "skipped [1] " $3 ": " reason[$3] }' \
      "$dir/Testing/Temporary/LastTest.log" "$log"
  done < <(sed -n 's/^Test project //p' "$log")
  sed -n 's/^SKIPPED \(\[[0-9]*\]\) /skipped \1 /p' "$log"
}

configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_TESTS=ON -DKESTREL_WERROR=ON "$@" >/dev/null &&
    cmake --build "$dir" -j "$jobs"
}

cpp_tests() {
  configure_and_build build "${python_cmake_args[@]}" && ctest --test-dir build --output-on-failure --timeout 300 -j "$jobs"
}

# The Python suites test the extension the C++ stage built with warnings as
# errors, not the one `pip install .` put in .venv: installed in the wheel's
# layout into build/site, which comes first on the path. The installed
# commands' tests still run the console scripts of .venv/bin.
werror_site="$KESTREL_BUILD_DIR/site"
install_werror_build() {
  cmake --install "$KESTREL_BUILD_DIR" --prefix "$werror_site" >/dev/null
}

python_tests_real() {
  install_werror_build && PYTHONPATH="$werror_site" python -m pytest tests/python --ignore=tests/python/double -q -ra
}

python_tests_double() {
  install_werror_build &&
    PYTHONPATH="$werror_site" LD_LIBRARY_PATH="$KESTREL_BUILD_DIR/tests/double" KESTREL_REQUIRE_DOUBLE=1 \
      python -m pytest tests/python/double -q -ra
}

python_cmake_args=(-DKESTREL_PYTHON=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python"
  -Dpybind11_DIR="$(python -m pybind11 --cmakedir)")

cpp_tests_asan_ubsan() {
  configure_and_build build-asan -DKESTREL_SANITIZE=address,undefined "${python_cmake_args[@]}" &&
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build-asan --output-on-failure --timeout 600 -j "$jobs"
}

# The extension built with the sanitizers, loaded into the uninstrumented
# interpreter by preloading the sanitizer runtime, against the test double.
python_tests_double_asan_ubsan() {
  PYTHONPATH="$PWD/build-asan/module" LD_LIBRARY_PATH="$PWD/build-asan/tests/double" \
    KESTREL_BUILD_DIR="$PWD/build-asan" KESTREL_REQUIRE_DOUBLE=1 PYTHONMALLOC=malloc \
    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
    ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
    python -m pytest -p no:cacheprovider tests/python/double -q -ra
}

# The library's threaded suites and the receiver's Python suites under
# ThreadSanitizer (the pixel kernels have no threads and are left out).
concurrency_tests_tsan() {
  configure_and_build build-tsan -DKESTREL_SANITIZE=thread "${python_cmake_args[@]}" || return 1
  local status=0
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan --output-on-failure --timeout 900 -j "$jobs" -E 'PixelKernels|KernelDispatch' ||
    status=1
  PYTHONPATH="$PWD/build-tsan/module" LD_LIBRARY_PATH="$PWD/build-tsan/tests/double" \
    KESTREL_BUILD_DIR="$PWD/build-tsan" KESTREL_REQUIRE_DOUBLE=1 \
    LD_PRELOAD="$(gcc -print-file-name=libtsan.so)" \
    TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1 allocator_may_return_null=1" \
    python -m pytest -p no:cacheprovider tests/python/double -q -ra || status=1
  return $status
}

# Each parser's fuzzer for a bounded time, from its kept corpus.
fuzz_parsers() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKESTREL_FUZZ=ON -DKESTREL_WERROR=ON >/dev/null &&
    cmake --build build-fuzz -j "$jobs" || return 1
  local fuzzer status=0
  for fuzzer in build-fuzz/tests/fuzz/kestrel-fuzz-*; do
    [[ -x "$fuzzer" ]] || continue
    local kind=${fuzzer##*/kestrel-fuzz-}
    # New inputs go to the first folder, a scratch one; the kept corpus only seeds.
    mkdir -p build-fuzz/artifacts "build-fuzz/corpus-$kind"
    "$fuzzer" -max_total_time=20 -max_len=8200 -artifact_prefix=build-fuzz/artifacts/ \
      -print_final_stats=1 "build-fuzz/corpus-$kind" "tests/fuzz/corpus/$kind" 2>&1 | tail -n 3 || status=1
  done
  return $status
}

# The installed stubs as mypy (pinned) sees them: a program using every
# method passes, and every line marked "# wrong" of another is reported.
typing_check() {
  mypy --strict --no-incremental tests/typing/every_method.py || return 1
  local report status=0 line
  report=$(mypy --strict --no-incremental tests/typing/wrong_call.py)
  [[ $? -ne 0 ]] || { echo "mypy accepted tests/typing/wrong_call.py"; return 1; }
  while IFS=: read -r line _; do
    grep -q "^tests/typing/wrong_call.py:$line: error" <<<"$report" ||
      { echo "mypy did not reject line $line of tests/typing/wrong_call.py"; status=1; }
  done < <(grep -n "# wrong$" tests/typing/wrong_call.py)
  return $status
}

# Every C and C++ source as the committed .clang-format (pinned clang-format) lays it out.
# In an unpacked archive rather than a clone, the same files found by name.
format_check() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z '*.c' '*.h' '*.cpp'
  else
    find . \( -path './build*' -o -path './.venv*' \) -prune -o -type f \( -name '*.c' -o -name '*.h' -o -name '*.cpp' \) -print0
  fi | xargs -0 clang-format --dry-run --Werror
}

# 64-bit ARM on this x86-64 machine. Left out under qemu-user: the suites
# that send multicast DNS on a chosen interface (IP_MULTICAST_IF, which
# Debian 12's qemu-user does not emulate), i.e. everything that finds
# sources across namespaces. Speed means nothing under emulation; nothing
# here is timed.
qemu_cannot='(^|/)(MdnsTest|LanScopeTest|InteropTest|TransportLan|CodecLan|CodecNarrowLan)\.|FortyFinders|AFinderStartingDuringAnImpostors'
aarch64_tests() {
  local status=0
  configure_and_build build-aarch64 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" || return 1
  ctest --test-dir build-aarch64 --output-on-failure --timeout 600 -j "$jobs" -E "$qemu_cannot" || status=1
  scripts/build-wheels.sh --arch aarch64 --out build-aarch64/dist || status=1
  return $status
}

# The arm64 Debian for the last stage's wheel takes minutes to make the first
# time on a machine: made meanwhile, waited for there.
mkdir -p build-aarch64
scripts/arm64-debian.sh path >build-aarch64/arm64-debian.log 2>&1 &

stage "Format of C and C++ sources" format_check
stage "Type stubs checked by mypy" typing_check
stage "C++ tests" cpp_tests
stage "Python tests (project library)" python_tests_real
stage "Python tests (test double)" python_tests_double
stage "C++ tests under ASan+UBSan" cpp_tests_asan_ubsan
stage "Python tests (test double) under ASan+UBSan" python_tests_double_asan_ubsan
stage "Concurrency tests under TSan" concurrency_tests_tsan
stage "Fuzzing the parsers" fuzz_parsers
# The oldest and newest interpreter's wheel, each self-contained (no codec
# library needed or carried) and installed and run without a compiler. A
# plain Debian 12 has only CPython 3.11: its wheel stands in, and the table
# says which were left out.
stage "Wheels for CPython 3.9 and 3.13 (or those found), installed without a compiler" \
  scripts/build-wheels.sh --python 3.9,3.13 --or-found
stage "64-bit ARM under qemu: C++ suites and the cp311 wheel in an arm64 Debian" aarch64_tests

if ((${#failed[@]})); then
  printf 'failed stages: %s\n' "${failed[*]}"
  exit 1
fi
echo "all stages passed"
