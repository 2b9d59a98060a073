#!/bin/bash
# Benchmark of fragment reassembly: a flood of first fragments, each of a
# datagram that never completes (hostile or lossy), then the same number of
# datagrams in two pieces that all complete. Prints wall time and peak
# memory per -M setting: the flood's memory stays at the cap, whatever its
# length. Run by hand: bench/fragments.sh [brisand]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
brisand="$(bench_binary "${1:-$bench_root/build/brisand}")"
cache="$bench_cache"
flood="$cache/fragment-flood.pcap"
whole="$cache/fragment-pairs.pcap"
count=100000
if [ ! -f "$flood" ] || [ ! -f "$whole" ]; then
    echo "making $flood and $whole (once)..."
    python3 - "$flood" "$whole" "$count" <<'PY'
import struct, sys
flood, whole, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
def ip(ident, offset_field, payload, src):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident & 0xFFFF,
                         offset_field, 64, 6, 0, src, bytes([10, 0, 0, 1]))
    return b"\x02\0\0\0\0\x01\x02\0\0\0\0\x02\x08\x00" + header + payload
def write(path, frames):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, frame in enumerate(frames):
            f.write(struct.pack("<IIII", 1000 + i // 10000, i % 10000, len(frame), len(frame)) + frame)
def src(i):
    return bytes([10, 1, (i >> 16) & 0xFF, (i >> 8) & 0xFF])
tcp = struct.pack("!HHIIBBHHH", 1234, 80, 1, 0, 5 << 4, 0x10, 65535, 0, 0)
body = tcp + b"x" * 1460
write(flood, (ip(i, 0x2000, body, src(i)) for i in range(count)))
def pairs():
    for i in range(count):
        yield ip(i, 0x2000, body[:736], src(i))
        yield ip(i, 736 // 8, body[736:], src(i))
write(whole, pairs())
PY
fi

# Runs brisand on "$1" with the rest as options; prints "seconds kilobytes".
measure() {
    local capture="$1"; shift
    local work="$cache/fragments-work"
    timed_run "$work" "%e %M" "$brisand" -FX "$@" -o . -r "$capture"
    rm -rf "$work"
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $count datagrams of 1480 bytes"
for cap in 8 32 128; do
    read -r sec kb <<<"$(measure "$flood" -M "$cap")"
    printf 'flood, -M %-4s %8.2f s %8d KiB\n' "$cap" "$sec" "$kb"
done
read -r sec kb <<<"$(measure "$whole")"
printf 'pairs, default %8.2f s %8d KiB\n' "$sec" "$kb"
