#!/bin/sh
# Builds OpenSSL's libcrypto and libssl for the Windows target (x86_64,
# static) from Debian's source package and installs them into PREFIX
# (lib/libssl.a, lib/libcrypto.a, include/openssl/). Only the Windows test
# programs use them: their TLS test server and test CA run inside the test
# process, as on Linux; the agent itself uses WinHTTP and the Windows
# certificate store. Does nothing when PREFIX already holds the libraries.
#
#   tools/build-openssl-windows.sh PREFIX
#
# The source comes from the Debian archive this machine's apt is already
# configured for (tools/debian-source.sh).
set -eu

if [ $# -ne 1 ]; then
  echo "usage: $0 PREFIX" >&2
  exit 64
fi
prefix=$1
if [ -f "$prefix/lib/libssl.a" ] && [ -f "$prefix/lib/libcrypto.a" ] &&
  [ -f "$prefix/include/openssl/ssl.h" ]; then
  exit 0
fi
. "$(dirname "$0")/debian-source.sh"
begin_windows_build OpenSSL openssl
# What a TLS 1.2/1.3 test server and a certificate maker need, nothing more,
# at -O1: the test programs need it working, not fast, and this build is a
# part of every CI run. (OpenSSL 3.0 does not link without DSA and scrypt.)
build_step configure ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- \
  --prefix="$prefix" --libdir=lib no-shared no-tests no-engine no-dso no-module no-legacy \
  no-comp no-dtls no-srp no-ct no-ocsp no-cms no-ts no-async no-ui-console no-idea no-mdc2 \
  no-rc5 no-camellia no-aria no-seed no-sm2 no-sm3 no-sm4 no-whirlpool no-siphash \
  no-des no-rc2 no-rc4 no-bf no-cast no-md4 no-rmd160 no-blake2 no-ssl3 no-ec2m no-gost \
  no-ocb no-psk no-cmp no-srtp no-nextprotoneg no-siv no-ssl-trace no-filenames -O1
build_step make make -j"$jobs" build_libs
build_step install make install_dev
test -f "$prefix/lib/libssl.a"
echo "OpenSSL for Windows: $prefix/lib/libssl.a, $prefix/lib/libcrypto.a"
