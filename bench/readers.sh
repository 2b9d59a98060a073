#!/bin/bash
# What the capture reader costs: bench/flows.sh's capture (1 GiB, 20,000
# connections, 500 open) through the libpcap build and the build with the
# built-in reader, in interleaved rounds (the order swaps every round, so a
# machine shared with other work loads both alike); medians of the wall
# times, their ratio, and the load average before and after. Once with the
# flow files written, once with -FX (decoding and the flow table only, where
# the reader's share is largest), and, when zstd is installed, the libpcap
# build on a zstd copy. Run by hand:
#   bench/readers.sh [libpcap-brisand] [own-reader-brisand]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
libpcap="${1:-$root/build/brisand}"
own="${2:-$root/build-own/brisand}"
rounds="${ROUNDS:-7}"

for binary in "$libpcap" "$own"; do
    [ -x "$binary" ] || { echo "no binary at $binary (make build build-own first)" >&2; exit 1; }
done
. "$here/flows_capture.sh"

seconds() { measure "$@" | cut -d' ' -f1; }

median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }

# Interleaved rounds of both builds with the options given; prints the medians and ratio.
compare() {
    local label="$1" input="$2"
    shift 2
    local a=() b=()
    for round in $(seq "$rounds"); do
        if (( round % 2 )); then
            a+=("$(seconds "$libpcap" "$@" -o . -r "$input")")
            b+=("$(seconds "$own" "$@" -o . -r "$input")")
        else
            b+=("$(seconds "$own" "$@" -o . -r "$input")")
            a+=("$(seconds "$libpcap" "$@" -o . -r "$input")")
        fi
    done
    local ma mb
    ma="$(median "${a[@]}")"
    mb="$(median "${b[@]}")"
    printf '%-24s libpcap %6.2f s  own %6.2f s  libpcap/own %.3f   (libpcap: %s; own: %s)\n' \
        "$label" "$ma" "$mb" "$(awk -v a="$ma" -v b="$mb" 'BEGIN { print a / b }')" "${a[*]}" "${b[*]}"
}

echo "machine: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg); $rounds rounds"
compare "flow files" "$capture"
compare "-FX (no flow files)" "$capture" -FX
if command -v zstd >/dev/null; then
    [ -f "$capture.zst" ] || zstd -q -1 -T0 "$capture" -o "$capture.zst"
    plain=() packed=()
    for _ in $(seq "$rounds"); do
        plain+=("$(seconds "$libpcap" -FX -o . -r "$capture")")
        packed+=("$(seconds "$libpcap" -FX -o . -r "$capture.zst")")
    done
    printf '%-24s plain %6.2f s  zstd %6.2f s\n' "libpcap -FX, zstd copy" "$(median "${plain[@]}")" \
        "$(median "${packed[@]}")"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -rf "$work"
