#include "certgen.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern char** environ;

namespace certgen {

namespace {

const unsigned char kP[] = {
    0xE7, 0xFE, 0x3B, 0xCF, 0x19, 0x62, 0x39, 0xDE, 0xD1, 0xCE, 0x79, 0x5D, 0xAA, 0x99, 0x4C, 0xFC, 0x10, 0x40, 0x7C,
    0xAA, 0xFD, 0xDB, 0xE8, 0xDF, 0x48, 0xE8, 0xFF, 0xD4, 0x01, 0x24, 0xA9, 0xA4, 0x50, 0x21, 0x8F, 0xC1, 0x34, 0xC2,
    0x1D, 0x1C, 0xEE, 0xD9, 0x5E, 0x63, 0x55, 0x92, 0x99, 0xE8, 0x2C, 0xB3, 0x32, 0xC5, 0xB4, 0x46, 0x34, 0x87, 0xE8,
    0x36, 0xDD, 0xE9, 0x7C, 0x97, 0x12, 0x56, 0x02, 0xEE, 0x9E, 0x18, 0xE5, 0x48, 0x1A, 0xBC, 0xAC, 0x36, 0xED, 0xEC,
    0xAC, 0x5D, 0x54, 0xD9, 0x33, 0xDE, 0x42, 0x9D, 0xD6, 0x6D, 0x8E, 0xDE, 0xB8, 0xBA, 0x3C, 0xB8, 0x1F, 0xC3, 0x92,
    0x1E, 0xA8, 0xEE, 0x2F, 0xAC, 0xF8, 0x80, 0x6B, 0x72, 0xC0, 0x57, 0x91, 0xAE, 0x9D, 0x30, 0x4E, 0x56, 0x6F, 0x76,
    0xD7, 0x9C, 0x51, 0x47, 0xD0, 0x5A, 0x10, 0x01, 0xFE, 0xFE, 0xF4, 0xEB, 0x95, 0x75,
};
const unsigned char kQ[] = {
    0xE1, 0x5B, 0xAE, 0xE7, 0x46, 0x6F, 0x9A, 0xCB, 0x9C, 0x22,
    0xE9, 0x35, 0x85, 0x40, 0xF7, 0x6E, 0x74, 0x63, 0xDE, 0xFB,
};
const unsigned char kG[] = {
    0x31, 0x9C, 0xD6, 0x73, 0xBC, 0x30, 0x1D, 0xE0, 0x0B, 0xCB, 0xA1, 0x09, 0xEE, 0xF7, 0x37, 0x17, 0x0A, 0xC1, 0x80,
    0x0A, 0xCA, 0x72, 0x4E, 0x33, 0x0E, 0xD9, 0x34, 0x9E, 0xEA, 0x63, 0x17, 0xEB, 0x12, 0x2D, 0x18, 0x60, 0x73, 0x56,
    0x36, 0xE8, 0x73, 0xC5, 0x27, 0x31, 0x0B, 0x12, 0xDB, 0xE1, 0xF8, 0x10, 0xB1, 0xD2, 0xB9, 0x3E, 0x7C, 0x5B, 0x8D,
    0xDC, 0xF9, 0xE7, 0x28, 0xFA, 0xC8, 0xED, 0x26, 0x2C, 0x03, 0xE2, 0x65, 0x15, 0x21, 0xB3, 0x04, 0xC5, 0xE4, 0xDF,
    0x92, 0xBC, 0xE8, 0x67, 0x66, 0x49, 0xE0, 0x8C, 0x80, 0x81, 0x42, 0xD0, 0xD7, 0xB9, 0x31, 0x8B, 0x58, 0xC8, 0x22,
    0xE4, 0x1D, 0x00, 0xBB, 0xA2, 0x9A, 0x31, 0xF3, 0x80, 0x81, 0xF6, 0x63, 0x4F, 0xC3, 0x8D, 0x51, 0xD7, 0x01, 0x7E,
    0xC0, 0x4B, 0xB6, 0xAF, 0x87, 0x8D, 0x88, 0xC1, 0xA0, 0x51, 0xB5, 0x3B, 0xB9, 0xB4,
};

Bytes BnBytes(const EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &bn)) return {};
    Bytes out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value)
{
    if (value.empty()) return;
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

void AddRawExtension(X509* cert, const char* oid, bool critical, const Bytes& value)
{
    ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(octets, value.data(), static_cast<int>(value.size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, object, critical ? 1 : 0, octets);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(octets);
    ASN1_OBJECT_free(object);
}

std::string Base64(const Bytes& bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

Key::~Key()
{
    EVP_PKEY_free(pkey);
}

std::shared_ptr<Key> NewDsaKey()
{
    static EVP_PKEY* params = [] {
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        BIGNUM* p = BN_bin2bn(kP, sizeof kP, nullptr);
        BIGNUM* q = BN_bin2bn(kQ, sizeof kQ, nullptr);
        BIGNUM* g = BN_bin2bn(kG, sizeof kG, nullptr);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, q);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g);
        OSSL_PARAM* list = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
        EVP_PKEY* out = nullptr;
        EVP_PKEY_fromdata_init(ctx);
        EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_KEY_PARAMETERS, list);
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(list);
        OSSL_PARAM_BLD_free(bld);
        BN_free(p);
        BN_free(q);
        BN_free(g);
        return out;
    }();
    auto key = std::make_shared<Key>();
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new(params, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &key->pkey);
    EVP_PKEY_CTX_free(kctx);
    key->p = BnBytes(key->pkey, OSSL_PKEY_PARAM_FFC_P);
    key->q = BnBytes(key->pkey, OSSL_PKEY_PARAM_FFC_Q);
    key->g = BnBytes(key->pkey, OSSL_PKEY_PARAM_FFC_G);
    key->y = BnBytes(key->pkey, OSSL_PKEY_PARAM_PUB_KEY);
    key->x = BnBytes(key->pkey, OSSL_PKEY_PARAM_PRIV_KEY);
    return key;
}

