#!/usr/bin/env bash
# Runs a program against a local cluster of its own, started here and stopped
# again however the program ends; the connect string is its last argument.
# Usage: with_cluster.sh REPO_ROOT PROGRAM [ARGS...]
set -euo pipefail
root=$1
shift
# Without ZooKeeper's runtime there is no cluster to test against: skipped.
if ! command -v "${KVEX_JAVA:-java}" >/dev/null || ! "${PYTHON:-python3}" -c 'import kazoo' 2>/dev/null; then
  echo "no java or kazoo: skipped (run scripts/bootstrap)"
  exit 77
fi
KVEX_CLUSTER_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kvex-c-cluster.XXXXXX")
export KVEX_CLUSTER_DIR
trap '"$root/scripts/cluster" down >/dev/null 2>&1 || true; rm -rf "$KVEX_CLUSTER_DIR"' EXIT
connect=$("$root/scripts/cluster" up 3 | tail -n 1)
"$@" "$connect"
