#!/bin/sh
# Whole-process cost of `service` when it has nothing to do, against /bin/true, measured side by
# side inside the sandbox, since as root the program reconfigures whatever machine it runs on.
#   bench/startup.sh [BUILD_DIR]
set -e
build=$(cd "${1:-build}" && pwd)
cmake --install "$build" --prefix "$build/stage" --component firmware >/dev/null
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
mkdir -p "$state/files/usr/local/bin" "$state/stubs" "$state/out" "$state/run"
cp "$build/bench/whole_process" "$state/files/usr/local/bin/"
# snmpd stands in as a live daemon so the conditional start finds nothing changed.
ln -s /bin/sleep "$state/files/usr/local/bin/snmpd"
chmod -R a+rX "$state"
"$build/tests/sandbox/sandbox" --stage "$build/stage" --state "$state" -- /bin/sh -c '
  /usr/local/bin/snmpd 3600 &
  service snmp start
  echo "service snmp start (nothing to do) vs /bin/true:"
  /usr/local/bin/whole_process -n 300 -- /sbin/service snmp start -- /bin/true
  echo "service (usage) vs /bin/true:"
  /usr/local/bin/whole_process -n 300 -- /sbin/service -- /bin/true
  echo "nvram get vs /bin/true:"
  /usr/local/bin/whole_process -n 300 -- /sbin/nvram get lan_ipaddr -- /bin/true
'
echo "stripped size of service: $(stat -c %s "$build/service") bytes"
