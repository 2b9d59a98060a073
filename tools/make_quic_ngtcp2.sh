#!/usr/bin/env bash
# QUIC v1 with key updates and a client's move to a new port, on IPv4
# loopback in a network namespace of its own: ngtcp2's example server and
# client (Debian's ngtcp2-server and ngtcp2-client, GnuTLS) fetch one file
# over HTTP/3; tcpdump captures, SSLKEYLOGFILE keeps the secrets. The
# client updates its keys every KEY_UPDATE and changes its local port after
# MOVE; the server's segmentation offload leaves several packets in one
# captured datagram. With RESUME=1 a first, uncaptured fetch leaves a session
# and transport parameters, and the captured one resumes with 0-RTT (its
# request in a 0-RTT packet), without key updates or a move.
# CIPHERS=... (GnuTLS priorities, e.g. "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305")
# chooses the client's suites. NO_GSO=1 turns the loopback's segmentation
# offload off (ethtool), so every packet is captured as a datagram of its
# own, as on a wire: tshark then opens each, for a fair comparison.
# Usage: make_quic_ngtcp2.sh OUTDIR FILE (FILE under OUTDIR/site)
set -u
out=$(readlink -f "$1"); file=$2
[ "${INNER:-}" = 1 ] || exec unshare -n env INNER=1 bash "$0" "$out" "$file"
ip link set lo up
[ "${NO_GSO:-}" != 1 ] || ethtool -K lo tx-udp-segmentation off gso off
cd "$out"
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 30 -subj /CN=localhost 2>/dev/null
gtlsserver -q -d site 127.0.0.1 4433 key.pem cert.pem > server.log 2>&1 &
sp=$!
options="--key-update=${KEY_UPDATE:-2ms} --change-local-addr=${MOVE:-5ms}"
[ -z "${CIPHERS:-}" ] || options="$options --ciphers=$CIPHERS"
if [ "${RESUME:-}" = 1 ]; then
  sleep 1
  options="--session-file=$out/session --tp-file=$out/transport-parameters"
  timeout 20 gtlsclient -q --exit-on-all-streams-close $options 127.0.0.1 4433 "https://localhost:4433/$file" \
    > first-client.log 2>&1
fi
tcpdump -i lo -s 0 -B 32768 -w quic.pcap -U udp > tcpdump.log 2>&1 &
tp=$!
sleep 1
SSLKEYLOGFILE=$out/quic.keys timeout 20 gtlsclient -q --exit-on-all-streams-close $options \
  127.0.0.1 4433 "https://localhost:4433/$file" > client.log 2>&1
sleep 2
kill $tp; wait $tp; kill $sp; wait $sp 2>/dev/null
(cd site && md5sum "$file") > served-files.md5
