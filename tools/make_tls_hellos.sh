#!/bin/sh
# Real TLS handshakes of odd shapes, for the hello parsers and JA3: OpenSSL's
# s_client against s_server on the loopback of a network namespace of their
# own, and wget (built with GnuTLS, as Debian builds it) against s_server,
# captured by tcpdump. Needs root (unshare -n), openssl, wget and tcpdump.
#   tools/make_tls_hellos.sh OUT.pcap OUT.keys
# What it holds, port by port:
#   4431  TLS 1.3 HelloRetryRequest: the client's share is X25519, the server takes only P-256
#   4432  TLS 1.2 resumed by session ID (-reconnect: one full handshake, five resumptions)
#   4433  TLS 1.2 resumed by a session ticket
#   4434  TLS 1.3 resumed by PSK with early data
#   4435  TLS 1.0, then TLS 1.1
#   4436  TLS 1.2 with SNI and ALPN chosen in the ServerHello, no encrypt-then-MAC
#   4437  TLS 1.2, records of at most 512 bytes both ways: a 2 KB ClientHello of a
#         long ALPN list over five records, the server's certificate over several
#   4438  TLS 1.3 without middlebox compatibility: an empty session ID
#   4439  GnuTLS (wget) with TLS 1.3, then 4440 with TLS 1.2
set -e
out=$(realpath "$1")
keys=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 3650 \
    -subj /CN=example.test 2>/dev/null
printf 'GET / HTTP/1.0\r\n\r\n' > request
: > "$keys"
long_alpn=$(python3 -c 'print(",".join("proto-%02d-%s" % (i, "x" * 40) for i in range(40)))')

unshare -n sh -s "$out" "$keys" "$long_alpn" <<'INNER'
set -e
out=$1; keys=$2; long_alpn=$3
ip link set lo up
tcpdump -i lo -U -s 0 -w "$out" tcp 2>/dev/null &
dump=$!
sleep 1
serve() {  # port, options...
    port=$1; shift
    openssl s_server -accept "$port" -cert cert.pem -key key.pem -www "$@" >/dev/null 2>&1 &
    echo $! >> servers
    sleep 0.3
}
# s_server takes early data only in its echo mode, which ends with its input.
serve_echo() {  # port, options...
    port=$1; shift
    (sleep 30 & echo $! >> servers; wait) | openssl s_server -accept "$port" -cert cert.pem -key key.pem "$@" >/dev/null 2>&1 &
    echo $! >> servers
    sleep 0.3
}
ask() {  # port, options...
    port=$1; shift
    (cat request; sleep 0.5) | openssl s_client -connect 127.0.0.1:"$port" -keylogfile "$keys" \
        "$@" >/dev/null 2>&1 || true
}
serve 4431 -groups P-256
ask 4431 -groups X25519:P-256
serve 4432 -tls1_2 -no_ticket
ask 4432 -tls1_2 -reconnect
serve 4433 -tls1_2
ask 4433 -tls1_2 -sess_out t12.sess
ask 4433 -tls1_2 -sess_in t12.sess
serve_echo 4434 -early_data
ask 4434 -sess_out t13.sess
ask 4434 -sess_in t13.sess -early_data request
serve 4435 -cipher DEFAULT:@SECLEVEL=0 -min_protocol TLSv1
ask 4435 -tls1 -cipher DEFAULT:@SECLEVEL=0
ask 4435 -tls1_1 -cipher DEFAULT:@SECLEVEL=0
serve 4436 -tls1_2 -alpn h2,http/1.1
ask 4436 -tls1_2 -servername example.test -alpn h2,http/1.1 -no_etm
serve 4437 -tls1_2 -max_send_frag 512 -alpn "proto-39-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
ask 4437 -tls1_2 -max_send_frag 512 -alpn "$long_alpn"
serve 4438
ask 4438 -no_middlebox
serve 4439
serve 4440 -tls1_2
for port in 4439 4440; do
    SSLKEYLOGFILE="$keys" wget -q --no-check-certificate -O /dev/null https://127.0.0.1:$port/ || true
done
sleep 1
kill $(cat servers) 2>/dev/null || true
kill $dump
wait $dump 2>/dev/null || true
INNER
