#!/bin/sh
# Creates, at first use, the demo service's own certificate authority and a server certificate
# for 127.0.0.1 and localhost in the directory given as the only argument:
#   ca.pem      the authority's certificate: give it to the client with VARROWMEDE_EXTRA_CA
#   ca.key      the authority's private key (stays in this directory, mode 0600)
#   server.pem  the server certificate, signed by the authority
#   server.key  the server's private key (mode 0600)
# The authority is limited by name constraints to 127.0.0.1, localhost and the extra address, so
# that trusting it lets nobody who gets hold of its key pose as any other site. Existing files are
# kept; the authority is made again when it lacks constraints that permit the address, and the
# server certificate when it is missing, no longer matches the authority or expires within a week.
# Private keys never leave the directory.
set -eu

dir=${1:?usage: demo-ca.sh DIRECTORY [ADDRESS]}
# An IP address the server certificate names besides 127.0.0.1 and localhost.
extra=${2:-127.0.0.1}
umask 077
mkdir -p "$dir"
cd "$dir"
rm -f ca.key.new ca.pem.new server.key.new server.pem.new ca.srl

permits() {
  openssl x509 -in ca.pem -noout -ext nameConstraints 2>/dev/null |
    grep -q "IP:$1/255.255.255.255"
}
constraints="critical,permitted;IP:127.0.0.1/255.255.255.255,permitted;DNS:localhost"
[ "$extra" = 127.0.0.1 ] || constraints="$constraints,permitted;IP:$extra/255.255.255.255"

# Written under temporary names and then renamed, so that an interrupted run leaves no half file.
if [ ! -s ca.key ] || [ ! -s ca.pem ] || ! permits 127.0.0.1 || ! permits "$extra"; then
  rm -f ca.key ca.pem server.key server.pem
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key.new 2>/dev/null
  openssl req -x509 -new -key ca.key.new -sha256 -days 3650 -out ca.pem.new \
    -subj "/O=Varrowmede demo/CN=Varrowmede demo service CA" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" \
    -addext "nameConstraints=$constraints"
  chmod 644 ca.pem.new
  mv ca.key.new ca.key
  mv ca.pem.new ca.pem
  echo "demo-ca: created a certificate authority in $dir" >&2
fi

if [ -s server.key ] && [ -s server.pem ] \
  && openssl verify -CAfile ca.pem server.pem >/dev/null 2>&1 \
  && openssl x509 -in server.pem -noout -checkend 604800 >/dev/null 2>&1 \
  && openssl x509 -in server.pem -noout -ext subjectAltName 2>/dev/null |
    grep -q "IP Address:$extra\(,\|\$\)"; then
  exit 0
fi

ext=$(mktemp)
csr=$(mktemp)
trap 'rm -f "$ext" "$csr"' EXIT
san="IP:127.0.0.1,DNS:localhost"
[ "$extra" = 127.0.0.1 ] || san="$san,IP:$extra"
cat >"$ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=$san
authorityKeyIdentifier=keyid
subjectKeyIdentifier=hash
EXT
rm -f server.key server.pem
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out server.key.new 2>/dev/null
openssl req -new -key server.key.new -subj "/O=Varrowmede demo/CN=127.0.0.1" -out "$csr"
openssl x509 -req -in "$csr" -CA ca.pem -CAkey ca.key -CAcreateserial -sha256 -days 825 \
  -extfile "$ext" -out server.pem.new 2>/dev/null
rm -f ca.srl
chmod 644 server.pem.new
mv server.key.new server.key
mv server.pem.new server.pem
echo "demo-ca: issued a server certificate for $san in $dir" >&2
