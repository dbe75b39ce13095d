/*
 * Makes and holds this process's test certificates with OpenSSL. There are two authorities: the
 * trusted one, and a second that nothing trusts. ThePki builds both once, on first use from any
 * thread, and every later call shares them. The trusted authority is either made here or read from
 * the PEM that UseAuthority stored; UseAuthority is accepted only until TrustedAuthority first
 * runs and sets pkiMade. MakeServerCert signs a fresh EC key with one of the two authorities, and
 * ServerCert caches one such pair per CertKind. TestCaFile and InstallTestCa write the trusted
 * certificate's PEM to disk.
 */
#include "tools/qor-pkg-center/center/certs.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "tools/qor-pkg-center/center/fixtures.h"

namespace qor::test {
namespace {

// One deleter for every OpenSSL type held here. Ptr<T> then frees each object with its own
// matching free call whenever it leaves scope, including on every early return.
struct Deleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Deleter>;

// Uses the oldest error on OpenSSL's queue for the message, then empties the queue. Otherwise a
// later failure could be reported with this one's leftover reason. An empty queue gives "unknown
// error".
std::unexpected<Error> SslFail(const std::string& what) {
    unsigned long e = ERR_get_error();
    char buf[256] = "unknown error";
    if (e != 0)
        ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return Fail(what + ": " + buf);
}

// A certificate together with the key that signs with it; both are owned and are freed together.
struct Authority {
    Ptr<EVP_PKEY> key;
    Ptr<X509> cert;
};

[[nodiscard]] Result<Ptr<EVP_PKEY>> NewKey() {
    // EC keys: generated in microseconds, where RSA would slow every test process down.
    Ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key)
        return SslFail("generate key");
    return key;
}

// BN_rand with 63 bits and BN_RAND_TOP_ANY gives any value below 2^63. The serial is therefore
// never negative and fits in eight bytes.
[[nodiscard]] Status SetSerial(X509* cert) {
    Ptr<BIGNUM> bn(BN_new());
    if (!bn || !BN_rand(bn.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY))
        return SslFail("serial");
    if (!BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)))
        return SslFail("serial");
    return {};
}

// Adds O and then CN to the subject. With issuerToo the same name also becomes the issuer, which
// makes the certificate self-issued, as an authority's is.
[[nodiscard]] Status SetName(X509* cert, const std::string& cn, bool issuerToo) {
    X509_NAME* name = X509_get_subject_name(cert);
    if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("qor-pkg tests"), -1, -1, 0) ||
        !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0)) {
        return SslFail("subject name");
    }
    if (issuerToo && !X509_set_issuer_name(cert, name))
        return SslFail("issuer name");
    return {};
}

// Builds an extension from its textual config form. The context names the issuer and the subject
// because "hash" reads the subject's public key and "keyid:always" reads the issuer's key
// identifier.
[[nodiscard]] Status AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Ptr<X509_EXTENSION> ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
    if (!ext || !X509_add_ext(cert, ext.get(), -1))
        return SslFail(std::string("extension ") + value);
    return {};
}

// Both offsets are seconds from now, and negative ones lie in the past: for example, -86400 is one
// day ago.
[[nodiscard]] Status SetValidity(X509* cert, long notBefore, long notAfter) {
    if (!X509_gmtime_adj(X509_getm_notBefore(cert), notBefore) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert), notAfter)) {
        return SslFail("validity");
    }
    return {};
}

[[nodiscard]] Result<Authority> MakeAuthority(const std::string& cn) {
    Authority ca;
    QOR_TRY_ASSIGN(auto key, NewKey());
    ca.key = std::move(key);
    ca.cert.reset(X509_new());
    if (!ca.cert || !X509_set_version(ca.cert.get(), 2))
        return SslFail("new certificate");
    X509* c = ca.cert.get();
    QOR_TRY(SetSerial(c));
    QOR_TRY(SetName(c, cn, true));
    // Valid from two days in the past until 3650 days (about ten years) from now.
    QOR_TRY(SetValidity(c, -2L * 86400, 3650L * 86400));
    if (!X509_set_pubkey(c, ca.key.get()))
        return SslFail("public key");
    QOR_TRY(AddExt(c, c, NID_basic_constraints, "critical,CA:TRUE"));
    QOR_TRY(AddExt(c, c, NID_key_usage, "critical,keyCertSign,cRLSign"));
    // The subject key identifier is added before the authority key identifier. keyid:always reads
    // it from the issuer, which here is c itself.
    QOR_TRY(AddExt(c, c, NID_subject_key_identifier, "hash"));
    QOR_TRY(AddExt(c, c, NID_authority_key_identifier, "keyid:always"));
    // Signed last, because any change made to the certificate after signing would void the
    // signature.
    if (!X509_sign(c, ca.key.get(), EVP_sha256()))
        return SslFail("sign authority");
    return ca;
}

