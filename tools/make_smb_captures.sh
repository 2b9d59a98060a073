#!/bin/bash
# Makes the captures of tests/data/smb: Debian's smbd and smbclient on the
# loopback of a network namespace of this script's own, captured with
# tcpdump. Each case is one smbclient connection, as the user root (a
# password in the case's own passdb: a guest session can neither sign nor
# encrypt):
#   smb3-plain     get of a small text file and of a 2 MiB file (read in
#                  nine READs of 4 credits each), put of a 300 kB file (in
#                  three WRITEs)
#   smb3-signed    the same small get and the put, with mandatory signing
#   smb3-encrypted a get with "smb encrypt = required": nothing to carve
#   smb2-dialect   a get and a put over SMB 2.1 (-m SMB2_10)
#   smb3-loss      smb3-plain in 1448-byte segments, 1% of them removed
#                  (tools/smb_loss_capture.py)
# Then writes sent.md5 (every file sent, by name), and for each capture
# tshark --export-objects smb's files' MD5s (<case>.tshark).
# Run as root:  tools/make_smb_captures.sh OUTDIR
# For the benchmark, one connection with a get and a put of MIB MiB each
# (random bytes), captured into FILE:  tools/make_smb_captures.sh --bench MIB FILE
set -eu
bench_mib=""
if [ "$1" = "--bench" ]; then
    bench_mib=$2
    out=$(realpath "$(dirname "$3")")
    bench_name=$(basename "$3" .pcap)
else
    out=$(realpath "$1")
fi
if [ -z "${IN_SMB_NS:-}" ]; then
    exec env IN_SMB_NS=1 unshare -n "$0" "$@"
fi
ip link set lo up
work=$(mktemp -d)
trap 'for p in "$work"/*/run/smbd.pid; do [ -f "$p" ] && kill "$(cat "$p")" 2>/dev/null; done; rm -rf "$work"' EXIT

python3 - "$work/files" "$bench_mib" <<'PY'
import os, random, sys
d = sys.argv[1]; os.makedirs(d)
if sys.argv[2]:
    for name in ("large.bin", "upload.bin"):
        with open(os.path.join(d, name), "wb") as f:
            for _ in range(int(sys.argv[2])):
                f.write(os.urandom(1 << 20))
    open(os.path.join(d, "notes.txt"), "wb").write(b"bench\n")
    sys.exit(0)
rng = random.Random(20270105)
words = "share tree create read write close credit offset evidence file handle".split()
open(os.path.join(d, "notes.txt"), "wb").write(" ".join(rng.choice(words) for _ in range(1500)).encode())
open(os.path.join(d, "large.bin"), "wb").write(bytes(rng.getrandbits(8) for _ in range(2 * 1024 * 1024 + 1234)))
open(os.path.join(d, "upload.bin"), "wb").write(bytes(rng.getrandbits(8) for _ in range(300000)))
open(os.path.join(d, "small up.txt"), "wb").write(b"a short upload\n" * 40)
PY

run_case() {  # name, extra smb.conf lines, smbclient protocol, smbclient commands
    local name=$1 extra=$2 proto=$3 cmds=$4 dir="$work/$1"
    mkdir -p "$dir"/{priv,lock,state,cache,run,log,share,got}
    cp "$work/files/notes.txt" "$work/files/large.bin" "$dir/share/"
    cat > "$dir/smb.conf" <<CONF
[global]
  workgroup = TEST
  server role = standalone server
  map to guest = Bad User
  guest account = root
  private dir = $dir/priv
  lock directory = $dir/lock
  state directory = $dir/state
  cache directory = $dir/cache
  pid directory = $dir/run
  log file = $dir/log/%m.log
  smb ports = 445
  server min protocol = SMB2
  disable netbios = yes
  load printers = no
  printing = bsd
  printcap name = /dev/null
$extra
[share]
  path = $dir/share
  read only = no
  guest ok = yes
  force user = root
CONF
    printf 'Evidence1\nEvidence1\n' | smbpasswd -c "$dir/smb.conf" -a -s root >/dev/null
    smbd -D -s "$dir/smb.conf"
    for _ in $(seq 50); do ss -ltn | grep -q ':445 ' && break; sleep 0.1; done
    tcpdump -i lo -s 0 -B 131072 -w "$out/$name.pcap" -U tcp port 445 2>/dev/null &
    local dump=$!
    sleep 1
    (cd "$work/files" && smbclient //127.0.0.1/share -U 'root%Evidence1' -s "$dir/smb.conf" -m "$proto" -c "$cmds") >/dev/null
    sleep 1
    kill "$dump"; wait "$dump" || true
    kill "$(cat "$dir/run/smbd.pid")"; sleep 0.5
}

if [ -n "$bench_mib" ]; then
    run_case "$bench_name" "  server signing = disabled
  smb encrypt = off" SMB3 "get large.bin $work/got-large; put upload.bin upload.bin"
    exit 0
fi
run_case smb3-plain "  server signing = disabled
  smb encrypt = off
  smb2 max read = 262144
  smb2 max write = 131072" SMB3 \
    "get notes.txt $work/got-notes; get large.bin $work/got-large; put upload.bin upload.bin"
run_case smb3-signed "  server signing = mandatory
  smb encrypt = off" SMB3 \
    "get notes.txt $work/got-notes2; put \"small up.txt\" \"small up.txt\""
run_case smb3-encrypted "  server signing = disabled
  smb encrypt = required" SMB3 "get notes.txt $work/got-notes3"
run_case smb2-dialect "  server signing = disabled
  smb encrypt = off" SMB2_10 "get notes.txt $work/got-notes4; put \"small up.txt\" up21.txt"

/usr/bin/python3 "$(dirname "$0")/smb_loss_capture.py" "$out"
(cd "$work/files" && md5sum notes.txt large.bin upload.bin "small up.txt") > "$out/sent.md5"
for c in smb3-plain smb3-signed smb3-encrypted smb2-dialect smb3-loss; do
    rm -rf "$work/export"; mkdir "$work/export"
    tshark -Q -r "$out/$c.pcap" --export-objects "smb,$work/export" >/dev/null 2>&1 || true
    (cd "$work/export" && find . -type f -printf '%P\n' | sort | while read -r f; do md5sum "$f"; done) \
        > "$out/$c.tshark"
done
