#!/bin/bash
# Benchmark of SMB carving: one smbclient connection to smbd in a network
# namespace (tools/make_smb_captures.sh --bench, as root), a get and a put
# of MIB MiB each. Prints the medians of ROUNDS interleaved rounds of: no
# carving, and -AO (the SMB stage: both directions walked, every file
# written at its offsets and digested from disk); their difference is
# what the stage costs.
# Run by hand: bench/smb.sh [brisand]   (MIB, ROUNDS)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
brisand="$(bench_binary "${1:-$bench_root/build/brisand}")"
mib="${MIB:-512}"
rounds="${ROUNDS:-3}"
capture="$bench_cache/smb-${mib}mib.pcap"
if [ ! -f "$capture" ]; then
    echo "making $capture (once)..."
    "$bench_root/tools/make_smb_captures.sh" --bench "$mib" "$capture"
fi
echo "capture: $(du -h "$capture" | cut -f1), a get and a put of $mib MiB each"

declare -A wall cpu peak
names=("no carving" "-AO (SMB files)")
for ((round = 0; round < rounds; round++)); do
    for i in 0 1; do
        case $i in
        0) set -- "$brisand" -o out -r "$capture" ;;
        1) set -- "$brisand" -AO -o out -r "$capture" ;;
        esac
        read -r e u s m < <(timed_run "$bench_cache/smb-run" "%e %U %S %M" "$@")
        wall[$i]+="$e "
        cpu[$i]+="$(echo "$u + $s" | bc) "
        peak[$i]+="$m "
    done
done
printf '| %-20s | %8s | %9s | %9s |\n' run wall user+sys "peak MB"
for i in 0 1; do
    printf '| %-20s | %7ss | %8ss | %9.1f |\n' "${names[$i]}" "$(echo "${wall[$i]}" | median)" \
        "$(echo "${cpu[$i]}" | median)" "$(echo "$(echo "${peak[$i]}" | median) / 1000" | bc -l)"
done
objects=$(ls "$bench_cache/smb-run/out" | grep -c -- '-SMB-' || true)
echo "objects carved in the last -AO run: $objects"
