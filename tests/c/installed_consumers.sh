#!/usr/bin/env bash
# Installs the C package of a build into a scratch prefix, builds the
# quickstart example against it twice, with pkg-config alone and with
# find_package(kvex), and runs both against a local cluster.
# Usage: installed_consumers.sh REPO_ROOT BUILD_DIR
set -euo pipefail
root=$1
build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kvex-installed.XXXXXX")
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
pc=$(find "$work/prefix" -name kvex.pc)
[ -n "$pc" ] || { echo "no kvex.pc installed"; exit 1; }
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
"${CC:-cc}" -std=c11 -Wall -Werror "$root/examples/quickstart.c" $(pkg-config --cflags --libs kvex) \
  -Wl,-rpath,"$(pkg-config --variable=libdir kvex)" -o "$work/quickstart-pkgconfig"
cmake -S "$root/tests/install" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DKVEX_EXAMPLE="$root/examples/quickstart.c" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$root/tests/c/with_cluster.sh" "$root" bash -c '"$1" "$3" && "$2" "$3"' _ \
  "$work/quickstart-pkgconfig" "$work/cmake/quickstart"
