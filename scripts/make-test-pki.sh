#!/usr/bin/env bash
# make-test-pki.sh DIR: a CA and a server certificate for 127.0.0.1 and localhost, made with
# openssl, plus the same with an ECDSA P-256 key, and a second, untrusted CA with a server
# certificate of its own; a private chain as docs/server.md describes it, root → intermediate →
# server (chain-root, chain-intermediate, chain-server). Also two Ed25519 key pairs for signed
# program lists: the one that test builds carry, and another that no build trusts.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"

make_ca() {  # name
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Programm-Installer $1" \
        -keyout "$1.key" -out "$1.pem" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
        2>/dev/null
}

make_intermediate() {  # name ca
    openssl req -newkey rsa:2048 -nodes -subj "/CN=Programm-Installer $1" -keyout "$1.key" \
        -out "$1.csr" 2>/dev/null
    printf 'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n' >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 3650 \
        -extfile "$1.ext" -out "$1.pem" 2>/dev/null
    rm -f "$1.csr" "$1.ext"
}

make_server() {  # name ca [key type]
    openssl req -newkey "${3:-rsa:2048}" ${3:+-pkeyopt ec_paramgen_curve:P-256} -nodes -subj "/CN=localhost" -keyout "$1.key" -out "$1.csr" \
        2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 3650 \
        -extfile "$1.ext" -out "$1.pem" 2>/dev/null
    rm -f "$1.csr" "$1.ext"
}

make_ca ca
make_server server ca
make_server server-ec ca ec
make_ca other-ca
make_server other-server other-ca
make_ca chain-root
make_intermediate chain-intermediate chain-root
make_server chain-server chain-intermediate

make_signing_key() {  # name
    openssl genpkey -algorithm ed25519 -out "$1.key" 2>/dev/null
    openssl pkey -in "$1.key" -pubout -out "$1.pub"
}

make_signing_key signing
make_signing_key other-signing
