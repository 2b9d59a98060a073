#!/bin/bash
# Benchmark of the QUIC stage: a capture of one HTTP/3 download of 100 MiB
# of random bytes (ngtcp2's client and server over IPv4 loopback, key
# updates every 2 ms, a move to a new port; tools/make_quic_ngtcp2.sh, as
# root) made once with its key log. Runs brisand without keys (the Initial
# packets only; the rest counted), brisand with the key log (every packet
# opened, the stream files written), and tshark dissecting with the same
# keys, in interleaved rounds; prints the median wall time, CPU time and
# peak memory of each, checks the served file against the response's
# HTTP/3 DATA, and sets the decryption's throughput per core against
# openssl speed's AES-128-GCM.
# Run by hand: bench/quic.sh [brisand] (ROUNDS=3 by default).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
brisand="$(bench_binary "${1:-$root/build/brisand}")"
work="${BENCH_WORK:-$bench_cache/work}"
made="$bench_cache/quic-100MiB"
capture="$made/quic.pcap"
keys="$made/quic.keys"
rounds="${ROUNDS:-3}"

if [ ! -f "$capture" ]; then
    echo "making $capture (once)..."
    rm -rf "$made" && mkdir -p "$made/site"
    head -c $((100 * 1048576)) /dev/urandom > "$made/site/random.bin"
    bash "$root/tools/make_quic_ngtcp2.sh" "$made" random.bin
fi
command -v tshark >/dev/null || { echo "needs tshark" >&2; exit 1; }
served="$(cut -d' ' -f1 "$made/served-files.md5")"

names=("brisand, no keys" "brisand --tls-keylog" "tshark -o tls.keylog_file")
commands=("$brisand -o . -r $capture"
          "$brisand -o . --tls-keylog $keys -r $capture"
          "tshark -r $capture -o tls.keylog_file:$keys -q")
check_response() {
    [ "$1" = 1 ] || return 0
    response=$(ls "$work"/*.04433-*-QUIC-0)
    found=$(python3 - "$response" <<'PY'
import hashlib, sys
data = open(sys.argv[1], "rb").read()
def varint(at):
    n = 1 << (data[at] >> 6)
    v = data[at] & 0x3F
    for b in data[at + 1:at + n]:
        v = v << 8 | b
    return v, at + n
body, at = hashlib.md5(), 0
while at < len(data):
    kind, at = varint(at)
    length, at = varint(at)
    if kind == 0:
        body.update(data[at:at + length])
    at += length
print(body.hexdigest())
PY
)
    [ "$found" = "$served" ] || { echo "the response's DATA is not the served file" >&2; exit 1; }
    stream_bytes=$(stat -c %s "$response")
    grep -o "key_updates='[0-9]*'" "$work/report.xml" | head -1
}
declare -A wall cpu memory
time_commands "$rounds" "$work" check_response
echo
print_medians "$rounds"
added=$(echo "$(echo "${cpu[1]}" | median) - $(echo "${cpu[0]}" | median)" | bc)
echo
echo "decryption with the stream files written: ${added} s of CPU for ${stream_bytes} bytes:" \
     "$(echo "$stream_bytes / $added / 1048576" | bc) MiB/s per core"
openssl speed -evp aes-128-gcm -bytes 1024 -seconds 3 2>/dev/null | grep -i "^aes-128-gcm"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
