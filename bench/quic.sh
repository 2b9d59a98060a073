#!/bin/bash
# Benchmark of the QUIC stage: a capture of one HTTP/3 download of SIZE_MIB
# (default 100) MiB of random bytes (ngtcp2's client and server over IPv4
# loopback, key updates, a move to a new port; tools/make_quic_ngtcp2.sh,
# as root) made once with its key log. Runs brisand without keys (the
# Initial packets only; the rest counted), brisand with the key log (every
# packet opened, the stream files written), brisand -AO with it (HTTP/3
# carved too), and tshark with the same keys, in interleaved rounds; prints
# the median wall time, CPU time and peak memory of each, checks the served
# file against the response's HTTP/3 DATA, and sets the decryption's
# throughput per core against openssl speed's AES-128-GCM.
# NO_GSO=1 makes the capture with the loopback's segmentation offload off,
# so every packet is a datagram of its own as on a wire: tshark opens every
# one only then. tshark decrypts only what a tap or a field asks for, so
# its run prints each packet's stream id (-T fields), which makes it open
# and reassemble every packet; TSHARK_ROUNDS (default 1) bounds its rounds,
# as it takes minutes.
# Run by hand: [SIZE_MIB=200 NO_GSO=1] bench/quic.sh [brisand] (ROUNDS=3 by default).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
brisand="$(bench_binary "${1:-$root/build/brisand}")"
work="${BENCH_WORK:-$bench_cache/work}"
size_mib="${SIZE_MIB:-100}"
made="$bench_cache/quic-${size_mib}MiB${NO_GSO:+-nogso}"
capture="$made/quic.pcap"
keys="$made/quic.keys"
rounds="${ROUNDS:-3}"

if [ ! -f "$capture" ]; then
    echo "making $capture (once)..."
    rm -rf "$made" && mkdir -p "$made/site"
    head -c $((size_mib * 1048576)) /dev/urandom > "$made/site/random.bin"
    NO_GSO="${NO_GSO:-}" bash "$root/tools/make_quic_ngtcp2.sh" "$made" random.bin
fi
command -v tshark >/dev/null || { echo "needs tshark" >&2; exit 1; }
served="$(cut -d' ' -f1 "$made/served-files.md5")"

names=("brisand, no keys" "brisand --tls-keylog" "brisand -AO --tls-keylog (HTTP/3 carved)")
commands=("$brisand -o . -r $capture"
          "$brisand -o . --tls-keylog $keys -r $capture"
          "$brisand -AO -o . --tls-keylog $keys -r $capture")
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
echo
echo "tshark opening every packet with the key log (-T fields -e quic.stream.stream_id), ${TSHARK_ROUNDS:-1} round(s):"
for _ in $(seq "${TSHARK_ROUNDS:-1}"); do
    /usr/bin/time -f "  %e s wall, %U s user, %M KB peak" \
        tshark -r "$capture" -o "tls.keylog_file:$keys" -T fields -e quic.stream.stream_id >/dev/null
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
