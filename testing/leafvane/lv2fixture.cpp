/*
 * Produces protected files for tests, with control over the parts a test may want to damage. Write
 * encrypts the inner block and the content together, signed first if a key is given, and puts the
 * outer block in front in the clear. PdfForm then wraps such bytes in a small hand-built PDF,
 * whose checksum comes from Md5Hex unless the test supplies its own line.
 */
#include "lv2fixture.h"

#include <openssl/evp.h>

#include <cstdio>

#include "tn/pkcs7.h"
#include "tn/status.h"

namespace krlv2 {

std::string Block(const std::string& children)
{
    return "<LeafvaneAttributes>" + children + "</LeafvaneAttributes>\n\n";
}

std::string OuterChildren()
{
    return "<Version>2</Version><CompatibleVersion>2</CompatibleVersion><DataID>4711-0815</DataID>"
           "<Timestamp>20261214093000Z</Timestamp>";
}

std::string InnerChildren(const std::string& fileName)
{
    return "<ContentType>application/octet-stream</ContentType><CharacterSet>utf-8</CharacterSet><FileName>" +
           fileName + "</FileName>";
}

int Write(TnLibCtx* lib, TnIdentityList* recipients, const V2File& file, Bytes* out)
{
    Bytes plain(file.inner.begin(), file.inner.end());
    plain.insert(plain.end(), file.content.begin(), file.content.end());
    TnPkcs7Object* envelope = nullptr;
    TnPkcs7Object* signer = nullptr;
    int status = TnCreatePkcs7Object(lib, TnPkcs7ImplWriteEnvelopeIBEChoose, nullptr, &envelope);
    // Keeps the first failing status. The call given as argument has already run by then, so later
    // calls are still made after a failure; only the final write is guarded by status.
    auto step = [&](int s) {
        if (status == TN_SUCCESS) status = s;
    };
    step(TnSetPkcs7Param(envelope, file.aes ? TnPkcs7ParamEnvAES128CBC : TnPkcs7ParamEnv3DESCBC, nullptr));
    step(TnSetPkcs7Param(envelope, TnPkcs7ParamRecipientList, recipients));
    if (file.signingKey) {
        step(TnCreatePkcs7Object(lib, TnPkcs7ImplWriteSignedDSA, nullptr, &signer));
        TnPkcs7SignerInfoInput who{file.signingKey, file.signingCert, nullptr};
        step(TnSetPkcs7Param(signer, TnPkcs7ParamSignerInfo, &who));
        TnPkcs7NestedContent nested{TN_P7_SIGNED_DATA, signer};
        step(TnSetPkcs7Param(envelope, TnPkcs7ParamNestedContent, &nested));
    }
    step(TnPkcs7WriteInit(envelope, nullptr, nullptr, nullptr, nullptr));
    // A first guess with room for the envelope's overhead: 1000 bytes of input get 2000 + 65536.
    // If it is too small, produced holds the needed size and the write is repeated once.
    Bytes body(plain.size() * 2 + (1 << 16));
    uint32_t produced = 0;
    if (status == TN_SUCCESS) {
        int s = TnPkcs7WriteFinal(envelope, nullptr, plain.data(), uint32_t(plain.size()), body.data(),
                                  uint32_t(body.size()), &produced);
        if (s == TN_ERROR_BUFFER_TOO_SMALL) {
            body.resize(produced);
            s = TnPkcs7WriteFinal(envelope, nullptr, plain.data(), uint32_t(plain.size()), body.data(),
                                  uint32_t(body.size()), &produced);
        }
        step(s);
    }
    TnDestroyPkcs7Object(&envelope);
    TnDestroyPkcs7Object(&signer);
    if (status != TN_SUCCESS) return status;
    // Reached only on success, so a failure leaves out as it was. Only the first produced bytes of
    // body are output; the rest is spare room.
    out->assign(file.outer.begin(), file.outer.end());
    out->insert(out->end(), body.begin(), body.begin() + produced);
    return TN_SUCCESS;
}

std::string Md5Hex(const Bytes& data, bool upperCase)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    // Two digits and the terminating null that snprintf writes.
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, upperCase ? "%02X" : "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// No line break is added between lengthLine and "stream", so the caller's line decides what stands
// there. The file's bytes go in unchanged, and nothing checks either line against them.
Bytes PdfForm(const Bytes& file, const std::string& lengthLine, const std::string& checksumLine)
{
    std::string head =
        "%PDF-1.4\r\n1 0 obj\r\n<</UF(EncryptedData.wpx)/F(EncryptedData.wpx)/EF<</F 2 0 R>>>>\r\n"
        "endobj\r\n2 0 obj\r\n" +
        lengthLine + "stream\r\n";
    Bytes out(head.begin(), head.end());
    out.insert(out.end(), file.begin(), file.end());
    std::string tail = "\r\nendstream\r\nendobj\r\n3 0 obj\r\n" + checksumLine + "\r\nendobj\r\n%%EOF\r\n";
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

Bytes PdfForm(const Bytes& file)
{
    // The length counts only the protected file, not the line break before "endstream". An empty
    // file gives /Length 0 and the MD5 of no bytes.
    return PdfForm(file, "<</Length " + std::to_string(file.size()) + "/Type/EmbeddedFile>>",
                   "<</CheckSum<" + Md5Hex(file) + ">>>");
}

}  // namespace krlv2
