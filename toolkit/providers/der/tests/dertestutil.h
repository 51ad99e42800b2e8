// Shared fixtures of the DER tests: a library context with an error context, hex helpers, a fake
// coder, and a run of `openssl asn1parse` over bytes the toolkit wrote.
#ifndef PROVIDERS_DER_TESTS_DERTESTUTIL_H
#define PROVIDERS_DER_TESTS_DERTESTUTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tn/error.h"
#include "tn/libctx.h"
#include "tn/memory.h"
#include "tn/thread.h"

using Bytes = std::vector<unsigned char>;

// One element of DER (definite lengths only): where it starts, its header size and its length.
struct Element {
    size_t offset, header, length;
    size_t end() const { return offset + header + length; }
};
inline Element At(const Bytes& d, size_t offset)
{
    size_t length = d[offset + 1], header = 2;
    if (length & 0x80) {
        size_t n = length & 0x7F;
        length = 0;
        for (size_t i = 0; i < n; ++i) length = (length << 8) | d[offset + 2 + i];
        header += n;
    }
    return {offset, header, length};
}

inline Bytes Hex(const std::string& text)
{
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<unsigned char>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

inline std::string ToHex(const unsigned char* data, size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}
inline std::string ToHex(const Bytes& b)
{
    return ToHex(b.data(), b.size());
}

class LibCtxFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &ctx));
        ASSERT_EQ(0, TnCreateErrorCtx(ctx, TnErrorCtxImplBasic, nullptr, &errorCtx));
        ASSERT_EQ(0, TnSetLibCtxParam(ctx, TnLibCtxParamErrorCtx, errorCtx));
    }
    void TearDown() override
    {
        TnDestroyErrorCtx(&errorCtx);
        TnDestroyLibCtx(&ctx);
    }
    TnLibCtx* ctx = nullptr;
    TnErrorCtx* errorCtx = nullptr;
};

// A coder fixture for the coder-framework tests. FakeCoder knows kOid (1.2.840.113549.1.1.1):
// it answers TN_DER_CODER_MATCH_OID with algorithm number 77, refuses every decode, and records
// what it was offered in gLog. NeverCoder knows nothing.
extern const Bytes kOid;
struct FakeCoderLog {
    int matchCalls = 0;
    uint32_t lastKind = 0;
    int decodeCalls = 0;
};
extern FakeCoderLog gLog;
int FakeCoder(void* coderInfo, void* object, int code);
int NeverCoder(void* coderInfo, void* object, int code);

// Runs a program found on the path with an argument vector (no shell; args[0] names it). Returns
// its exit status, or -1 when it could not be run; its stdout and stderr replace *output when given.
int RunProgram(const std::vector<std::string>& args, std::string* output = nullptr);
// Runs the openssl program with an argument vector (no shell). Returns its exit status, or -1 when
// it could not be run; its stdout and stderr replace *output when given.
int RunOpenssl(const std::vector<std::string>& args, std::string* output = nullptr);

// Runs `openssl asn1parse -inform DER -in <file>` over the bytes and returns its exit status; the
// parse output is appended to *output when given.
int RunAsn1Parse(const Bytes& der, std::string* output = nullptr);

// The parts of an EnvelopedData ContentInfo that tests open by hand: ContentInfo > [0] >
// EnvelopedData > version, recipientInfos, encryptedContentInfo { type, algorithm, [0] ciphertext }.
struct DerEnvelopedParts {
    Element recipientInfos, algorithm, ciphertext;
};
inline DerEnvelopedParts DerEnvelopedAt(const Bytes& der)
{
    Element ci = At(der, 0);
    Element zero = At(der, ci.offset + ci.header + 11);
    Element env = At(der, zero.offset + zero.header);
    Element version = At(der, env.offset + env.header);
    Element recips = At(der, version.offset + version.header + version.length);
    Element eci = At(der, recips.offset + recips.header + recips.length);
    Element type = At(der, eci.offset + eci.header);
    Element alg = At(der, type.offset + type.header + type.length);
    return {recips, alg, At(der, alg.offset + alg.header + alg.length)};
}

#endif  // PROVIDERS_DER_TESTS_DERTESTUTIL_H
