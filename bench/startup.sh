#!/bin/sh
# Whole-process cost of `service` when it has nothing to do, against /bin/true, measured side by
# side inside the sandbox, since as root the program reconfigures whatever machine it runs on:
# a row with deps and proc (snmp: the recorded values compared, the daemon looked for in /proc)
# and a row without (arch_defaults: an empty start), the usage text, a settings read.
#   bench/startup.sh [BUILD_DIR] [RUNS]
set -e
build=$(cd "${1:-build}" && pwd)
runs=${2:-1000}
cmake --install "$build" --prefix "$build/stage" --component firmware >/dev/null
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
mkdir -p "$state/files/usr/local/bin" "$state/stubs" "$state/out" "$state/run"
cp "$build/bench/whole_process" "$state/files/usr/local/bin/"
# snmpd stands in as a live daemon so the conditional start finds nothing changed.
ln -s /bin/sleep "$state/files/usr/local/bin/snmpd"
chmod -R a+rX "$state"
"$build/tests/sandbox/sandbox" --stage "$build/stage" --state "$state" --timeout 600 -- /bin/sh -c '
  /usr/local/bin/snmpd 3600 &
  service snmp start
  service snmp start
  echo "service snmp start (deps and proc, nothing to do) vs /bin/true:"
  /usr/local/bin/whole_process -n '"$runs"' -- /sbin/service snmp start -- /bin/true
  echo "service arch_defaults start (no deps, an empty start) vs /bin/true:"
  /usr/local/bin/whole_process -n '"$runs"' -- /sbin/service arch_defaults start -- /bin/true
  echo "service (usage) vs /bin/true:"
  /usr/local/bin/whole_process -n 300 -- /sbin/service -- /bin/true
  echo "nvram get vs /bin/true:"
  /usr/local/bin/whole_process -n 300 -- /sbin/nvram get lan_ipaddr -- /bin/true
'
echo "stripped size of service: $(stat -c %s "$build/service") bytes"