// BIO_get_mem_data only points into the BIO's buffer, so the bytes are copied into the string
// before the BIO is freed.
[[nodiscard]] Result<std::string> CertPem(X509* cert) {
    Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_X509(bio.get(), cert))
        return SslFail("write certificate");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

// The key is written with no cipher and no passphrase.
[[nodiscard]] Result<std::string> KeyPem(EVP_PKEY* key) {
    Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
        return SslFail("write key");
    }
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

// Puts every DNS name and IP into one subjectAltName extension. Once pushed, each GENERAL_NAME
// belongs to the stack, and Ptr frees it along with the stack. Before the push, a failure frees
// the pieces by hand.
[[nodiscard]] Status AddSubjectAltNames(X509* cert, const CertSpec& wanted) {
    Ptr<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
    if (!names)
        return SslFail("alt names");
    for (const auto& dns : wanted.dnsNames) {
        GENERAL_NAME* gn = GENERAL_NAME_new();
        ASN1_IA5STRING* s = ASN1_IA5STRING_new();
        if (!gn || !s || !ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size()))) {
            GENERAL_NAME_free(gn);
            ASN1_IA5STRING_free(s);
            return SslFail("alt name " + dns);
        }
        GENERAL_NAME_set0_value(gn, GEN_DNS, s);
        sk_GENERAL_NAME_push(names.get(), gn);
    }
    for (const auto& ip : wanted.ips) {
        // a2i_IPADDRESS parses IPv4 or IPv6 text and gives null for anything else. Text such as
        // "localhost" in ips therefore fails here.
        ASN1_OCTET_STRING* octets = a2i_IPADDRESS(ip.c_str());
        GENERAL_NAME* gn = octets ? GENERAL_NAME_new() : nullptr;
        if (!gn) {
            ASN1_OCTET_STRING_free(octets);
            return SslFail("alt name " + ip);
        }
        GENERAL_NAME_set0_value(gn, GEN_IPADD, octets);
        sk_GENERAL_NAME_push(names.get(), gn);
    }
    // The stack is encoded into the certificate and stays owned by names, so Ptr still frees it on
    // return.
    if (!X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT)) {
        return SslFail("alt names");
    }
    return {};
}

// An authority read back from PEM: a certificate that may sign others, and its key. Failures name
// the two as the caller calls them.
[[nodiscard]] Result<Authority> ReadAuthority(const KeyPair& pem, const std::string& certName,
                                              const std::string& keyName) {
    Ptr<BIO> cb(BIO_new_mem_buf(pem.certPem.data(), static_cast<int>(pem.certPem.size())));
    Ptr<BIO> kb(BIO_new_mem_buf(pem.keyPem.data(), static_cast<int>(pem.keyPem.size())));
    Authority ca;
    // No passphrase prompt: a key that wants one is refused rather than waited for.
    auto noPassphrase = [](char*, int, int, void*) { return 0; };
    // Both the key and the certificate are read before either is judged.
    ca.key.reset(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, noPassphrase, nullptr) : nullptr);
    ca.cert.reset(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr);
    // The queue is cleared because each failure below carries its own text, naming the file as the
    // caller calls it, not OpenSSL's reason.
    ERR_clear_error();
    if (!ca.key)
        return Fail(keyName + ": not a private key in PEM form");
    if (!ca.cert)
        return Fail(certName + ": not a certificate in PEM form");
    // X509_check_ca gives 0 only for a certificate that may not sign others.
    if (X509_check_ca(ca.cert.get()) == 0)
        return Fail(certName + ": not a certificate authority's certificate");
    // Only 1 means the key matches the certificate's public key. The error a mismatch queues is
    // dropped so it does not leak into a later SslFail.
    if (X509_check_private_key(ca.cert.get(), ca.key.get()) != 1) {
        ERR_clear_error();
        return Fail(keyName + ": not the key of " + certName);
    }
    return ca;
}

// The authority UseAuthority gave, taken when the process's authorities are first made.
std::mutex presetMu;
// preset is set only by UseAuthority. pkiMade becomes true as soon as TrustedAuthority runs,
// whether it then succeeds or not. Both are touched only under presetMu.
std::optional<KeyPair> preset;
bool pkiMade = false;

// Reached only from ThePki's call_once, so it runs at most once per process.
[[nodiscard]] Result<Authority> TrustedAuthority() {
    std::lock_guard lock(presetMu);
    pkiMade = true;
    if (preset)
        return ReadAuthority(*preset, "certificate", "key");
    return MakeAuthority("qor-pkg Test CA");
}

