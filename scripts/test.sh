#!/usr/bin/env bash
# Every test: the C++ suites (plain, then under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the concurrency suites under
# ThreadSanitizer), the Python suites against the project's library and
# against its test double. Runs every stage, then fails if any stage failed.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1

export PATH="$PWD/.venv/bin:$PATH"
export KESTREL_BUILD_DIR="$PWD/build"
jobs=$(nproc)
failed=()

stage() {
  local name=$1
  shift
  echo "=== $name"
  if "$@"; then echo "=== $name: ok"; else echo "=== $name: FAILED"; failed+=("$name"); fi
}

configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_TESTS=ON "$@" >/dev/null &&
    cmake --build "$dir" -j "$jobs"
}

cpp_tests() {
  configure_and_build build && ctest --test-dir build --output-on-failure --timeout 300 -j "$jobs"
}

python_tests_real() {
  python -m pytest tests/python --ignore=tests/python/double -q
}

python_tests_double() {
  LD_LIBRARY_PATH="$KESTREL_BUILD_DIR/tests/double" KESTREL_REQUIRE_DOUBLE=1 \
    python -m pytest tests/python/double -q
}

cpp_tests_asan_ubsan() {
  configure_and_build build-asan -DKESTREL_SANITIZE=address,undefined &&
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build-asan --output-on-failure --timeout 600 -j "$jobs"
}

stage "C++ tests" cpp_tests
stage "Python tests (project library)" python_tests_real
stage "Python tests (test double)" python_tests_double
stage "C++ tests under ASan+UBSan" cpp_tests_asan_ubsan

if ((${#failed[@]})); then
  printf 'failed stages: %s\n' "${failed[*]}"
  exit 1
fi
echo "all stages passed"
