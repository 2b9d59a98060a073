#!/usr/bin/env bash
# Makes tests/data/quic/h3/: HTTP/3 captures of headless chromium against
# caddy in a network namespace of their own, through ../shared/tools/make_h3.sh
# (caddy, chromium, tcpdump, openssl from Debian). One page that pulls
# twelve files on one connection, many streams at once (text that caddy
# gzips, binary it sends as is, an empty file); then a 2 MB text and a
# 1 MB binary, each on a connection of its own. Run as root, once, to make
# test data: nothing at test time runs this.
#   usage: tools/make_h3_captures.sh [MAKE_H3_SCRIPT]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
make_h3=${1:-$here/../shared/tools/make_h3.sh}
out=$here/tests/data/quic/h3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
site=$work/site
mkdir -p "$site"
# Text files of repeated lines (gzip-coded by caddy), binary ones of
# pseudo-random bytes (sent as they are), each made the same on every run.
for i in 1 2 3 4 5 6; do
    python3 -c "import sys; sys.stdout.write(''.join('line %d of text file $i, padded to compress well\n' % n for n in range(400 * $i)))" > "$site/text$i.txt"
done
for i in 1 2 3 4 5; do
    python3 -c "import random, sys; r = random.Random($i); sys.stdout.buffer.write(bytes(r.getrandbits(8) for _ in range(7000 * $i + 13)))" > "$site/blob$i.bin"
done
: > "$site/empty.txt"
python3 -c "import sys; sys.stdout.write(''.join('%08d a long text sent gzip-coded over HTTP/3\n' % n for n in range(50000)))" > "$site/large.txt"
python3 -c "import random, sys; r = random.Random(99); sys.stdout.buffer.write(r.randbytes(1000000))" > "$site/large.bin"
{
    echo '<!doctype html><html><head><title>many</title>'
    for i in 1 2 3 4 5 6; do echo "<link rel=\"preload\" href=\"text$i.txt\" as=\"fetch\" crossorigin>"; done
    for i in 1 2 3 4 5; do echo "<link rel=\"preload\" href=\"blob$i.bin\" as=\"fetch\" crossorigin>"; done
    echo '<link rel="preload" href="empty.txt" as="fetch" crossorigin>'
    echo '</head><body><script>'
    echo 'Promise.all(['
    for i in 1 2 3 4 5 6; do echo "fetch('text$i.txt'),"; done
    for i in 1 2 3 4 5; do echo "fetch('blob$i.bin'),"; done
    echo "fetch('empty.txt')].map(p => p.then(r => r.arrayBuffer()))).then(() => { document.body.dataset.done = 1; });"
    echo '</script></body></html>'
} > "$site/many.html"
bash "$make_h3" "$work" many.html large.txt large.bin
mkdir -p "$out"
cp "$work/h3.pcap" "$out/h3-many.pcap"
cp "$work/h3.keys" "$out/h3-many.keys"
(cd "$site" && md5sum many.html text*.txt blob*.bin empty.txt large.txt large.bin) > "$out/served-files.md5"
ls -l "$out"
