#!/bin/sh
# Installs the Debian packages the build (and, with "test", the tests) need,
# when missing. Runs apt-get only as root; otherwise names what is missing.
#   build: compiler, CMake, pkg-config, zlib, libpcap, brotli and zstd
#          decoders, libnghttp2 (HPACK), ISA-L (the faster gzip inflater; the
#          build falls back to zlib without it), libcrypto (TLS decryption,
#          the SHA-1 of the Community ID), expat (the merge of shards'
#          reports), GoogleTest, python3 (the configured test tree runs the
#          end-to-end tests and the capture generator with it)
#   test:  also xmllint (the reports are parsed), python3-jsonschema (the
#          JSON records are validated), clang with its runtime (the fuzz
#          targets), dpkg-dev (the package is built), man-db, GNU parallel
#          (the shards run under it), chromium (the HTML index is
#          rendered headless; without it that test skips and says so) and
#          clang-format (the layout .clang-format gives the sources)
set -e
packages="g++ cmake make pkg-config zlib1g-dev libpcap-dev libbrotli-dev libzstd-dev libisal-dev libnghttp2-dev libssl-dev libexpat1-dev libgtest-dev python3"
[ "$1" = "test" ] && packages="$packages libxml2-utils python3-jsonschema clang libclang-rt-14-dev dpkg-dev man-db parallel chromium clang-format"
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
