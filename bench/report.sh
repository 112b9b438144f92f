#!/bin/sh
# Runs every benchmark and prints one table (Markdown) with the date and the core count:
# dispatch overhead against /bin/true, settings read and write costs, firewall start against
# iptables-restore alone, the first boot's time and processes, the stripped size of `service`.
#   bench/report.sh [--quick]     --quick: fewer runs of the slow ones, for a look
# Whatever runs the firmware's code runs inside the sandbox (the scripts below see to it).
set -eu
cd "$(dirname "$0")/.."
src=$(pwd)
build=$src/build
fw_runs=30
boot_runs=15
case "${1:-}" in
    "") ;;
    --quick) fw_runs=5; boot_runs=5 ;;
    *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

tools/setup.sh
echo "bench: building the release build (log: build/bench-build.log)" >&2
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON &&
       cmake --build "$build" -j "$(nproc)" --target service nvram platform_commands platform sandbox \
           whole_process nvram_bench; } >"$build/bench-build.log" 2>&1; then
    tail -n 20 "$build/bench-build.log" >&2
    echo "bench: the build failed" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs one benchmark script, its output kept in $work/NAME; false (with the reason on stderr)
# when it failed.
run() {  # run NAME COMMAND...
    name=$1; shift
    echo "bench: $*" >&2
    if "$@" >"$work/$name" 2>"$work/$name.err"; then return 0; fi
    echo "bench: $* failed:" >&2
    tail -n 5 "$work/$name.err" >&2
    return 1
}

# Rows from whole_process output: each "A median ..." line, labelled by the line before it,
# with the processor-time ratio of the line after it.
pairs() {  # pairs FILE
    awk '
        function time(us) { return us >= 10000 ? sprintf("%.1f ms", us / 1000) : sprintf("%.0f µs", us) }
        function flush() { if (row != "") printf "%s |\n", row; row = "" }
        /^A median / {
            flush()
            n = $13; sub(/^\(/, "", n)
            sub(/:$/, "", label)
            row = sprintf("| %s | %s vs %s: %sx (median of %s pairs)", label, time($3), time($7), $12, n)
            next
        }
        /^processor time: / { if (row != "") row = row sprintf(", processor time %sx", $14); next }
        { flush(); label = $0 }
        END { flush() }' "$1"
}

rows=""
add() { rows="$rows$*
"; }

# Dispatch overhead.
if run startup sh bench/startup.sh "$build"; then
    add "$(grep -v '^stripped size' "$work/startup" | pairs /dev/stdin)"
else
    add "| dispatch overhead against /bin/true | not measured: bench/startup.sh failed |"
fi

# Settings read and write, in process, on a store in a folder of the benchmark's own, inside
# the sandbox like everything else.
state=$work/nvram-state
mkdir -p "$state/files/usr/local/bin" "$state/stubs" "$state/out" "$state/run"
cp "$build/bench/nvram_bench" "$state/files/usr/local/bin/"
chmod a+rx "$work"; chmod -R a+rX "$state"
if run nvram "$build/tests/sandbox/sandbox" --state "$state" --timeout 300 -- \
        /usr/local/bin/nvram_bench --benchmark_format=csv; then
    add "$(awk -F, '
        $1 == "\"BM_Get\"" { printf "| settings read, in process (nvram_safe_get, store of 5,000) | %.0f %s |\n", $3, $5 }
        $1 == "\"BM_Set\"" { printf "| settings write, in process (nvram_set, store of 5,000) | %.0f %s |\n", $3, $5 }
    ' "$work/nvram")"
else
    add "| settings read and write | not measured: nvram_bench failed |"
fi

# Firewall start against iptables-restore alone.
if [ ! -x bench/firewall_bench.sh ] && [ ! -f bench/firewall_bench.sh ]; then
    add "| firewall start vs iptables-restore alone | not measured |"
elif run firewall sh bench/firewall_bench.sh "$build" "$fw_runs"; then
    add "$(sed 's/^\([0-9]*\) forwards, \(.*\): \([0-9]*\) rules loaded;.*/service firewall start with \1 forwards (\3 rules), \2, vs iptables-restore of the same rules alone/' \
        "$work/firewall" | pairs /dev/stdin)"
else
    add "| firewall start vs iptables-restore alone | not measured: bench/firewall_bench.sh failed |"
fi

# The first boot, in each module set-up, and the programs its steps start.
if [ ! -f bench/boot_bench.sh ]; then
    add "| first boot on an empty store | not measured |"
elif run boot sh bench/boot_bench.sh "$build" "$boot_runs"; then
    add "$(awk -v runs="$boot_runs" '
        function ms(us) { return int(us / 1000) }
        /: wall time / {
            setup = $0; sub(/^ */, "", setup); sub(/: wall time.*/, "", setup)
            split($0, w, /wall time | \(|\.\.|\) microseconds, processes started | \(/)
            printf "| first boot on an empty store (devinit to init_start, median of %s), %s | %d ms (%d..%d ms), %s processes started |\n",
                runs, setup, ms(w[2]), ms(w[3]), ms(w[4]), w[5]
            next
        }
        /^programs each step starts/ { steps = 1; next }
        steps { line = $0; sub(/^ */, "", line); list = list (list == "" ? "" : "; ") line }
        END { if (list != "") printf "| processes the first boot starts, by step (no module tree) | %s |\n", list }
    ' "$work/boot")"
else
    add "| first boot on an empty store | not measured: bench/boot_bench.sh failed |"
fi

# The size of what is flashed.
stripped_size() {  # stripped_size FILE [STRIP]
    "${2:-strip}" -o "$work/stripped" "$1" 2>/dev/null && stat -c %s "$work/stripped"
}
size=$(stripped_size "$build/service") || size=""
add "| stripped size of service, release build, $(uname -m) | ${size:-not measured} bytes |"
for variant in shared static; do
    mips="$src/build-mipsel/stage/sbin/service"
    what="C library shared, budget 600 KB"
    if [ $variant = static ]; then
        mips="$src/build-mipsel-static/stage/sbin/service"
        what="fully static"
    fi
    if [ -f "$mips" ] && command -v mipsel-linux-gnu-strip >/dev/null; then
        size=$(stripped_size "$mips" mipsel-linux-gnu-strip) || size=""
        add "| stripped size of service, release build, mipsel, $what (tools/cross-build.sh) | ${size:-not measured} bytes |"
    fi
done

echo "Benchmarks of $(date +%Y-%m-%d) on $(nproc) cores ($(uname -sr), $(uname -m)):"
echo
echo "| benchmark | result |"
echo "|---|---|"
printf '%s' "$rows" | grep -v '^$'
