// SPDX-License-Identifier: MIT
// The test CA, made through the OpenSSL API (the command line tool cannot date a certificate back
// without a CA database of its own).
#include "testca.h"

#include <fcntl.h>
#include <ftw.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

template <auto fn>
struct freer {
    template <class T>
    void operator()(T* p) const {
        fn(p);
    }
};
using pkeyptr = std::unique_ptr<EVP_PKEY, freer<EVP_PKEY_free>>;
using x509ptr = std::unique_ptr<X509, freer<X509_free>>;
using bioptr = std::unique_ptr<BIO, freer<BIO_free_all>>;

constexpr long daysecs = 86400;
constexpr long validsecs = 365 * daysecs;  // "now" certificates outlive any test process
constexpr int serialbits = 63;             // a random positive serial, as real CAs give
constexpr const char* localnames = "DNS:localhost,IP:127.0.0.1,IP:::1";

struct dates {
    const char* from;   // ASN.1 GeneralizedTime, or null: a day ago
    const char* until;  // or null: a year from now
};

bool setdates(X509* x, dates d) {
    ASN1_TIME* nb = X509_getm_notBefore(x);
    ASN1_TIME* na = X509_getm_notAfter(x);
    bool ok = d.from ? ASN1_TIME_set_string_X509(nb, d.from) == 1 : X509_gmtime_adj(nb, -daysecs) != nullptr;
    return ok && (d.until ? ASN1_TIME_set_string_X509(na, d.until) == 1
                          : X509_gmtime_adj(na, validsecs) != nullptr);
}

bool addext(X509* x, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!e) return false;
    bool ok = X509_add_ext(x, e, -1) == 1;
    X509_EXTENSION_free(e);
    return ok;
}

enum class certkind { authority, selfsigned, server };

struct certplan {
    const char* cn;
    const char* names;  // subjectAltName, or null
    dates when;
    certkind kind;
};

