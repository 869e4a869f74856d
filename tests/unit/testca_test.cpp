// SPDX-License-Identifier: MIT
// The test CA: each certificate verifies, or fails, against the authority exactly as the TLS tests
// rely on, and the fingerprint reads as the openssl tool prints it.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "testca.h"

namespace {

// Lets unique_ptr release an X509 through OpenSSL, so the early returns of a failed ASSERT still
// free the certificate.
struct x509free {
    void operator()(X509* x) const { X509_free(x); }
};
using x509ptr = std::unique_ptr<X509, x509free>;

// Null stands for both a file that does not open and one in which PEM_read_X509 finds no
// certificate; callers test the pointer and cannot tell the two apart.
x509ptr readcert(const std::string& file) {
    FILE* f = std::fopen(file.c_str(), "r");
    if (!f) return nullptr;
    x509ptr x(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return x;
}

// The verification result of cert for a TLS server named host (a name or an IP address) with only
// trust as authority, at the time given (0: now).
int verify(const std::string& cert, const std::string& trust, const char* host, time_t at = 0) {
    x509ptr x = readcert(cert);
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // Stays -1 when a step of the setup fails. No row of the table expects that value, so a broken
    // setup cannot pass as a verification result.
    int rc = -1;
    if (x && store && ctx && X509_STORE_load_file(store, trust.c_str()) == 1 &&
        X509_STORE_CTX_init(ctx, store, x.get(), nullptr) == 1) {
        X509_VERIFY_PARAM* p = X509_STORE_CTX_get0_param(ctx);
        X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
        // The address parser goes first and refuses what is no IP address: "::1" is set as an
        // address, while "localhost" falls through to the name check. The choice decides which
        // mismatch error comes back, and the table tells the two apart. Length 0 makes OpenSSL
        // measure the string itself.
        if (X509_VERIFY_PARAM_set1_ip_asc(p, host) != 1) X509_VERIFY_PARAM_set1_host(p, host, 0);
        if (at) X509_VERIFY_PARAM_set_time(p, at);
        // Success and failure are folded into one X509_V_ code, which a row can compare directly.
        rc = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    }
    // The context goes before the store and the certificate it points to; x is released last, on
    // return. Both free calls accept null, so a partial setup needs no path of its own.
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return rc;
}

TEST(testca, verifiesasintended) {
    const testca& ca = testcerts();
    ASSERT_EQ(ca.error, "");
    EXPECT_EQ(&testcerts(), &ca);  // made once

    const time_t feb2020 = 1580515200;  // 2020-02-01, inside the expired certificate's life
    // The rows come in pairs that differ in one input, so each failure has one cause. The
    // self-signed certificate, for example, fails against the CA and passes when it is its own
    // authority. The strings are references into the object testcerts() returned, not copies.
    struct tcase {
        const std::string& cert;
        const std::string& trust;
        const char* host;
        time_t at;
        int want;
    } cases[] = {
        {ca.good.cert, ca.ca.cert, "localhost", 0, X509_V_OK},
        {ca.good.cert, ca.ca.cert, "127.0.0.1", 0, X509_V_OK},
        {ca.good.cert, ca.ca.cert, "::1", 0, X509_V_OK},
        {ca.good.cert, ca.ca.cert, "127.0.0.2", 0, X509_V_ERR_IP_ADDRESS_MISMATCH},
        {ca.good.cert, ca.ca.cert, "other.example", 0, X509_V_ERR_HOSTNAME_MISMATCH},
        {ca.good.cert, ca.self.cert, "localhost", 0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {ca.expired.cert, ca.ca.cert, "localhost", 0, X509_V_ERR_CERT_HAS_EXPIRED},
        {ca.expired.cert, ca.ca.cert, "127.0.0.1", feb2020, X509_V_OK},
        {ca.other.cert, ca.ca.cert, "other.example", 0, X509_V_OK},
        {ca.other.cert, ca.ca.cert, "localhost", 0, X509_V_ERR_HOSTNAME_MISMATCH},
        {ca.self.cert, ca.ca.cert, "localhost", 0, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {ca.self.cert, ca.self.cert, "localhost", 0, X509_V_OK},
        {ca.self.cert, ca.self.cert, "::1", 0, X509_V_OK},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verify(c.cert, c.trust, c.host, c.at), c.want)
            << c.cert << " for " << c.host << " trusting " << c.trust;

    // Each key is the private half of its certificate, on the P-256 curve.
    for (const certfiles* f : {&ca.ca, &ca.good, &ca.expired, &ca.other, &ca.self}) {
        x509ptr x = readcert(f->cert);
        FILE* kf = std::fopen(f->key.c_str(), "r");
        ASSERT_TRUE(x && kf) << f->cert;
        EVP_PKEY* key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
        // Closed before the key is asserted, so a key that does not parse leaves no open file.
        std::fclose(kf);
        ASSERT_NE(key, nullptr) << f->key;
        EXPECT_EQ(X509_check_private_key(x.get(), key), 1) << f->key;
        // Starts empty, so a group name that was never filled in shows up as a mismatch.
        char group[64] = "";
        EVP_PKEY_get_group_name(key, group, sizeof group, nullptr);
        EXPECT_STREQ(group, "prime256v1") << f->key;
        EVP_PKEY_free(key);
    }
}

TEST(testca, fingerprintasopensslprintsit) {
    const testca& ca = testcerts();
    ASSERT_EQ(ca.error, "");
    for (const std::string& file : {ca.good.cert, ca.self.cert}) {
        // The single quotes keep a path with spaces in one shell argument.
        std::string cmd = "openssl x509 -noout -fingerprint -sha256 -in '" + file + "'";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[256] = "";
        // With no output, out is empty; find then gives npos, npos + 1 wraps to 0, and the
        // comparison below fails without substr throwing.
        std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
        EXPECT_EQ(pclose(p), 0) << cmd;
        // "sha256 Fingerprint=AB:CD:...", one line
        EXPECT_EQ(out.substr(out.find('=') + 1), fingerprint(file) + "\n") << out;
        // SHA-256 gives 32 bytes: two hex digits each and 31 colons between them, 95 characters.
        EXPECT_EQ(fingerprint(file).size(), 32u * 3 - 1);
    }
    EXPECT_NE(fingerprint(ca.good.cert), fingerprint(ca.expired.cert));
    EXPECT_EQ(fingerprint(ca.good.key), "");  // a key is no certificate
    EXPECT_EQ(fingerprint(ca.dir + "/none.pem"), "");
}

}  // namespace
