#!/bin/sh
# Installs the Debian packages the build (and, with "test", the tests; with
# "bench", the benchmarks) need, when missing. Runs apt-get only as root;
# otherwise names what is missing.
#   build: compiler, CMake, pkg-config, zlib, libpcap, brotli and zstd
#          decoders, libnghttp2 (HPACK), libnghttp3 (QPACK), ISA-L (the faster gzip inflater; the
#          build falls back to zlib without it), libcrypto (TLS decryption,
#          the SHA-1 of the Community ID), expat (the merge of shards'
#          reports), libmagic (what each carved object is), libyara (--yara's rules),
#          GoogleTest, python3 (the configured test tree runs the
#          end-to-end tests and the capture generator with it)
#   test:  also xmllint (the reports are parsed), python3-jsonschema (the
#          JSON records are validated), python3-yaml (the Kubernetes Job is
#          read), clang with its runtime (the fuzz
#          targets), dpkg-dev (the package is built), lintian (it is
#          checked), man-db, GNU parallel (the shards run under it),
#          chromium (the HTML index is rendered headless; without it that
#          test skips and says so), curl (it fetches from the live test's
#          server), iproute2 (ip brings up the namespaces' loopback),
#          util-linux and mount (unshare makes the namespaces; a tmpfs
#          makes a full disk), strace (the writers' opens are traced),
#          bash-completion (the completion is run), slurm-wlm and munge
#          (the Slurm recipe runs on a cluster of one node), clang-format
#          (the layout .clang-format gives the sources), tcpdump (the Zeek
#          logs' test captures real loopback traffic in a namespace), yara
#          (the command that makes the object captures' expected rule
#          matches, tools/make_object_captures.py)
#   bench: the build's, and GNU time, bc and procps (the figures), zstd and
#          editcap (the compressed and pcapng inputs), nginx, openssl,
#          curl, tcpdump, iproute2 and util-linux (the TLS captures are made
#          from real traffic in a namespace), tshark (the TLS run is set
#          against it), linux-perf (libcrypto's share of the TLS run),
#          chromium (the HTML index is opened headless and timed),
#          python3-scapy and python3-cryptography (tools/make_loss_captures.py
#          cuts and removes segments of real traffic and opens its TLS
#          records for the expectations; tools/make_quic_v2_initials.py
#          makes the QUIC v2 capture), ngtcp2-client and ngtcp2-server (the
#          QUIC captures with key updates and a client's move,
#          tools/make_quic_ngtcp2.sh), samba and smbclient (bench/smb.sh
#          and tools/make_smb_captures.sh make SMB traffic in a namespace),
#          swaks, dovecot-imapd, dovecot-pop3d and ethtool (the mail
#          captures: tools/mail/)
#   data:  the build's, and what tools/make_ftp_captures.py makes the FTP
#          captures with: python3-pyftpdlib and vsftpd (the servers), lftp
#          and curl (the clients), tcpdump, iproute2 and util-linux (the
#          namespace and its capture), tshark (the objects it exports);
#          vsftpd's own service is not needed (the tool runs its own)
# tests/e2e/test_setup.py checks that every command the tests run is here.
set -e
build_packages="g++ cmake make pkg-config zlib1g-dev libpcap-dev libbrotli-dev libzstd-dev libisal-dev libnghttp2-dev libnghttp3-dev libssl-dev libexpat1-dev libmagic-dev libyara-dev libgtest-dev python3"
test_packages="libxml2-utils python3-jsonschema python3-yaml clang libclang-rt-14-dev dpkg-dev lintian man-db parallel chromium curl iproute2 util-linux mount strace bash-completion slurm-wlm munge clang-format tcpdump yara"
data_packages="python3-pyftpdlib vsftpd lftp curl tcpdump iproute2 util-linux tshark"
bench_packages="time bc procps zstd wireshark-common nginx openssl curl tcpdump iproute2 util-linux tshark linux-perf chromium ngtcp2-client ngtcp2-server python3-scapy python3-cryptography samba smbclient swaks dovecot-imapd dovecot-pop3d ethtool"
packages="$build_packages"
case "$1" in
    build|"") ;;
    test) packages="$packages $test_packages" ;;
    bench) packages="$packages $bench_packages" ;;
    data) packages="$packages $data_packages" ;;
    list) echo "build: $build_packages"; echo "test: $test_packages"; echo "bench: $bench_packages"
          echo "data: $data_packages"; exit 0 ;;
    *) echo "usage: $0 [build|test|bench|data|list]" >&2; exit 2 ;;
esac
missing=""
for pkg in $packages; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing="$missing $pkg"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages:$missing (install them with apt-get as root)" >&2
    exit 1
fi
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq $missing
