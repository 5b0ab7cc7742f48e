#!/usr/bin/env bash
# The filter host's load benchmark: new connections per second and connect latency, without and
# with the host, and the host's peak RSS after each group, in network namespaces it makes and
# removes. Needs root; bounded in time (about 20 measurements of SECONDS each, 3 by default, plus
# set-up, three 10 s floods of blocked connections, and 12 s that bring each host just started to
# its working size). Never run in CI.
#
#   sudo bench/filter_host_load.sh [SECONDS] [BUILD_FOLDER] [ONLY [PERF_FILE]]
#     BUILD_FOLDER: default build-release; ONLY: run the scenarios whose name holds this text;
#     PERF_FILE: record a perf profile of the host while they run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-3}"
build="${2:-build-release}"
if [ "$(id -u)" -ne 0 ]; then
  echo "filter_host_load.sh: needs root (network namespaces, netfilter rules, the filter host)" >&2
  exit 77
fi
if [ ! -x "$build/bench/filter_host_load" ]; then
  echo "filter_host_load.sh: build it first: cmake --preset release && cmake --build --preset release --target filter_host_load" >&2
  exit 1
fi
# A hard stop well past the expected run time, so a broken run never lingers.
shift $(( $# < 2 ? $# : 2 ))
exec timeout --kill-after=10 "$(( 600 + 30 * ${seconds%.*} ))" "$build/bench/filter_host_load" "$seconds" "$@"
