#pragma once
// A test certificate authority made with the openssl command line in a fresh temporary
// folder: a root valid 2000-2100, an intermediate, EC P-256 leaves for each way a server's
// list can fail, Ed25519 certificates, and the root alone in a c_rehash-style folder.
//
// Files (PEM): root, other (a second root, trusted by no test store), inter; leaves signed
// by inter: valid (good.test, *.wild.test, and the DNS entry 127.0.0.9), expired
// (2020-2021), future (2090-2099), client (clientAuth only), ip (127.0.0.1, ::1, ip.test),
// edleaf (an Ed25519 key, names as valid); untrusted (signed by other); edself (a
// self-signed Ed25519 certificate for reality.test); dir/ (root.pem and its hash link);
// empty.pem (no certificate). Keys are the .key files of the same names (leaves share
// leaf.key, Ed25519 ones ed.key).

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

namespace qm::test {

// The script; openssl ca sets every validity period explicitly (-startdate/-enddate).
inline constexpr const char* kMakeTestCa = R"sh(
set -eu
cat > ca.cnf <<'CNF'
[req]
distinguished_name = dn
[dn]
[ca]
default_ca = ca_default
[ca_default]
database = index.txt
new_certs_dir = issued
serial = serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
[root_ext]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[inter_ext]
basicConstraints = critical,CA:true,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[leaf_ext]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:good.test,DNS:*.wild.test,DNS:127.0.0.9
[ip_ext]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,IP:::1,DNS:ip.test
[client_ext]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
subjectAltName = DNS:good.test
CNF
mkdir -p issued dir
: > index.txt
echo 1000 > serial
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
key root.key; key other.key; key inter.key; key leaf.key
openssl genpkey -algorithm ED25519 -out ed.key
root() {  # name key subject
  openssl req -new -key "$2" -subj "/CN=$3" -config ca.cnf -out "$1.csr"
  openssl ca -batch -notext -selfsign -config ca.cnf -keyfile "$2" -extensions root_ext \
    -startdate 20000101000000Z -enddate 21001231000000Z -in "$1.csr" -out "$1.pem" 2>/dev/null
}
root root root.key "qm test root"
root other other.key "qm other root"
openssl req -new -key inter.key -subj "/CN=qm test intermediate" -config ca.cnf -out inter.csr
openssl ca -batch -notext -config ca.cnf -cert root.pem -keyfile root.key -extensions inter_ext \
  -startdate 20200101000000Z -enddate 20991231000000Z -in inter.csr -out inter.pem 2>/dev/null
leaf() {  # name issuer ext start end key
  openssl req -new -key "$6" -subj "/CN=$1" -config ca.cnf -out "$1.csr"
  openssl ca -batch -notext -config ca.cnf -cert "$2.pem" -keyfile "$2.key" -extensions "$3" \
    -startdate "$4" -enddate "$5" -in "$1.csr" -out "$1.pem" 2>/dev/null
}
leaf valid inter leaf_ext 20200101000000Z 20991231000000Z leaf.key
leaf expired inter leaf_ext 20200101000000Z 20210101000000Z leaf.key
leaf future inter leaf_ext 20900101000000Z 20991231000000Z leaf.key
leaf untrusted other leaf_ext 20200101000000Z 20991231000000Z leaf.key
leaf client inter client_ext 20200101000000Z 20991231000000Z leaf.key
leaf ip inter ip_ext 20200101000000Z 20991231000000Z leaf.key
leaf edleaf inter leaf_ext 20200101000000Z 20991231000000Z ed.key
openssl req -x509 -new -key ed.key -subj "/CN=reality.test" -days 3650 -config ca.cnf -out edself.pem
cp root.pem dir/root.pem
openssl rehash dir
printf 'no certificate here\n' > empty.pem
)sh";

// The folder holding the CA, or why it could not be made. The caller removes the folder.
inline std::expected<std::filesystem::path, std::string> make_test_ca() {
  char pattern[] = "/tmp/qm-ca-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return std::unexpected("cannot create a temporary folder");
  const std::filesystem::path dir = pattern;
  std::ofstream(dir / "make-ca.sh") << kMakeTestCa;
  const std::string command = "cd '" + dir.string() + "' && bash make-ca.sh > make-ca.log 2>&1";
  if (std::system(command.c_str()) != 0) {
    return std::unexpected("making the test CA failed, see " + (dir / "make-ca.log").string());
  }
  return dir;
}

}  // namespace qm::test
