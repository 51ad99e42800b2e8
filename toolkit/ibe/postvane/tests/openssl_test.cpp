// A version-1 file checked by an independent party: OpenSSL parses its body, decrypts the
// enveloped content with the content key that the reader recovered, and verifies the signed data
// inside, whose content is the descriptor followed by the file's bytes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "ibe/pkcs7/tests/p7openssl.h"
#include "providers/der/tests/dertestutil.h"
#include "pvfixture.h"
#include "tn/recipinfo.h"

namespace pvtest {
namespace {

TEST(LeafvaneOpenssl, ContentKeyDecryptsToSignedDataThatOpensslVerifies)
{
    Toolkit tk;
    for (bool aes : {true, false}) {
        Bytes content = Pattern(3000, 9);
        int status = -1;
        Bytes file = ProtectFile(tk, content, {kBob, kCid}, aes, 1024, "check.pdf", &status);
        ASSERT_EQ(status, 0);
        Bytes der(file.begin() + 14, file.end());
        EXPECT_EQ(RunAsn1Parse(der), 0);

        TnLeafvaneObject* reader = NewFileReader(tk);
        ReadResult r = Read(
            tk, reader, kFileApi, file, [](size_t) { return 0; }, 4096, kCid);
        ASSERT_EQ(r.status, 0);
        TnRecipientInfoList* infos = nullptr;
        ASSERT_EQ(TnGetPkcs7Param(reader->envelopedData, TnPkcs7ParamRecipientInfoList, &infos), 0);
        // The chosen recipient's member carries the clear content key.
        TnItem* key = nullptr;
        for (uint32_t i = 0; i < 2 && !key; ++i) {
            TnRecipientInfoObject* member = nullptr;
            ASSERT_EQ(TnGetRecipientInfoListMember(infos, i, &member), 0);
            TnGetRecipientInfoParam(member, TnRecipientInfoParamSymmetricKey, &key);
        }
        ASSERT_NE(key, nullptr);
        ASSERT_EQ(key->len, aes ? 16u : 24u);
        Bytes contentKey(key->data, key->data + key->len);
        TnDestroyLeafvaneObject(&reader);

        // ContentInfo > [0] > EnvelopedData > version, recipientInfos, encryptedContentInfo.
        Element ci = At(der, 0);
        Element zero = At(der, ci.offset + ci.header + 11);
        Element env = At(der, zero.offset + zero.header);
        Element version = At(der, env.offset + env.header);
        Element recips = At(der, version.end());
        Element eci = At(der, recips.end());
        Element type = At(der, eci.offset + eci.header);
        Element alg = At(der, type.end());
        Element ciphertext = At(der, alg.end());
        ASSERT_EQ(der[ciphertext.offset], 0x80);
        Bytes iv(der.begin() + alg.end() - (aes ? 16 : 8), der.begin() + alg.end());
        EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_DecryptInit_ex(evp, aes ? EVP_aes_128_cbc() : EVP_des_ede3_cbc(), nullptr, contentKey.data(),
                                     iv.data()),
                  1);
        Bytes plain(ciphertext.length + 32);
        int n1 = 0, n2 = 0;
        ASSERT_EQ(EVP_DecryptUpdate(evp, plain.data(), &n1, der.data() + ciphertext.offset + ciphertext.header,
                                    static_cast<int>(ciphertext.length)),
                  1);
        ASSERT_EQ(EVP_DecryptFinal_ex(evp, plain.data() + n1, &n2), 1);
        EVP_CIPHER_CTX_free(evp);
        plain.resize(n1 + n2);

        // OpenSSL 3 takes DSA signatures in minimal DER only; the rewrite is outside what is signed.
        p7test::TempPath in(p7test::WithMinimalDsaSignatures(plain)), out(std::string{});
        std::string log;
        ASSERT_EQ(RunOpenssl({"cms", "-verify", "-noverify", "-inform", "DER", "-in", in.path(), "-binary", "-out",
                              out.path()},
                             &log),
                  0)
            << log;
        std::string expected = "content-type: application/octet-stream; file-name=check.pdf;\r\n\r\n";
        Bytes signedContent = p7test::ReadFileBytes(out.path());
        ASSERT_GE(signedContent.size(), expected.size());
        EXPECT_EQ(std::string(signedContent.begin(), signedContent.begin() + expected.size()), expected);
        EXPECT_TRUE(Bytes(signedContent.begin() + expected.size(), signedContent.end()) == content);
    }
}

}  // namespace
}  // namespace pvtest
