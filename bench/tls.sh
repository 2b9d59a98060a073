#!/bin/bash
# Benchmark of TLS decryption: a capture of 504 MiB (21 connections, each
# fetching a 24 MiB file of random bytes from nginx: TLS 1.3 with the three
# AEAD suites and TLS 1.2 with AES-GCM, ChaCha20 and AES-CBC, three rounds)
# made once in a network namespace of its own (tools/make_tls_bench_capture.sh,
# as root), with its key log. Runs brisand without keys, brisand -a with the
# key log, and tshark exporting the same HTTP objects, in interleaved
# rounds; prints the median wall time, CPU time and peak memory of each,
# and checks that every fetch's body is among the objects of both. The
# decryption's throughput per core is set against openssl speed's
# AES-128-GCM on this machine twice: the CPU time --tls-keylog adds to the
# run without keys (opening the records, writing -TLS and its MD5), and,
# when perf is there, the CPU time spent in libcrypto alone.
# Run by hand: bench/tls.sh [brisand] (ROUNDS=3 by default).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
brisand="$(bench_binary "${1:-$root/build/brisand}")"
work="${BENCH_WORK:-$bench_cache/work}"
capture="$bench_cache/tls-21x24MiB.pcap"
keys="$bench_cache/tls-21x24MiB.keys"
rounds="${ROUNDS:-3}"
fetches=21

if [ ! -f "$capture" ] || [ ! -f "$keys" ]; then
    echo "making $capture (once)..."
    sh "$root/tools/make_tls_bench_capture.sh" "$capture.part" "$keys" 24 3
    mv "$capture.part.served.md5" "$capture.served.md5"
    rm -f "$capture.part.served"
    mv "$capture.part" "$capture"
fi
command -v tshark >/dev/null || { echo "needs tshark" >&2; exit 1; }
served="$(cat "$capture.served.md5")"

names=("brisand, no keys" "brisand -a --tls-keylog" "tshark --export-objects http" "brisand --tls-keylog")
commands=("$brisand -o . -r $capture"
          "$brisand -a -o . --tls-keylog $keys -r $capture"
          "tshark -r $capture -o tls.keylog_file:$keys -q --export-objects http,objects"
          "$brisand -o . --tls-keylog $keys -r $capture")
declare -A wall cpu memory
for ((round = 0; round < rounds; round++)); do
    for i in "${!commands[@]}"; do
        read -r seconds user system kilobytes <<<"$(timed_run "$work" "%e %U %S %M" ${commands[$i]})"
        wall[$i]+="$seconds "
        cpu[$i]+="$(echo "$user + $system" | bc) "
        memory[$i]+="$kilobytes "
        # The objects of the last run of each are checked against the served file.
        if [ "$i" = 1 ]; then
            found=$(md5sum "$work"/*-TLS-HTTP-*-BODY | grep -c "^$served" || true)
            plaintext=$(cat "$work"/*-TLS | wc -c)
            echo "brisand: $found of $fetches bodies are the served file; $plaintext bytes decrypted"
        fi
        if [ "$i" = 2 ]; then
            found=$(md5sum "$work"/objects/* | grep -c "^$served" || true)
            echo "tshark: $found of $fetches objects are the served file"
        fi
    done
done

median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
echo
echo "| run | wall s (median of $rounds) | CPU s | peak memory MiB |"
echo "|---|---|---|---|"
for i in "${!commands[@]}"; do
    echo "| ${names[$i]} | $(echo "${wall[$i]}" | median) | $(echo "${cpu[$i]}" | median) |" \
         "$(( $(echo "${memory[$i]}" | median) / 1024 )) |"
done
added=$(echo "$(echo "${cpu[3]}" | median) - $(echo "${cpu[0]}" | median)" | bc)
echo
echo "decryption with -TLS written and summed: ${added} s of CPU for ${plaintext} bytes:" \
     "$(echo "$plaintext / $added / 1048576" | bc) MiB/s per core"
if command -v perf >/dev/null; then
    rm -rf "$work" && mkdir -p "$work"
    (cd "$work" && perf record -q -o "$bench_cache/perf.data" ${commands[3]} >/dev/null 2>&1)
    share=$(perf report -q -i "$bench_cache/perf.data" --sort dso --stdio 2>/dev/null |
            awk '/libcrypto/ {gsub("%", "", $1); print $1}')
    crypto=$(echo "$(echo "${cpu[3]}" | median) * $share / 100" | bc -l)
    echo "of which libcrypto: ${share}% of the run's samples, about $(printf %.2f "$crypto") s:" \
         "$(echo "$plaintext / $crypto / 1048576" | bc) MiB/s per core"
fi
openssl speed -evp aes-128-gcm -bytes 16384 -seconds 3 2>/dev/null | grep -i "^aes-128-gcm"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
