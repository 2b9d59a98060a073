#!/bin/bash
# What reading a flow file back for its digest costs: brisand -FM on the
# flows benchmark's capture (20,000 connections, every segment in order, so
# every digest is the running one) against the same capture with the first
# two data segments of every direction swapped (every flow written out of
# order once, so every file of about 50 KB is read back by its writer at
# its end), with the default writer threads and with -j 1, in interleaved
# rounds; the plain run without -FM for scale. Prints the median wall time,
# CPU time and peak memory of each and the load average.
# Run by hand: bench/read_back.sh [brisand] (ROUNDS=5 by default).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
brisand="$(bench_binary "${1:-$root/build/brisand}")"
cache="$bench_cache"
work="${BENCH_WORK:-$cache/work}"
rounds="${ROUNDS:-5}"

make_flows_capture
swapped="$cache/flows-20000x500-swapped.pcap"
if [ ! -s "$swapped" ]; then
    # Ethernet, IPv4 without options, TCP of 20 bytes, as tools/gen_flows.py
    # writes them: each direction's first data record waits for its second.
    python3 - "$flows_capture" "$swapped.part" <<'PY'
import struct, sys
source, target = open(sys.argv[1], "rb"), open(sys.argv[2], "wb")
target.write(source.read(24))
held, seen = {}, set()
while True:
    header = source.read(16)
    if len(header) < 16:
        break
    record = header + source.read(struct.unpack_from("<I", header, 8)[0])
    frame = record[16:]
    key = frame[26:38]
    if len(frame) <= 54 and key in held:  # no second data record before this one
        target.write(held.pop(key))
        seen.add(key)
    if len(frame) > 54 and key not in seen:
        if key in held:
            target.write(record + held.pop(key))
            seen.add(key)
            continue
        held[key] = record
        continue
    target.write(record)
for record in held.values():
    target.write(record)
PY
    mv "$swapped.part" "$swapped"
fi

names=("brisand -FM, in order" "brisand -FM, read back" "brisand -FM -j 1, in order"
       "brisand -FM -j 1, read back" "brisand, no digest")
commands=("$brisand -FM -o . -r $flows_capture" "$brisand -FM -o . -r $swapped"
          "$brisand -FM -j 1 -o . -r $flows_capture" "$brisand -FM -j 1 -o . -r $swapped"
          "$brisand -o . -r $flows_capture")
declare -A wall cpu memory
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
time_commands "$rounds" "$work" ""
print_medians "$rounds"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -rf "$work"
