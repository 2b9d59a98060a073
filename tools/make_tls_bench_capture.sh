#!/bin/sh
# Makes the TLS benchmark's capture: nginx serving one file over TLS 1.3
# and TLS 1.2 on the loopback of a network namespace of its own, curl
# fetching it once per suite, rounds after rounds, with SSLKEYLOGFILE; the
# traffic captured by tcpdump. Run as root:
#   sh tools/make_tls_bench_capture.sh CAPTURE KEYLOG SERVED_FILE_MIB ROUNDS
# The served file (random bytes, so that nothing compresses) is left as
# CAPTURE.served, with its md5 in CAPTURE.served.md5.
set -e
here=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
suites13="TLS_AES_128_GCM_SHA256 TLS_AES_256_GCM_SHA384 TLS_CHACHA20_POLY1305_SHA256"
suites12="ECDHE-RSA-AES128-GCM-SHA256 ECDHE-RSA-AES256-GCM-SHA384 ECDHE-RSA-CHACHA20-POLY1305 ECDHE-RSA-AES128-SHA256"

if [ "$1" = "--inside" ]; then
    capture=$2 keys=$3 rounds=$4 work=$5
    ip link set lo up
    nginx -p "$work" -c "$work/nginx.conf"
    tcpdump -i lo -U -B 262144 -s 0 -w "$capture" tcp port 8443 2>"$work/tcpdump.err" &
    tcpdump_pid=$!
    sleep 2
    round=0
    while [ "$round" -lt "$rounds" ]; do
        for suite in $suites13; do
            SSLKEYLOGFILE=$keys curl -sk --tlsv1.3 --tls13-ciphers "$suite" -o /dev/null \
                https://127.0.0.1:8443/served
        done
        for suite in $suites12; do
            SSLKEYLOGFILE=$keys curl -sk --tlsv1.2 --tls-max 1.2 --ciphers "$suite" -o /dev/null \
                https://127.0.0.1:8443/served
        done
        round=$((round + 1))
    done
    sleep 1
    kill "$tcpdump_pid"
    wait "$tcpdump_pid" 2>/dev/null || true
    kill "$(cat "$work/nginx.pid")"
    cat "$work/tcpdump.err" >&2
    exit 0
fi

capture=$(realpath "$1") keys=$(realpath "$2") mib=$3 rounds=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/logs" "$work/html"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 3650 \
    -subj /CN=brisand.bench >/dev/null 2>&1
head -c "$((mib << 20))" /dev/urandom >"$work/html/served"
cat >"$work/nginx.conf" <<CONF
daemon on;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events {}
http {
    access_log off;
    client_body_temp_path $work;
    server {
        listen 127.0.0.1:8443 ssl;
        ssl_certificate $work/cert.pem;
        ssl_certificate_key $work/key.pem;
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_ciphers ALL;
        root $work/html;
        default_type application/octet-stream;
    }
}
CONF
rm -f "$keys"
unshare -n sh "$here" --inside "$capture" "$keys" "$rounds" "$work"
cp "$work/html/served" "$capture.served"
md5sum <"$work/html/served" | cut -d' ' -f1 >"$capture.served.md5"
