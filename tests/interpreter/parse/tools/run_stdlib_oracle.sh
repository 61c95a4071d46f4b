#!/usr/bin/env bash
# Compares the parser with CPython's tokenize and ast over every .py file of /usr/lib/python3.11
# and runs 30,000 token mutations (ctest runs a sample of both). Run after scripts/build.
set -euo pipefail
cd "$(dirname "$0")/../../../.."
build="${QOR_BUILD_DIR:-build}"
export QOR_SOURCE_DIR="$PWD"
QOR_STDLIB_ALL=1 "$build/tests/interpreter/interp_parse_test" --gtest_filter='StdlibOracle.*'
QOR_MUTATIONS=30000 "$build/tests/interpreter/interp_parse_test" --gtest_filter='MutationOracle.*'
