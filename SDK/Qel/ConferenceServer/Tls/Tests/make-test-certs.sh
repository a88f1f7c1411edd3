#!/bin/sh
# Makes the certificates of the TLS tests in the given folder (EC P-256 keys,
# valid two days, a fraction of a second in all):
#   san.pem       self-signed, subjectAltName DNS:host.example.com, CN other.example.com
#   wildcard.pem  self-signed, subjectAltName DNS:*.example.com
#   cnonly.pem    self-signed, no subjectAltName, CN host.example.com
#   sanother.pem  self-signed, subjectAltName DNS:other.example.com, CN host.example.com
#   client.pem    self-signed client certificate
#   ip.pem        self-signed, subjectAltName IP:127.0.0.1 and IP:::1, CN ip
#   ipother.pem   self-signed, subjectAltName IP:127.0.0.2, CN ipother
#   root.pem      an authority with a chain of eleven authorities under it
#                 (chain11.pem, int1 first) and two leaves for host.example.com:
#                 deep.pem under int11 (depth 12 below the root) and
#                 shallow.pem under int2 (chain2.pem).
set -e
cd "$1"

key() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"
}

selfsigned() { # name subject [subjectAltName]
  key "$1"
  if [ -n "$3" ]; then
    openssl req -x509 -new -key "$1.key" -subj "$2" -days 2 -out "$1.pem" -addext "subjectAltName=$3"
  else
    openssl req -x509 -new -key "$1.key" -subj "$2" -days 2 -out "$1.pem"
  fi
}

signed() { # name subject issuer extensions
  key "$1"
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr"
  printf '%s\n' "$4" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 2 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}

selfsigned san "/CN=other.example.com" "DNS:host.example.com"
selfsigned wildcard "/CN=wildcard" "DNS:*.example.com"
selfsigned cnonly "/CN=host.example.com"
selfsigned sanother "/CN=host.example.com" "DNS:other.example.com"
selfsigned client "/CN=client"
selfsigned ip "/CN=ip" "IP:127.0.0.1,IP:::1"
selfsigned ipother "/CN=ipother" "IP:127.0.0.2"

selfsigned root "/CN=Test Root"
ca='basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign'
leaf='basicConstraints=CA:FALSE
subjectAltName=DNS:host.example.com'
issuer=root
: >chain11.pem
for i in 1 2 3 4 5 6 7 8 9 10 11; do
  signed "int$i" "/CN=Intermediate $i" "$issuer" "$ca"
  cat "int$i.pem" >>chain11.pem
  issuer="int$i"
done
signed deep "/CN=deep" int11 "$leaf"
signed shallow "/CN=shallow" int2 "$leaf"
cat int1.pem int2.pem >chain2.pem
