// Certificates for the fake servers, made at run time: a test authority, server certificates it signs
// (good, expired, not yet valid, for another host) and one from an authority nobody trusts.
#pragma once

#include <string>
#include <vector>

#include "internal/pkg/error/error.h"

namespace qor::test {

enum class CertKind {
    Good,         // pkgcenter.test, center.test, mirror.test, localhost, 127.0.0.1, ::1; valid now
    Expired,      // the good names, validity ended yesterday
    NotYetValid,  // the good names, validity starts tomorrow
    WrongHost,    // other.test only
    UnknownCa,    // the good names, signed by an authority that is not trusted
};

const char* CertKindName(CertKind kind);

// A key and its certificate, both PEM.
struct KeyPair {
    std::string certPem;
    std::string keyPem;
};

struct CertSpec {
    std::vector<std::string> dnsNames;
    std::vector<std::string> ips;         // textual IPv4 or IPv6 addresses
    long notBeforeSeconds = -86400;       // relative to now
    long notAfterSeconds = 365L * 86400;  // relative to now
    bool untrustedIssuer = false;         // signed by the second, untrusted authority
};

// A fresh certificate authority (ten years), with the common name given.
[[nodiscard]] Result<KeyPair> NewAuthority(const std::string& commonName);

// Makes the authority (PEM, checked to be one and to match its key) the trusted one of this process:
// every good certificate is then signed by it. Only before any certificate is made. A failure names
// the certificate and the key as certName and keyName.
[[nodiscard]] Status UseAuthority(const KeyPair& authority, const std::string& certName = "certificate",
                                  const std::string& keyName = "key");

// The names every good certificate carries.
const std::vector<std::string>& GoodDnsNames();
const std::vector<std::string>& GoodIps();

// The test authority's certificate (PEM). Made once per process.
[[nodiscard]] Result<std::string> TestCaPem();

// The test authority's certificate as a file in a scratch directory under /tmp (removed at exit).
[[nodiscard]] Result<std::string> TestCaFile();

// A fresh server certificate signed as asked.
[[nodiscard]] Result<KeyPair> MakeServerCert(const CertSpec& wanted);

// The server certificate of a kind, made once per process.
[[nodiscard]] Result<KeyPair> ServerCert(CertKind kind);

// Makes the test authority the machine's only trusted one by writing it over the system bundle
// /etc/ssl/certs/ca-certificates.crt. Refused unless QOR_SANDBOX=1: outside the throw-away sandbox
// this would break the real machine's TLS.
[[nodiscard]] Status InstallTestCa();

}  // namespace qor::test
