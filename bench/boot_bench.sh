#!/bin/sh
# Wall time of a first boot (devinit, sysinit, post_sysinit, init_start) on an empty store, and
# the number of processes it starts, each boot in a fresh sandbox (a boot remounts /tmp and /dev
# and writes kernel tunables). Prints the medians over the runs, and the range, for the module
# set-ups of the firewall benchmark:
#   module loader, no module tree   this machine: nothing says which modules exist, so each
#                                   module named is tried
#   module loader and module tree   the running kernel's tree (this kernel's has no loadable
#                                   module), as on a firmware whose modules are loaded or absent
#   no module loader                as on a firmware whose kernel takes no modules
# Then one more boot of the first set-up under strace: the programs each step starts, by name.
#   bench/boot_bench.sh [BUILD_DIR] [RUNS]
set -e
build=$(cd "${1:-build}" && pwd)
runs=${2:-15}
cmake --install "$build" --prefix "$build/stage" --component firmware >/dev/null
state=$(mktemp -d)
results=$(mktemp)
trap 'rm -rf "$state" "$results"' EXIT

fresh_state() {
  rm -rf "$state"
  mkdir -p "$state/files" "$state/stubs" "$state/out" "$state/run"
  chmod -R a+rX "$state"
}

# The set-up's module files, as the sandbox's root sees them; then the boot.
modules_setup='
  case $modules in
    *"and module tree") mkdir -p /lib/modules/$(uname -r); : > /lib/modules/$(uname -r)/modules.dep ;;
    "no module loader") rm -f /usr/sbin/insmod /usr/sbin/rmmod ;;
  esac
  ip link add eth0 type veth peer name eth0p'

echo "first boot on an empty store, $runs runs each:"
for modules in "module loader, no module tree" "module loader and module tree" "no module loader"; do
  : >"$results"
  i=0
  while [ "$i" -lt "$runs" ]; do
    fresh_state
    # Pids are handed out in order inside the sandbox's own pid namespace: between the two
    # probes lie the two clock readings and everything the boot started (its four commands
    # included).
    "$build/tests/sandbox/sandbox" --stage "$build/stage" --state "$state" --env "modules=$modules" -- \
      /bin/sh -c "$modules_setup"'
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
  echo "  $modules: wall time $(median 1) microseconds, processes started $(median 2)"
done

# The traced boot: a marker program between the steps splits the trace. Daemons the boot leaves
# running keep strace going, so it is ended once the boot is done. Its files live outside /tmp,
# which the boot mounts anew.
command -v strace >/dev/null || exit 0
fresh_state
modules="module loader, no module tree"
"$build/tests/sandbox/sandbox" --stage "$build/stage" --state "$state" --env "modules=$modules" -- \
  /bin/sh -c "$modules_setup"'
  strace -f -qq -e trace=execve -e signal=none -o /harness/out/boot.trace sh -c "
    for step in devinit sysinit post_sysinit init_start; do
      /bin/echo step \$step; service \$step start; done >/dev/null 2>&1; /bin/echo step end >/dev/null; touch /harness/out/boot.done" &
  tracer=$!
  while [ ! -e /harness/out/boot.done ]; do sleep 0.1; done
  kill $tracer; sleep 0.5'
echo "programs each step starts (module loader, no module tree; the step's own service included):"
awk '
  !/execve\(/ || !/ = 0$/ { next }
  /\["\/bin\/echo", "step", / {
    match($0, /"step", "[a-z_]+"/)
    step = substr($0, RSTART + 9, RLENGTH - 10)
    if (step != "end") order[++steps] = step
    next
  }
  step == "" || step == "end" { next }
  {
    match($0, /\["[^"]+"/)
    name = substr($0, RSTART + 2, RLENGTH - 3)
    sub(/.*\//, "", name)
    count[step]++
    if (!((step, name) in by)) names[step] = names[step] " " name
    by[step, name]++
  }
  END {
    for (i = 1; i <= steps; i++) {
      s = order[i]
      n = split(names[s], list, " ")
      line = ""
      for (k = 1; k <= n; k++) line = line (k > 1 ? ", " : "") list[k] " " by[s, list[k]]
      printf "  %s: %d (%s)\n", s, count[s], line
    }
  }' "$state/out/boot.trace"
