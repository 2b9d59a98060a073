#!/bin/sh
# Makes the small TLS captures of tests/data/tls that the shared set lacks,
# each with its key log: real OpenSSL and curl traffic on the loopback of a
# network namespace of its own, captured with tcpdump. Run as root:
#   sh tools/make_tls_captures.sh OUTDIR [SCENARIO...]
# Needs openssl, curl, tcpdump, python3 and unshare (util-linux).
set -e
here=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

server() {  # s_server options; serves the working directory on 4433
    openssl s_server -quiet -accept 4433 -cert cert.pem -key key.pem "$@" >/dev/null 2>&1 &
    server_pid=$!
    sleep 0.5
}

# A talking s_server: its lines come slowly, so that the client's commands
# come between them.
talking_server() {
    (sleep 1; printf 'server line\n'; sleep 4) | openssl s_server -accept 4433 -cert cert.pem -key key.pem "$@" \
        >/dev/null 2>&1 &
    server_pid=$!
    sleep 0.5
}

fetch() {  # curl options; the path last
    SSLKEYLOGFILE=$keys curl -sk "$@" >/dev/null
}

# One scenario, run inside the namespace with lo up and tcpdump running.
scenario() {
    case $1 in
    ccm)  # TLS 1.3 CCM suites: one connection each
        server -WWW -ciphersuites TLS_AES_128_CCM_SHA256:TLS_AES_128_CCM_8_SHA256
        fetch --tls13-ciphers TLS_AES_128_CCM_SHA256 https://127.0.0.1:4433/big.txt
        fetch --tls13-ciphers TLS_AES_128_CCM_8_SHA256 https://127.0.0.1:4433/index.html ;;
    mte)  # TLS 1.2 CBC with MAC-then-encrypt
        server -WWW -tls1_2 -no_etm -cipher ECDHE-RSA-AES128-SHA256:AES256-SHA
        fetch --tlsv1.2 --tls-max 1.2 --ciphers ECDHE-RSA-AES128-SHA256 https://127.0.0.1:4433/big.txt
        fetch --tlsv1.2 --tls-max 1.2 --ciphers AES256-SHA https://127.0.0.1:4433/index.html ;;
    hrr)  # the server takes P-256 only; curl's first share is X25519
        server -WWW -groups P-256
        fetch --curves X25519:P-256 https://127.0.0.1:4433/index.html ;;
    keyupdate)  # s_client's K asks for an update and makes the server update too; twice
        talking_server -keylogfile "$keys"
        (printf 'first line from the client\n'; sleep 0.3; printf 'K\n'; sleep 0.3; printf 'second line\n'
         sleep 0.3; printf 'K\n'; sleep 0.3; printf 'third line\n'; sleep 1.5) |
            openssl s_client -connect 127.0.0.1:4433 -tls1_3 >/dev/null 2>&1 || true ;;
    reneg)  # client-initiated renegotiation in TLS 1.2, twice
        talking_server -tls1_2 -client_renegotiation -keylogfile "$keys"
        (printf 'before renegotiation\n'; sleep 0.3; printf 'R\n'; sleep 0.5; printf 'after renegotiation\n'
         sleep 0.3; printf 'R\n'; sleep 0.5; printf 'after the second\n'; sleep 1.5) |
            openssl s_client -connect 127.0.0.1:4433 -tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256 \
                >/dev/null 2>&1 || true ;;
    early)  # 0-RTT: a first connection keeps its session, the second sends early data with it and
            # the server takes it; a server started anew cannot resume it and rejects the third's
        talking_server -early_data -keylogfile "$keys"
        printf 'GET /index.html HTTP/1.0\r\n\r\n' >early-request
        (sleep 0.5; printf 'first connection\n'; sleep 1) |
            openssl s_client -connect 127.0.0.1:4433 -tls1_3 -sess_out session.pem >/dev/null 2>&1 || true
        (sleep 1.5) | openssl s_client -connect 127.0.0.1:4433 -tls1_3 -sess_in session.pem \
            -early_data early-request >/dev/null 2>&1 || true
        kill "$server_pid" 2>/dev/null || true
        sleep 0.3
        talking_server -early_data -keylogfile "$keys"
        (sleep 1.5) | openssl s_client -connect 127.0.0.1:4433 -tls1_3 -sess_in session.pem \
            -early_data early-request >/dev/null 2>&1 || true ;;
    esac
    sleep 0.3
    kill "$server_pid" 2>/dev/null || true
}

if [ "$1" = "--inside" ]; then
    name=$2
    keys=$PWD/$name.keys
    ip link set lo up mtu 1500  # segments as on Ethernet, so records span several
    tcpdump -i lo -U -s 0 -w "$name.pcap" tcp port 4433 2>/dev/null &
    tcpdump_pid=$!
    sleep 2  # tcpdump is listening by then
    scenario "$name"
    sleep 0.5
    kill "$tcpdump_pid"
    wait "$tcpdump_pid" 2>/dev/null || true
    exit 0
fi

out=$(cd "${1:?output directory}" && pwd)
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 3650 \
    -subj /CN=brisand.test >/dev/null 2>&1
# The served files: a short page and a longer text, so that records fill up.
printf 'hello from the namespace of this test\n' >index.html
python3 -c "import sys; sys.stdout.write(''.join('line %05d of the served text\n' % i for i in range(1200)))" >big.txt
for name in ${*:-ccm mte hrr keyupdate reneg early}; do
    rm -f "$name.keys"
    unshare -n sh "$here" --inside "$name"
    cp "$name.pcap" "$name.keys" "$out/"
done
cp index.html big.txt "$out/"