// One certificate for key, signed by signkey of issuer (null: by key itself).
x509ptr makecert(const certplan& s, EVP_PKEY* key, X509* issuer, EVP_PKEY* signkey) {
    x509ptr x(X509_new());
    std::unique_ptr<BIGNUM, freer<BN_free>> serial(BN_new());
    if (!x || !serial || X509_set_version(x.get(), X509_VERSION_3) != 1 ||
        BN_rand(serial.get(), serialbits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) || !setdates(x.get(), s.when) ||
        X509_set_pubkey(x.get(), key) != 1)
        return nullptr;
    X509_NAME* name = X509_get_subject_name(x.get());
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Quelmar tests"), -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(s.cn), -1,
                                   -1, 0) != 1)
        return nullptr;
    X509* signer = issuer ? issuer : x.get();
    if (X509_set_issuer_name(x.get(), X509_get_subject_name(signer)) != 1) return nullptr;
    bool ok = addext(x.get(), signer, NID_subject_key_identifier, "hash") &&
              addext(x.get(), signer, NID_authority_key_identifier, "keyid:always");
    switch (s.kind) {
    case certkind::authority:
        ok = ok && addext(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
             addext(x.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        break;
    case certkind::selfsigned:  // as `openssl req -x509` makes one: its own authority, any use
        ok = ok && addext(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        break;
    case certkind::server:
        ok = ok && addext(x.get(), signer, NID_basic_constraints, "CA:FALSE") &&
             addext(x.get(), signer, NID_key_usage, "critical,digitalSignature") &&
             addext(x.get(), signer, NID_ext_key_usage, "serverAuth");
        break;
    }
    if (s.names) ok = ok && addext(x.get(), signer, NID_subject_alt_name, s.names);
    if (!ok || X509_sign(x.get(), signkey, EVP_sha256()) == 0) return nullptr;
    return x;
}

bool writeall(const std::string& path, const std::string& bytes, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return close(fd) == 0 && ok;
}

// The PEM text that fn writes into a memory BIO.
template <class F>
std::string pemtext(F fn) {
    bioptr b(BIO_new(BIO_s_mem()));
    if (!b || fn(b.get()) != 1) return "";
    char* data = nullptr;
    long n = BIO_get_mem_data(b.get(), &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : "";
}

// Writes name.pem and name.key (the key readable by its owner only: the servers read it as root).
bool writepair(const std::string& dir, const char* name, X509* x, EVP_PKEY* key, certfiles& out) {
    std::string cert = pemtext([&](BIO* b) { return PEM_write_bio_X509(b, x); });
    std::string priv = pemtext(
        [&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    std::string c = dir + "/" + name + ".pem";
    std::string k = dir + "/" + name + ".key";
    if (cert.empty() || priv.empty() || !writeall(c, cert, 0644) || !writeall(k, priv, 0600)) return false;
    out = {c, k};
    return true;
}

int rmentry(const char* p, const struct stat*, int, struct FTW*) {
    remove(p);
    return 0;
}

// Owns the directory: removed at the end of the process that made it (not in a forked child).
struct castore {
    testca ca;
    pid_t maker = getpid();
    ~castore() {
        if (!ca.dir.empty() && getpid() == maker)
            nftw(ca.dir.c_str(), rmentry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    }
};

std::string sslerror() {
    unsigned long e = ERR_get_error();
    char buf[256] = "unknown OpenSSL error";
    if (e) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

testca makeca() {
    testca out;
    std::string dir = "/tmp/qmca.XXXXXX";
    if (!mkdtemp(dir.data())) {
        out.error = "cannot make a directory for the test CA";
        return out;
    }
    chmod(dir.c_str(), 0755);  // the servers' own users may need to reach the certificates
    out.dir = dir;

    // The authority's life covers the expired certificate's, so that only the leaf's dates fail.
    const certplan caplan{"Quelmar Test CA", nullptr, {"20191231000000Z", nullptr}, certkind::authority};
    const certplan leaves[] = {
        {"localhost", localnames, {nullptr, nullptr}, certkind::server},
        {"localhost", localnames, {"20200101000000Z", "20200301000000Z"}, certkind::server},
        {"other.example", "DNS:other.example", {nullptr, nullptr}, certkind::server},
    };
    certfiles* leafout[] = {&out.good, &out.expired, &out.other};
    const char* leafname[] = {"good", "expired", "other"};

    pkeyptr cakey(EVP_EC_gen("P-256"));
    x509ptr cacert = cakey ? makecert(caplan, cakey.get(), nullptr, cakey.get()) : nullptr;
    bool ok = cacert && writepair(dir, "ca", cacert.get(), cakey.get(), out.ca);
    for (size_t i = 0; ok && i < std::size(leaves); ++i) {
        pkeyptr key(EVP_EC_gen("P-256"));
        x509ptr cert = key ? makecert(leaves[i], key.get(), cacert.get(), cakey.get()) : nullptr;
        ok = cert && writepair(dir, leafname[i], cert.get(), key.get(), *leafout[i]);
    }
    if (ok) {
        // A client can be told to trust this one alone, as a self-signed server's users do.
        const certplan selfplan{"localhost", localnames, {nullptr, nullptr}, certkind::selfsigned};
        pkeyptr key(EVP_EC_gen("P-256"));
        x509ptr cert = key ? makecert(selfplan, key.get(), nullptr, key.get()) : nullptr;
        ok = cert && writepair(dir, "self", cert.get(), key.get(), out.self);
    }
    if (!ok) {
        std::string dirkept = out.dir;
        out = {};
        out.dir = dirkept;
        out.error = "cannot make the test certificates: " + sslerror();
    }
    return out;
}

}  // namespace

const testca& testcerts() {
    static castore store{makeca()};
    return store.ca;
}

std::string fingerprint(std::string_view certfile) {
    bioptr b(BIO_new_file(std::string(certfile).c_str(), "r"));
    x509ptr x(b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!x || X509_digest(x.get(), EVP_sha256(), md, &n) != 1) {
        ERR_clear_error();
        return "";
    }
    std::string out;
    char hex[4];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", md[i]);
        out += hex;
    }
    return out;
}
