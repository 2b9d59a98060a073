#!/bin/bash
# Benchmark of the main job: writing every flow of a 1 GiB capture of 20,000
# connections (500 open at once) to its own file. Prints the median wall time
# and peak memory of three runs each of brisand, of the floor (split writing
# the same number of files and bytes with no decoding) and of a peer
# (tcptrace -e), with their ratios. Run by hand: bench/flows.sh [brisand]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
brisand="${1:-$root/build/brisand}"
runs=3

[ -x "$brisand" ] || { echo "no binary at $brisand (make build first)" >&2; exit 1; }
. "$here/flows_capture.sh"

# Median of $runs measurements of "$@": prints "seconds kilobytes".
median() {
    local results=()
    for _ in $(seq $runs); do results+=("$(measure "$@")"); done
    printf '%s\n' "${results[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p"
}

check_manifest() {
    python3 "$here/check_manifest.py" "$work" "$manifest"
}

echo "machine: $(nproc) cores, $(free -g | awk '/Mem:/ {print $2}') GiB; capture $(du -h "$capture" | cut -f1)"
measure "$brisand" -o . -r "$capture" >/dev/null
check_manifest

read -r b_sec b_kb <<<"$(median "$brisand" -o . -r "$capture")"
read -r f_sec f_kb <<<"$(median split -n 40000 "$capture")"
printf '%-28s %8.2f s %8d KiB\n' "brisand" "$b_sec" "$b_kb" "floor (split -n 40000)" "$f_sec" "$f_kb"
if command -v tcptrace >/dev/null; then
    read -r p_sec p_kb <<<"$(median tcptrace -e -n "$capture")"
    printf '%-28s %8.2f s %8d KiB\n' "peer (tcptrace -e -n)" "$p_sec" "$p_kb"
else
    p_sec=""
    echo "peer: tcptrace not installed (apt-get install tcptrace)"
fi
read -r m_sec m_kb <<<"$(median "$brisand" -FM -o . -r "$capture")"
printf '%-28s %8.2f s %8d KiB\n' "brisand -FM" "$m_sec" "$m_kb"
read -r t_sec t_kb <<<"$(median "$brisand" -f 100 -o . -r "$capture")"
printf '%-28s %8.2f s %8d KiB\n' "brisand -f 100 (ring 95)" "$t_sec" "$t_kb"

awk -v b="$b_sec" -v f="$f_sec" 'BEGIN { printf "brisand/floor: %.2f (target <= 1.5)\n", b / f }'
[ -n "$p_sec" ] && awk -v b="$b_sec" -v p="$p_sec" 'BEGIN { printf "peer/brisand:  %.2f (target >= 1.8)\n", p / b }'
awk -v kb="$b_kb" 'BEGIN { printf "brisand peak memory: %.1f MB (target < 100)\n", kb / 1024 }'
rm -rf "$work"
