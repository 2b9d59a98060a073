#!/bin/bash
# Benchmark of HTTP/2 carving over TLS: a capture of CONNECTIONS h2
# connections (TLS 1.3, ALPN h2, curl --http2 --parallel to nginx), each
# fetching a MIB MiB file of random bytes STREAMS times in parallel, made
# once in a network namespace of its own (tools/make_tls_bench_capture.sh,
# as root), with its key log. Runs brisand with the key log alone
# (decryption into -TLS) and brisand -a with the key log (decryption and
# the carving of every stream), in interleaved rounds, and prints the
# median wall time, CPU time and peak memory of each; the difference is
# what HTTP/2 carving costs, the second decryption of the direction that
# ends last included. Checks that every fetch's body is among the objects.
# Run by hand: bench/h2tls.sh [brisand]   (CONNECTIONS=8, STREAMS=8, MIB=8, ROUNDS=3)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
brisand="$(bench_binary "${1:-$root/build/brisand}")"
connections="${CONNECTIONS:-8}"
streams="${STREAMS:-8}"
mib="${MIB:-8}"
rounds="${ROUNDS:-3}"
work="${BENCH_WORK:-$bench_cache/h2tls-run}"
capture="$bench_cache/h2tls-${connections}x${streams}x${mib}MiB.pcap"
keys="$bench_cache/h2tls-${connections}x${streams}x${mib}MiB.keys"

if [ ! -f "$capture" ] || [ ! -f "$keys" ]; then
    echo "making $capture (once)..."
    sh "$root/tools/make_tls_bench_capture.sh" "$capture.part" "$keys" "$mib" "$connections" "$streams"
    mv "$capture.part.served.md5" "$capture.served.md5"
    rm -f "$capture.part.served"
    mv "$capture.part" "$capture"
fi
served="$(cat "$capture.served.md5")"
fetches=$((connections * streams))
echo "capture: $(du -h "$capture" | cut -f1), $connections connections of $streams streams of $mib MiB; load: $(cut -d' ' -f1-3 /proc/loadavg)"

names=("brisand --tls-keylog" "brisand -a --tls-keylog")
commands=("$brisand -o . --tls-keylog $keys -r $capture"
          "$brisand -a -o . --tls-keylog $keys -r $capture")
check_objects() {
    [ "$1" = 1 ] || return 0
    found=$(md5sum "$work"/*-TLS-H2-*-BODY | grep -c "^$served" || true)
    echo "brisand: $found of $fetches bodies are the served file; $(find "$work" -name '*-TLS-H2-*' | wc -l) objects"
}
declare -A wall cpu memory
time_commands "$rounds" "$work" check_objects
echo
print_medians "$rounds"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
