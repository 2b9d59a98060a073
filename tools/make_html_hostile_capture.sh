#!/bin/sh
# Makes tests/data/html-hostile.pcap from real traffic, in a network
# namespace of its own (only its loopback is touched): curl against
# python3's http.server, asking for names and sending a Host that would be
# markup or script if the HTML index let them through: a served file whose
# name is an <img onerror>, a path of "</script><script>", one opening a
# comment, and a Host of an <svg onload>, each of which would set the
# page's title. Needs root (unshare), tcpdump, curl and python3. Run by
# hand; the capture is committed.
set -e
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../tests/data}
mkdir -p "$out"
out=$(cd "$out" && pwd)
if [ "$BRISAND_IN_NETNS" != 1 ]; then
    BRISAND_IN_NETNS=1 exec unshare -n sh "$0" "$out"
fi
ip link set lo up
work=$(mktemp -d)
trap 'kill $server $capture 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/htdocs"
printf 'hostile\n' > "$work/htdocs/<img src=x onerror=document.title='pwned'>.html"
printf 'quotes\n' > "$work/htdocs/a\"b'c.txt"
(cd "$work/htdocs" && exec python3 -m http.server 8080 --bind 127.0.0.1) >/dev/null 2>&1 &
server=$!
# Its own user cannot write into a directory of root's: tcpdump keeps root.
tcpdump -Z root -i lo -U --immediate-mode -s 0 -w "$work/html-hostile.pcap" "tcp port 8080" 2>/dev/null &
capture=$!
sleep 1
url=http://127.0.0.1:8080
curl -s -o /dev/null "$url/%3Cimg%20src=x%20onerror=document.title='pwned'%3E.html"
curl -s -o /dev/null --path-as-is "$url/</script><script>document.title='pwned'</script>"
curl -s -o /dev/null -H "Host: <svg/onload=document.title='pwned'>" "$url/a%22b'c.txt"
curl -s -o /dev/null --path-as-is "$url/<!--<script>document.title='pwned'//-->"
sleep 1
kill $capture
wait $capture || true
cp "$work/html-hostile.pcap" "$out/html-hostile.pcap"
