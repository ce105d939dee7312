#!/bin/sh
# Makes the update signer's key and signs update manifests for the agent's
# self-update, with OpenSSL's command line (3.0 or later).
#
#   tools/sign-update.sh keygen KEY.pem
#       writes a new Ed25519 private key to KEY.pem (mode 600; an existing
#       file is never overwritten) and prints its public key
#   tools/sign-update.sh pubkey KEY.pem
#       prints the public key of KEY.pem: Base64 of its 32 raw bytes (44
#       characters), the value of the build setting BV_UPDATE_PUBLIC_KEY or
#       of a configuration's update_public_key
#   tools/sign-update.sh sign KEY.pem VERSION URL PAYLOAD
#       prints the manifest (manifest.json) offering the file PAYLOAD as
#       VERSION, to be downloaded from URL:
#       {"version":...,"url":...,"sha256":...,"signature":...}
#       The signature is Ed25519 over VERSION, a line feed, URL, a line
#       feed and the payload's SHA-256 in lower-case hexadecimal (no final
#       line feed). VERSION is 1 to 64 bytes without CR, LF, / or \; URL is
#       https with a host; PAYLOAD holds 1 to 209,715,200 bytes (what the
#       agent takes).
#
# Errors go to standard error, with exit status 1 (2 for a wrong command
# line); nothing is printed on standard output then.
set -eu
export LC_ALL=C

# The DER prefix of an Ed25519 public key (SubjectPublicKeyInfo, 12 bytes),
# followed by the key's 32 bytes.
ed25519_spki_prefix=302a300506032b6570032100
max_payload=209715200

usage() {
  echo "usage: $0 keygen KEY.pem | pubkey KEY.pem | sign KEY.pem VERSION URL PAYLOAD" >&2
  sed -n '2,/^set -eu/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}
die() {
  printf 'sign-update: %s\n' "$*" >&2
  exit 1
}

# Prints the Base64 of the raw public key of the Ed25519 private key file
# $1; fails on anything else.
public_key() {
  [ -r "$1" ] || die "cannot read the key $1"
  spki=$(openssl pkey -in "$1" -pubout -outform DER 2>/dev/null | od -An -v -tx1 | tr -d ' \n')
  [ -n "$spki" ] || die "$1 is not a private key OpenSSL can read"
  case $spki in
    "$ed25519_spki_prefix"????????????????????????????????????????????????????????????????) ;;
    *) die "$1 is not an Ed25519 private key" ;;
  esac
  openssl pkey -in "$1" -pubout -outform DER | tail -c 32 | openssl base64 -A
  echo
}

# The text $1 as a JSON string: quotes, backslashes and control
# characters escaped.
json_string() {
  S=$1 awk 'BEGIN {
    for (i = 1; i < 32; i++) esc[sprintf("%c", i)] = sprintf("\\u%04x", i)
    esc["\""] = "\\\""
    esc["\\"] = "\\\\"
    s = ENVIRON["S"]
    out = ""
    for (i = 1; i <= length(s); i++) {
      c = substr(s, i, 1)
      out = out ((c in esc) ? esc[c] : c)
    }
    printf "\"%s\"", out
  }'
}

keygen() {
  if [ -e "$1" ] || [ -L "$1" ]; then
    die "$1 exists; it is not overwritten"
  fi
  (umask 077 && openssl genpkey -algorithm ED25519 -out "$1" 2>/dev/null) ||
    die "cannot write a new key to $1"
  chmod 600 "$1"
  public_key "$1"
}

sign() {
  key=$1 version=$2 url=$3 payload=$4
  cr=$(printf '\r')
  lf='
'
  case $version in
    '') die "the version is empty" ;;
    *"$cr"* | *"$lf"* | */* | *\\*) die "the version must not hold CR, LF, / or \\" ;;
  esac
  [ "$(printf %s "$version" | wc -c)" -le 64 ] || die "the version is longer than 64 bytes"
  printf %s "$version" | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1 ||
    die "the version is not UTF-8 text"
  case $url in
    [Hh][Tt][Tt][Pp][Ss]://[!/?#]*) ;;
    *) die "the URL must be https:// with a host: $url" ;;
  esac
  case $url in
    *[![:graph:]]*) die "the URL holds spaces, control characters or non-ASCII bytes" ;;
  esac
  if [ ! -f "$payload" ] || [ ! -r "$payload" ]; then
    die "cannot read the payload $payload"
  fi
  size=$(wc -c <"$payload" | tr -d ' ')
  [ "$size" -gt 0 ] || die "the payload $payload is empty"
  [ "$size" -le "$max_payload" ] || die "the payload is larger than $max_payload bytes"
  public_key "$key" >/dev/null

  digest=$(openssl dgst -sha256 -r "$payload" | cut -d ' ' -f 1) ||
    die "cannot hash $payload"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  printf '%s\n%s\n%s' "$version" "$url" "$digest" >"$tmp/message"
  openssl pkeyutl -sign -inkey "$key" -rawin -in "$tmp/message" -out "$tmp/signature" ||
    die "signing failed"
  signature=$(openssl base64 -A -in "$tmp/signature")
  printf '{"version":%s,"url":%s,"sha256":"%s","signature":"%s"}\n' \
    "$(json_string "$version")" "$(json_string "$url")" "$digest" "$signature"
}

[ $# -ge 1 ] || usage
case $1 in
  keygen) [ $# -eq 2 ] || usage; keygen "$2" ;;
  pubkey) [ $# -eq 2 ] || usage; public_key "$2" ;;
  sign) [ $# -eq 5 ] || usage; sign "$2" "$3" "$4" "$5" ;;
  *) usage ;;
esac
