#!/bin/sh
# Wall time of a first boot (devinit, sysinit, post_sysinit, init_start) on an empty store, and
# the number of processes it starts, each boot in a fresh sandbox (a boot remounts /tmp and /dev
# and writes kernel tunables). Prints the medians over the runs, and the range.
#   bench/boot_bench.sh [BUILD_DIR] [RUNS]
set -e
build=$(cd "${1:-build}" && pwd)
runs=${2:-15}
cmake --install "$build" --prefix "$build/stage" --component firmware >/dev/null
state=$(mktemp -d)
results=$(mktemp)
trap 'rm -rf "$state" "$results"' EXIT

i=0
while [ "$i" -lt "$runs" ]; do
  rm -rf "$state"
  mkdir -p "$state/files" "$state/stubs" "$state/out" "$state/run"
  chmod -R a+rX "$state"
  # Pids are handed out in order inside the sandbox's own pid namespace: between the two probes
  # lie the two clock readings and everything the boot started (its four commands included).
  "$build/tests/sandbox/sandbox" --stage "$build/stage" --state "$state" -- /bin/sh -c '
    ip link add eth0 type veth peer name eth0p
    first=$(sh -c "echo \$\$")
    t0=$(date +%s%N)
    { service devinit start && service sysinit start && service post_sysinit start &&
      service init_start start; } >/dev/null 2>&1
    t1=$(date +%s%N)
    last=$(sh -c "echo \$\$")
    echo "$(( (t1 - t0) / 1000 )) $(( last - first - 3 ))"' >>"$results"
  i=$((i + 1))
done

median() { cut -d' ' -f"$1" "$results" | sort -n | awk '{ v[NR] = $1 } END {
  printf "%s (%s..%s)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
echo "first boot on an empty store, $runs runs:"
echo "  wall time: $(median 1) microseconds"
echo "  processes started: $(median 2)"
