# Sourced by the benchmarks of the 1 GiB capture: its place (made once by
# tools/gen_flows.py, 20,000 connections of 50,000 bytes, 500 open at once)
# and a timed run. Expects $here and $root.
cache="$here/cache"
work="${BENCH_WORK:-$cache/work}"
capture="$cache/flows-20000x500.pcap"
manifest="$cache/flows-20000x500.manifest"

command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 1; }
mkdir -p "$cache"
if [ ! -f "$capture" ]; then
    echo "making $capture (once)..."
    python3 "$root/tools/gen_flows.py" --out "$capture" --flows 20000 --concurrent 500 \
        --bytes 50000 --manifest "$manifest"
fi

# Runs "$@" in an empty directory; prints "seconds kilobytes".
measure() {
    rm -rf "$work" && mkdir -p "$work"
    (cd "$work" && /usr/bin/time -f "%e %M" -o "$cache/time.out" "$@" >/dev/null 2>"$cache/stderr.out") ||
        { echo "failed: $*" >&2; cat "$cache/stderr.out" >&2; exit 1; }
    cat "$cache/time.out"
}
