#!/bin/bash
# Memory and time per idle flow: captures of only SYNs (each a flow that
# never writes a byte), at two sizes; the peak memory difference divided by
# the flow difference is the cost of one idle flow, and the time difference
# per packet shows whether the cost per packet stays flat as the table
# grows. Run by hand: bench/idle_flows.sh [brisand] [small] [large]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
brisand="${1:-$root/build/brisand}"
small="${2:-100000}"
large="${3:-1000000}"
cache="$here/cache"
mkdir -p "$cache"

make_syns() {
    python3 - "$1" "$2" <<'PY'
import struct, sys
count, path = int(sys.argv[1]), sys.argv[2]
with open(path, "wb") as out:
    out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    for i in range(count):
        src = bytes([10, (i >> 16) & 255, (i >> 8) & 255, i & 255])
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 40, 0, 0, 64, 6, 0, src, bytes([10, 255, 0, 1]))
        tcp = struct.pack("!HHIIBBHHH", 1024 + i % 60000, 80, (i * 7919) & 0xFFFFFFFF, 0, 0x50, 0x02, 65535, 0, 0)
        frame = b"\0" * 12 + b"\x08\x00" + ip + tcp
        out.write(struct.pack("<IIII", 1000 + i // 1000, i % 1000, len(frame), len(frame)) + frame)
PY
}

declare -A seconds kib
for n in "$small" "$large"; do
    capture="$cache/syns-$n.pcap"
    [ -f "$capture" ] || { make_syns "$n" "$capture.part" && mv "$capture.part" "$capture"; }
    work="$cache/syns-work"
    rm -rf "$work" && mkdir -p "$work"
    /usr/bin/time -f "%e %M" -o "$cache/syns-time.out" "$brisand" -o "$work" -X /dev/null -r "$capture"
    read -r seconds[$n] kib[$n] < "$cache/syns-time.out"
    printf '%8d SYN-only flows: %6.2f s, peak %7.1f MB\n' "$n" "${seconds[$n]}" "$(awk -v k="${kib[$n]}" 'BEGIN { print k / 1024 }')"
done
awk -v n1="$small" -v n2="$large" -v k1="${kib[$small]}" -v k2="${kib[$large]}" \
    -v s1="${seconds[$small]}" -v s2="${seconds[$large]}" 'BEGIN {
    printf "per idle flow: %.0f bytes; per packet: %.2f us at %d flows, %.2f us at %d\n",
           (k2 - k1) * 1024 / (n2 - n1), s1 * 1e6 / n1, n1, s2 * 1e6 / n2, n2 }'
rm -rf "$cache/syns-work"