struct Pki {
    Authority trusted;
    Authority untrusted;
    // The trusted authority's certificate as PEM, encoded once and returned to every TestCaPem
    // caller.
    std::string caPem;
};

// Both authorities live for the whole process; made on first use, from any thread.
[[nodiscard]] Result<const Pki*> ThePki() {
    // Never freed: static destructors may run after OpenSSL's own clean-up at exit.
    static std::once_flag once;
    // Holds the outcome, error included. A failed first attempt is kept and returned to every
    // later caller rather than retried.
    static Result<Pki>* pki = nullptr;
    std::call_once(once, [] {
        auto make = []() -> Result<Pki> {
            Pki p;
            QOR_TRY_ASSIGN(auto trusted, TrustedAuthority());
            QOR_TRY_ASSIGN(auto untrusted, MakeAuthority("qor-pkg Untrusted CA"));
            p.trusted = std::move(trusted);
            p.untrusted = std::move(untrusted);
            QOR_TRY_ASSIGN(auto pem, CertPem(p.trusted.cert.get()));
            p.caPem = std::move(pem);
            return p;
        };
        pki = new Result<Pki>(make());
    });
    if (!*pki)
        return std::unexpected(pki->error());
    // Points into the heap object that is never freed, so the pointer stays valid for the rest of
    // the process.
    return &**pki;
}

// The scratch directory of this process, removed when the process ends normally.
struct Scratch {
    std::string dir;
    ~Scratch() {
        // An empty dir means no directory was made, so nothing is removed. Errors from remove_all
        // are ignored.
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
};

}  // namespace

// Each call makes a new authority with a fresh key. This process keeps neither; only the two PEM
// strings are returned.
Result<KeyPair> NewAuthority(const std::string& commonName) {
    QOR_TRY_ASSIGN(auto ca, MakeAuthority(commonName));
    KeyPair pem;
    QOR_TRY_ASSIGN(auto certPem, CertPem(ca.cert.get()));
    QOR_TRY_ASSIGN(auto keyPem, KeyPem(ca.key.get()));
    pem.certPem = std::move(certPem);
    pem.keyPem = std::move(keyPem);
    return pem;
}

// The pair is validated before the lock is taken, so a malformed one is refused with its own
// reason. A valid pair is stored only while pkiMade is still false.
Status UseAuthority(const KeyPair& authority, const std::string& certName, const std::string& keyName) {
    QOR_TRY(ReadAuthority(authority, certName, keyName));
    std::lock_guard lock(presetMu);
    if (pkiMade)
        return Fail("the certificate authority is already made");
    preset = authority;
    return {};
}

const char* CertKindName(CertKind kind) {
    switch (kind) {
        case CertKind::Good:
            return "good";
        case CertKind::Expired:
            return "expired";
        case CertKind::NotYetValid:
            return "not-yet-valid";
        case CertKind::WrongHost:
            return "wrong-host";
        case CertKind::UnknownCa:
            return "unknown-ca";
    }
    // Reached only for a value outside the enum's named members.
    return "?";
}

const std::vector<std::string>& GoodDnsNames() {
    static const std::vector<std::string> names = {"pkgcenter.test", "center.test", "mirror.test",
                                                   "localhost"};
    return names;
}

const std::vector<std::string>& GoodIps() {
    static const std::vector<std::string> ips = {"127.0.0.1", "::1"};
    return ips;
}

Result<std::string> TestCaPem() {
    QOR_TRY_ASSIGN(auto pki, ThePki());
    return (pki)->caPem;
}

// The first successful call makes the file under mu, and later calls return the same path. A
// failure leaves file empty, so the next call tries again.
Result<std::string> TestCaFile() {
    static std::mutex mu;
    static Scratch scratch;
    static std::string file;
    std::lock_guard lock(mu);
    if (!file.empty())
        return file;
    QOR_TRY_ASSIGN(auto pem, TestCaPem());
    // mkdtemp replaces the six X's in place and creates the directory with mode 0700, so tmpl then
    // names it.
    char tmpl[] = "/tmp/qor-test-pki.XXXXXX";
    if (!::mkdtemp(tmpl))
        return SysFail("mkdtemp", tmpl);
    scratch.dir = tmpl;
    std::string path = scratch.dir + "/ca.pem";
    QOR_TRY(WriteWholeFile(path, pem));
    file = path;
    return file;
}

