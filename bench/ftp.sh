#!/bin/bash
# Benchmark of FTP carving: a capture of many FTP sessions
# (tools/gen_ftp_sessions.py: SESSIONS sessions, 50 at a time, each fetching
# TRANSFERS files of FILE_BYTES over passive data connections), the same
# with the control connections on port 2121 (no FTP for brisand), and the
# sessions in TYPE A. Prints the medians of ROUNDS interleaved rounds of:
# no carving; -a with no FTP in the capture; -a on the TYPE I sessions; -a
# on the TYPE A sessions. The second against the first is what -a costs
# without FTP (HTTP's look at every flow, and FTP's keeping of every ended
# flow); the third against the second is the sessions read and every
# transfer copied into its object; the fourth adds the second object of
# TYPE A, its line ends converted.
# Run by hand: bench/ftp.sh [brisand]   (SESSIONS, TRANSFERS, FILE_BYTES, ROUNDS)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
brisand="$(bench_binary "${1:-$bench_root/build/brisand}")"
sessions="${SESSIONS:-400}"
transfers="${TRANSFERS:-4}"
file_bytes="${FILE_BYTES:-250000}"
rounds="${ROUNDS:-3}"
base="$bench_cache/ftp-${sessions}x${transfers}x${file_bytes}"
make_capture() {
    local capture="$1"
    shift
    [ -f "$capture" ] && return
    echo "making $capture (once)..."
    python3 "$bench_root/tools/gen_ftp_sessions.py" --out "$capture.part" --sessions "$sessions" \
        --transfers "$transfers" --file-bytes "$file_bytes" "$@"
    mv "$capture.part" "$capture"
}
make_capture "$base.pcap"
make_capture "$base-not-ftp.pcap" --not-ftp
make_capture "$base-ascii.pcap" --type A
echo "capture: $(du -h "$base.pcap" | cut -f1), $sessions sessions of $transfers transfers of $file_bytes bytes"

commands=("$brisand -o out -r $base.pcap" "$brisand -a -o out -r $base-not-ftp.pcap"
          "$brisand -a -o out -r $base.pcap" "$brisand -a -o out -r $base-ascii.pcap")
names=("no carving (FTP capture)" "-a, no FTP in the capture" "-a, FTP, TYPE I" "-a, FTP, TYPE A")
declare -A wall cpu memory
check_objects() {
    local expected=0
    [ "$1" -ge 2 ] && expected=$((sessions * transfers * ($1 == 3 ? 2 : 1)))
    local found
    found=$(find "$bench_cache/ftp-run/out" -name '*-FTP-*' | wc -l)
    [ "$found" -eq "$expected" ] || { echo "run $1: $found FTP objects, not $expected" >&2; exit 1; }
}
time_commands "$rounds" "$bench_cache/ftp-run" check_objects
print_medians "$rounds"