Bytes MakeCert(const CertProfile& profile, const Key& subjectKey, const Key& issuerKey)
{
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), profile.serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), profile.notBeforeOffset);
    X509_gmtime_adj(X509_getm_notAfter(cert), profile.notAfterOffset);
    X509_NAME* subject = X509_NAME_new();
    X509_NAME_add_entry_by_NID(subject, NID_commonName, profile.nameType,
                               reinterpret_cast<const unsigned char*>(profile.commonName.c_str()), -1, -1, 0);
    X509_set_subject_name(cert, subject);
    X509_NAME* issuer = subject;
    if (!profile.issuerName.empty()) {
        issuer = X509_NAME_new();
        X509_NAME_add_entry_by_NID(issuer, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(profile.issuerName.c_str()), -1, -1, 0);
    }
    X509_set_issuer_name(cert, issuer);
    X509_set_pubkey(cert, subjectKey.pkey);
    AddExtension(cert, cert, NID_basic_constraints, profile.basicConstraints);
    if (!profile.basicConstraintsRaw.empty()) AddRawExtension(cert, "2.5.29.19", true, profile.basicConstraintsRaw);
    AddExtension(cert, cert, NID_key_usage, profile.keyUsage);
    if (!profile.identityEncoding.empty()) {
        std::string text = Base64(profile.identityEncoding);
        ASN1_STRING* printable = ASN1_STRING_type_new(V_ASN1_PRINTABLESTRING);
        ASN1_STRING_set(printable, text.data(), static_cast<int>(text.size()));
        unsigned char* der = nullptr;
        int n = i2d_ASN1_PRINTABLESTRING(printable, &der);
        AddRawExtension(cert, "2.16.840.1.114334.3.1", false, Bytes(der, der + n));
        OPENSSL_free(der);
        ASN1_STRING_free(printable);
    }
    X509_sign(cert, issuerKey.pkey, EVP_sha1());
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    Bytes out;
    if (n > 0) out.assign(der, der + n);
    OPENSSL_free(der);
    if (issuer != subject) X509_NAME_free(issuer);
    X509_NAME_free(subject);
    X509_free(cert);
    return out;
}

std::string TempFile(const Bytes& bytes)
{
    char path[] = "/tmp/toolkit_cert_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {};
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        close(fd);
        unlink(path);
        return {};
    }
    close(fd);
    return path;
}

int RunOpenssl(const std::vector<std::string>& args, std::string* output)
{
    char outPath[] = "/tmp/toolkit_cert_out_XXXXXX";
    int outFd = mkstemp(outPath);
    if (outFd < 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outFd, 2);
    std::vector<char*> argv;
    std::string program = "openssl";
    argv.push_back(program.data());
    std::vector<std::string> copies(args);
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    if (rc == 0) waitpid(pid, &status, 0);
    if (output) {
        lseek(outFd, 0, SEEK_SET);
        char buffer[4096];
        ssize_t n;
        while ((n = read(outFd, buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<size_t>(n));
    }
    close(outFd);
    unlink(outPath);
    return rc == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace certgen
