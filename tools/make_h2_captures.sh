#!/bin/sh
# Makes the small HTTP/2 captures under tests/data/h2 from real traffic, in
# a network namespace of its own (only its loopback is touched):
#   h2-push-padded.pcap  nghttp to nghttpd (cleartext, prior knowledge) with
#                        padding on every frame, a server push and trailers,
#                        and a request body with trailers
#   h2-python.pcap       nghttp and curl (prior knowledge) to a python h2 server: a 103
#                        before the final head, trailers, a stream reset by
#                        the server, a POST echoed back deflated
#   h2tls-python.pcap    nghttp over TLS 1.3 (ALPN h2) with padding on every
#                        frame to the python h2 server: a push, padded DATA,
#                        trailers, a padded POST echoed back deflated; the
#                        server's key log in h2tls-python.keys
# Names given after the directory make only those captures
# (push-padded, python, tls); none: all three.
# Needs root (unshare), tcpdump, nghttp2-client, nghttp2-server, curl and
# Debian's python3-h2. Run by hand; the captures are committed, and
# tools/h2_tshark_expect.py makes their expectations.
set -e
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../tests/data/h2}
[ $# -gt 0 ] && shift
which=${*:-push-padded python tls}
mkdir -p "$out"
out=$(cd "$out" && pwd)
if [ "$BRISAND_IN_NETNS" != 1 ]; then
    BRISAND_IN_NETNS=1 exec unshare -n sh "$0" "$out" $which
fi
wanted() { case " $which " in *" $1 "*) return 0 ;; esac; return 1; }
ip link set lo up
work=$(mktemp -d)
trap 'kill $server $capture 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/htdocs"
printf '<html><body>pushed along</body></html>\n' > "$work/htdocs/index.html"
printf 'small file\n' > "$work/htdocs/small.txt"
seq 1 1000 | sed 's/$/ lines of a text that compresses/' > "$work/htdocs/big.txt"
printf 'a request body\n' > "$work/upload.txt"

capture() {  # file, port
    tcpdump -i lo -U --immediate-mode -s 0 -w "$1" "tcp port $2" 2>/dev/null &
    capture=$!
    sleep 1
}
stop_capture() {
    sleep 0.5
    kill $capture; wait $capture 2>/dev/null || true
    kill $server; wait $server 2>/dev/null || true
}

if wanted push-padded; then
nghttpd --no-tls --padding=20 --trailer='x-served-by: nghttpd' \
    --push=/index.html=/small.txt -d "$work/htdocs" 8085 &
server=$!
sleep 0.5
capture "$out/h2-push-padded.pcap" 8085
nghttp -n --padding=7 http://127.0.0.1:8085/index.html
nghttp -n --padding=7 -d "$work/upload.txt" --trailer='x-sent-by: nghttp' http://127.0.0.1:8085/big.txt
stop_capture
fi

if wanted python; then
/usr/bin/python3 "$here/h2_test_server.py" 8086 "$work/htdocs" &
server=$!
sleep 0.5
capture "$out/h2-python.pcap" 8086
nghttp -n http://127.0.0.1:8086/early/index.html http://127.0.0.1:8086/trailers/small.txt
curl -s -o /dev/null --http2-prior-knowledge http://127.0.0.1:8086/reset/big.txt || true
curl -s -o /dev/null --http2-prior-knowledge --data-binary @"$work/htdocs/big.txt" http://127.0.0.1:8086/echo
stop_capture
fi

if wanted tls; then
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 3650 \
    -subj /CN=test.local >/dev/null 2>&1
rm -f "$out/h2tls-python.keys"
/usr/bin/python3 "$here/h2_test_server.py" 8087 "$work/htdocs" "$work/cert.pem" "$work/key.pem" \
    "$out/h2tls-python.keys" &
server=$!
sleep 0.5
capture "$out/h2tls-python.pcap" 8087
nghttp -n --padding=7 https://127.0.0.1:8087/push/index.html https://127.0.0.1:8087/padded/big.txt \
    https://127.0.0.1:8087/trailers/small.txt
nghttp -n --padding=7 -d "$work/upload.txt" https://127.0.0.1:8087/echo
stop_capture
fi
( cd "$work/htdocs" && md5sum index.html small.txt big.txt ../upload.txt ) | sed "s|\.\./||" > "$out/served-files.md5"