Result<KeyPair> MakeServerCert(const CertSpec& wanted) {
    QOR_TRY_ASSIGN(auto pki, ThePki());
    // UnknownCa-style specs are signed by the second authority, which TestCaPem never hands out.
    const Authority& issuer = wanted.untrustedIssuer ? (pki)->untrusted : (pki)->trusted;

    QOR_TRY_ASSIGN(auto key, NewKey());
    Ptr<X509> cert(X509_new());
    if (!cert || !X509_set_version(cert.get(), 2))
        return SslFail("new certificate");
    X509* c = cert.get();
    QOR_TRY(SetSerial(c));
    std::string cn = !wanted.dnsNames.empty()
                         ? wanted.dnsNames.front()
                         : (!wanted.ips.empty() ? wanted.ips.front() : std::string("server"));
    QOR_TRY(SetName(c, cn, false));
    // The issuer name is copied from the signing authority's subject so that the two match when a
    // chain is built.
    if (!X509_set_issuer_name(c, X509_get_subject_name(issuer.cert.get())))
        return SslFail("issuer name");
    QOR_TRY(SetValidity(c, wanted.notBeforeSeconds, wanted.notAfterSeconds));
    if (!X509_set_pubkey(c, key.get()))
        return SslFail("public key");
    // The issuer's certificate is the context here, so keyid:always takes the authority's key
    // identifier, not this certificate's.
    QOR_TRY(AddExt(c, issuer.cert.get(), NID_basic_constraints, "critical,CA:FALSE"));
    QOR_TRY(AddExt(c, issuer.cert.get(), NID_key_usage, "critical,digitalSignature,keyAgreement"));
    QOR_TRY(AddExt(c, issuer.cert.get(), NID_ext_key_usage, "serverAuth"));
    QOR_TRY(AddExt(c, issuer.cert.get(), NID_subject_key_identifier, "hash"));
    QOR_TRY(AddExt(c, issuer.cert.get(), NID_authority_key_identifier, "keyid:always"));
    // Skipped when both lists are empty: such a certificate carries only its CN.
    if (!wanted.dnsNames.empty() || !wanted.ips.empty())
        QOR_TRY(AddSubjectAltNames(c, wanted));
    if (!X509_sign(c, issuer.key.get(), EVP_sha256()))
        return SslFail("sign certificate");

    KeyPair out;
    QOR_TRY_ASSIGN(auto certPem, CertPem(c));
    QOR_TRY_ASSIGN(auto keyPem, KeyPem(key.get()));
    out.certPem = std::move(certPem);
    out.keyPem = std::move(keyPem);
    return out;
}

Result<KeyPair> ServerCert(CertKind kind) {
    static std::mutex mu;
    // One slot per enum value, indexed by its underlying number 0 to 4. A failure leaves the slot
    // empty, so the next call for that kind tries again.
    static std::optional<KeyPair> made[5];
    std::lock_guard lock(mu);
    auto& slot = made[static_cast<int>(kind)];
    if (slot)
        return *slot;

    CertSpec wanted;
    wanted.dnsNames = GoodDnsNames();
    wanted.ips = GoodIps();
    // Every kind starts from the good names and the default validity (one day ago to 365 days on)
    // and then changes one thing.
    switch (kind) {
        case CertKind::Good:
            break;
        case CertKind::Expired:
            wanted.notBeforeSeconds = -30L * 86400;
            wanted.notAfterSeconds = -86400;
            break;
        case CertKind::NotYetValid:
            wanted.notBeforeSeconds = 86400;
            wanted.notAfterSeconds = 30L * 86400;
            break;
        case CertKind::WrongHost:
            wanted.dnsNames = {"other.test"};
            wanted.ips.clear();
            break;
        case CertKind::UnknownCa:
            wanted.untrustedIssuer = true;
            break;
    }
    QOR_TRY_ASSIGN(auto pair, MakeServerCert(wanted));
    slot = std::move(pair);
    return *slot;
}

// Every step checks its own failure. Nothing is written until the test CA's PEM is in hand.
Status InstallTestCa() {
    if (!InSandbox()) {
        return Fail("refusing to replace the system CA bundle outside the sandbox (QOR_SANDBOX is not 1)");
    }
    QOR_TRY_ASSIGN(auto pem, TestCaPem());
    const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
    std::error_code ec;
    std::filesystem::create_directories("/etc/ssl/certs", ec);
    if (ec)
        return Fail("mkdir /etc/ssl/certs: " + ec.message());
    // Replaced whole by rename, so a reader never meets half a bundle.
    const std::string tmp = bundle + ".qor-test";
    ::unlink(tmp.c_str());
    // The temporary file sits in the bundle's own directory, because rename replaces a file in one
    // step only within one file system. A leftover from an earlier run is unlinked just before
    // this.
    QOR_TRY(WriteWholeFile(tmp, pem));
    if (::rename(tmp.c_str(), bundle.c_str()) != 0) {
        // errno is saved first because the unlink that follows may overwrite it.
        int err = errno;
        ::unlink(tmp.c_str());
        return SysFail("rename", bundle, err);
    }
    return {};
}

}  // namespace qor::test
