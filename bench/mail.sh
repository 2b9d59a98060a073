#!/bin/bash
# The cost of carving mail: a capture of SMTP sessions (tools/mail/
# gen_smtp_bulk.py: 2,000 sessions, each a message with a 500,000-byte
# attachment in base64, about 1.4 GB) read without -AO, with -AO (every
# message carved as .eml with its parts decoded), and with -AO --identify;
# median seconds and peak memory of ROUNDS rounds (default 3).
# Run by hand: bench/mail.sh [brisand]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
brisand="$(bench_binary "${1:-$bench_root/build/brisand}")"
rounds="${ROUNDS:-3}"
capture="$bench_cache/smtp-2000x500k.pcap"
[ -f "$capture" ] || python3 "$bench_root/tools/mail/gen_smtp_bulk.py" --out "$capture" --sessions 2000 \
    --attachment-bytes 500000
declare -A seconds peaks
for round in $(seq "$rounds"); do
    for name in plain ao identify; do
        case "$name" in
        plain) options=() ;;
        ao) options=(-AO) ;;
        identify) options=(-AO --identify) ;;
        esac
        read -r s kib <<<"$(timed_run "$bench_cache/mail-work" "%e %M" "$brisand" "${options[@]}" -o . -r "$capture")"
        seconds[$name]+="$s "
        peaks[$name]+="$kib "
    done
done
for name in plain ao identify; do
    printf '%-9s %7.2f s  peak %7.1f MB\n' "$name" "$(median <<<"${seconds[$name]}")" \
        "$(awk -v k="$(median <<<"${peaks[$name]}")" 'BEGIN { print k / 1024 }')"
done
rm -rf "$bench_cache/mail-work"
