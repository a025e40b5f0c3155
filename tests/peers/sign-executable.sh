#!/bin/sh
# Signs an executable the way the launcher checks it: the file's bytes, a DER
# CMS detached signature over them, its length (4 bytes, little endian) and
# the magic "KVCODSIG".
# usage: sign-executable.sh IN OUT SIGNER_CERT SIGNER_KEY [openssl cms options...]
# Further options go to "openssl cms -sign", e.g. -certfile CHAIN.pem to embed
# intermediates or -nocerts to leave the signer's certificate out.
set -eu
if [ $# -lt 4 ]; then
  echo "usage: $0 IN OUT SIGNER_CERT SIGNER_KEY [openssl cms options...]" >&2
  exit 2
fi
in=$1 out=$2 cert=$3 key=$4
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl cms -sign -binary -outform DER -md sha256 -in "$in" -signer "$cert" -inkey "$key" \
  -out "$work/sig" "$@"
len=$(stat -c %s "$work/sig")
cat "$in" "$work/sig" > "$work/signed"
printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((len & 255)) $((len >> 8 & 255)) \
  $((len >> 16 & 255)) $((len >> 24 & 255)))" >> "$work/signed"
printf 'KVCODSIG' >> "$work/signed"
chmod --reference="$in" "$work/signed"
mv "$work/signed" "$out"
