# shellcheck shell=bash
# Sourced by the benchmarks under bench/, never run: where their captures are
# kept, how each is made once, and how one run is timed. BENCH_CACHE names
# another directory for the captures (they are large: keep one set, wherever
# the scripts are run from).
bench_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bench_cache="${BENCH_CACHE:-$bench_root/bench/cache}"
mkdir -p "$bench_cache"

# Prints the absolute path of the binary $1 (the runs start in a directory
# of their own), or fails unless it and /usr/bin/time are there; use as
# brisand="$(bench_binary "$path")" so that the failure stops the script.
bench_binary() {
    [ -x "$1" ] || { echo "no binary at $1 (make build first)" >&2; exit 1; }
    command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 1; }
    realpath "$1"
}

# make_flows CAPTURE MANIFEST GEN_FLOWS_OPTIONS...: a tools/gen_flows.py
# capture and its manifest, unless both are there. Both are written under a
# temporary name and moved into place, so that an interrupted making (minutes
# for the largest) leaves nothing a later run would take as made.
make_flows() {
    local capture="$1" manifest="$2"
    shift 2
    [ -f "$capture" ] && [ -f "$manifest" ] && return 0
    echo "making $capture (once)..."
    python3 "$bench_root/tools/gen_flows.py" --out "$capture.part" --manifest "$manifest.part" "$@"
    mv "$manifest.part" "$manifest" && mv "$capture.part" "$capture"
}

# The flows benchmark's capture (1 GiB: 20,000 connections, 500 open at once)
# and the scale benchmark's (200,000 connections, 20,000 open at once), each
# with its manifest; bench/compare_builds.sh runs both.
flows_capture="$bench_cache/flows-20000x500.pcap"
flows_manifest="$bench_cache/flows-20000x500.manifest"
scale_capture="$bench_cache/scale-200000x20000.pcap"
scale_manifest="$bench_cache/scale-200000x20000.manifest"
make_flows_capture() {
    make_flows "$flows_capture" "$flows_manifest" --flows 20000 --concurrent 500 --bytes 50000
}
make_scale_capture() {
    make_flows "$scale_capture" "$scale_manifest" --flows 200000 --concurrent 20000 \
        --bytes 2000 --request 200 --mss 500
}
# The scale capture's shape at a tenth of its connections (20,000, 2,000
# open at once): the cost per packet should not grow from one to the other.
scale_small_capture="$bench_cache/scale-20000x2000.pcap"
scale_small_manifest="$bench_cache/scale-20000x2000.manifest"
make_scale_small_capture() {
    make_flows "$scale_small_capture" "$scale_small_manifest" --flows 20000 --concurrent 2000 \
        --bytes 2000 --request 200 --mss 500
}

# capture_packets CAPTURE: the number of records of a classic pcap, counted
# once and kept beside it.
capture_packets() {
    [ -f "$1.packets" ] || python3 - "$1" > "$1.packets" <<'PY'
import struct, sys
count = 0
with open(sys.argv[1], "rb") as f:
    f.seek(24)
    while True:
        header = f.read(16)
        if len(header) < 16:
            break
        f.seek(struct.unpack("<IIII", header)[2], 1)
        count += 1
print(count)
PY
    cat "$1.packets"
}

# make_syns COUNT CAPTURE: COUNT lone SYNs, each opening a flow of its own
# (client addresses 10.0.0.0 upwards, so up to 16 million distinct flows)
# that stays open to the end of the capture without a byte of payload.
make_syns() {
    [ -f "$2" ] && return 0
    echo "making $2 (once)..."
    python3 - "$1" "$2.part" <<'PY'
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
    mv "$2.part" "$2"
}

# timed_run WORK FORMAT COMMAND...: runs COMMAND in the emptied directory
# WORK and prints its /usr/bin/time figures in FORMAT (e.g. "%e %M"). A
# failing command stops the benchmark with its messages: a figure of a run
# that failed would be no figure. The sync keeps the previous run's
# deletions and dirty pages out of this run's time.
timed_run() {
    local work="$1" format="$2"
    shift 2
    rm -rf "$work" && mkdir -p "$work" && sync
    (cd "$work" && /usr/bin/time -f "$format" -o "$bench_cache/time.out" "$@" \
        >/dev/null 2>"$bench_cache/stderr.out") ||
        { echo "failed: $*" >&2; cat "$bench_cache/stderr.out" >&2; exit 1; }
    cat "$bench_cache/time.out"
}

# median: the median of the numbers on standard input, blank- or
# line-separated.
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# time_commands ROUNDS WORK AFTER: runs every entry of the array "commands"
# (its words split) in ROUNDS interleaved rounds in WORK, and appends its
# figures to the associative arrays "wall", "cpu" (user + system) and
# "memory" (peak KiB) under its index. AFTER, a function or "", is called
# with the index after each run, to check what the run left in WORK.
time_commands() {
    local rounds="$1" work="$2" after="$3" round i seconds user system kilobytes
    for ((round = 0; round < rounds; round++)); do
        for i in "${!commands[@]}"; do
            read -r seconds user system kilobytes <<<"$(timed_run "$work" "%e %U %S %M" ${commands[$i]})"
            wall[$i]+="$seconds "
            cpu[$i]+="$(echo "$user + $system" | bc) "
            memory[$i]+="$kilobytes "
            [ -z "$after" ] || "$after" "$i"
        done
    done
}

# print_medians ROUNDS: a table of the medians time_commands collected, a
# row per entry of the array "names".
print_medians() {
    local i
    echo "| run | wall s (median of $1) | CPU s | peak memory MiB |"
    echo "|---|---|---|---|"
    for i in "${!names[@]}"; do
        echo "| ${names[$i]} | $(echo "${wall[$i]}" | median) | $(echo "${cpu[$i]}" | median) |" \
             "$(( $(echo "${memory[$i]}" | median) / 1024 )) |"
    done
}
