#!/usr/bin/env bash
# Loading a large key log: a million lines (a TLS 1.3 session writes five,
# so 200,000 sessions), 4 of 5 of them keys of the labels used, one in 5 an
# EXPORTER_SECRET, read with --tls-keylog against a capture of one small
# connection. Prints wall time and peak memory of the run, with and without
# the key log, and the memory per key that follows.
#   bench/tls_key_log.sh [path/to/brisand] [lines]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
brisand="$(bench_binary "${1:-$bench_root/build/brisand}")"
lines="${2:-1000000}"
log="$bench_cache/keylog-$lines.keys"
if [ ! -f "$log" ]; then
    echo "making $log (once)..."
    python3 - "$log.part" "$lines" <<'PY'
import os, sys
labels = ["CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
          "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0", "EXPORTER_SECRET"]
with open(sys.argv[1], "w") as out:
    for i in range(int(sys.argv[2])):
        random = os.urandom(32).hex() if i % 5 == 0 else random
        out.write("%s %s %s\n" % (labels[i % 5], random, os.urandom(32).hex()))
PY
    mv "$log.part" "$log"
fi
capture="$bench_root/tests/data/http4-small.pcap"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
run() {  # label, extra options...
    local label="$1"
    shift
    /usr/bin/time -f "%e %M" -o "$work/time" "$brisand" -o "$work/out" "$@" -r "$capture" 2>/dev/null
    read -r wall peak_kib < "$work/time"
    echo "$label: ${wall} s, peak ${peak_kib} KiB"
    echo "$peak_kib" > "$work/$label"
}
run without
run with --tls-keylog "$log"
keys=$((lines * 4 / 5))
echo "keys: $keys; memory per key: $(( ($(cat "$work/with") - $(cat "$work/without")) * 1024 / keys )) bytes"
