#!/bin/bash
# How long the HTML index takes to open in headless chromium pinned to two
# cores, at the table's bound: 50,000 flow rows and 50,000 object rows (a
# gen_flows.py capture of 24,500 connections, 49,000 flows, and bench/http.sh's
# capture of 1,000 flows and 75,000 objects, read together with -a). Each
# round times chromium writing a screenshot of the page (parsed, its script
# run, laid out and painted) and, for what chromium itself costs, of an empty
# page; prints the medians, and what the page's own script measured from its
# start to its first rows drawn (data-rendered-ms on the page's root, when it
# sets one).
# Run by hand: bench/page_open.sh [brisand] (ROUNDS=5 by default; CORES=0,1).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
brisand="$(bench_binary "${1:-$root/build/brisand}")"
rounds="${ROUNDS:-5}"
cores="${CORES:-0,1}"
chromium="$(command -v chromium || command -v chromium-browser)" || { echo "needs chromium" >&2; exit 1; }
work="${BENCH_WORK:-$bench_cache/page-work}"

flows_capture="$bench_cache/page-flows-24500.pcap"
flows_manifest="$bench_cache/page-flows-24500.manifest"
make_flows "$flows_capture" "$flows_manifest" --flows 24500 --concurrent 100 --bytes 2000 --request 200
http_capture="$bench_cache/http-25000x500.pcap"
[ -f "$http_capture" ] || {
    echo "making $http_capture (once)..."
    python3 "$root/tools/make_http_heavy.py" --out "$http_capture.part" --connections 500 --exchanges 50
    mv "$http_capture.part" "$http_capture"
}

rm -rf "$work" && mkdir -p "$work/out"
"$brisand" -a --html "$work/out/index.html" -o "$work/out" -r "$flows_capture" -r "$http_capture" >/dev/null
printf '<!DOCTYPE html><html><head><title>empty</title></head><body></body></html>\n' >"$work/empty.html"

# open PAGE: chromium's wall time in seconds to write the page's screenshot.
open_page() {
    local profile start end
    profile="$(mktemp -d "$work/profile.XXXXXX")"
    start="$(date +%s.%N)"
    taskset -c "$cores" "$chromium" --headless --disable-gpu --no-sandbox --disable-background-networking \
        --disable-component-update --disable-sync --no-first-run --user-data-dir="$profile" \
        --window-size=1200,1400 --screenshot="$work/shot.png" "file://$1" >/dev/null 2>&1
    end="$(date +%s.%N)"
    rm -rf "$profile"
    echo "$end - $start" | bc
}

# The script's own figure, from the DOM as chromium leaves it.
rendered_ms() {
    taskset -c "$cores" "$chromium" --headless --disable-gpu --no-sandbox --no-first-run \
        --user-data-dir="$(mktemp -d "$work/profile.XXXXXX")" --dump-dom "file://$1" 2>/dev/null |
        grep -o 'data-rendered-ms="[0-9.]*"' | grep -o '[0-9.]*' || echo "-"
}

page_times="" empty_times=""
for ((round = 0; round < rounds; round++)); do
    page_times+="$(open_page "$work/out/index.html") "
    empty_times+="$(open_page "$work/empty.html") "
done
flows=$(grep -o '<li>flows: [0-9,]*' "$work/out/index.html" | head -1 | grep -o '[0-9,]*$')
echo "page: $(du -b "$work/out/index.html" | cut -f1) bytes, flows: $flows, cores $cores, $rounds rounds"
echo "| page | open s (median) | empty page s (median) | script to first rows ms |"
echo "|---|---|---|---|"
echo "| $(basename "$brisand") | $(echo "$page_times" | median) | $(echo "$empty_times" | median) |" \
     "$(rendered_ms "$work/out/index.html") |"
