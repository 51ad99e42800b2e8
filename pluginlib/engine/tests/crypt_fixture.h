// Fixture of the encryptor and decryptor tests: the engine fixture's local district with three
// more districts (mail.test, where alice, bob and carol sign in through the browser and pages of
// version 3 are read; two.test, open, version 2; one.test, open, whose pages are only of the
// oldest version), open.test reading version-3 pages, a client policy with a page template, a
// result message over COM memory streams, and a reader of pages for each recipient.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "pluginlib/KrEngine.h"

namespace enginetest {

// A result message in memory; each attachment's output is a COM memory stream.
class MemoryMessage : public KrArchivedMessage {
public:
    struct Attachment;
    std::vector<std::shared_ptr<Attachment>> attachments;
    std::string body, format, originalFormat;
    UINT codePage = 0, originalCodePage = 0;
    int32_t version = -1;
    std::string subject;

    // The bytes written to an attachment's stream.
    static std::string Contents(const Attachment& attachment);
    static std::u16string NameOf(const Attachment& attachment);
    static uint32_t IdOf(const Attachment& attachment);

    void SetSubject(const std::string& text) override { subject = text; }
    std::string Subject() override { return subject; }
    void SetVersion(int32_t v) override { version = v; }
    int32_t Version() override { return version; }
    void SetBody(const std::string& b, const std::string& f, const std::string& of, UINT cp, UINT ocp) override
    {
        body = b;
        format = f;
        originalFormat = of;
        codePage = cp;
        originalCodePage = ocp;
    }
    std::string Body(std::string& f, std::string& of, UINT& ocp) override
    {
        f = format;
        of = originalFormat;
        ocp = originalCodePage;
        return body;
    }
    std::shared_ptr<KrArchivedAttachment> NewAttachment(uint32_t id, const std::u16string& name) override;
    void Unsupported1() override {}
    void Unsupported2() override {}
    KrStringList ToAddresses() override { return {}; }
    void AddToAddress(const KrStringList&) override {}
    KrStringList CcAddresses() override { return {}; }
    void AddCcAddress(const KrStringList&) override {}
    std::u16string SenderAddress() override { return {}; }
    void SetSenderAddress(const std::u16string&) override {}
    std::u16string SignerAddress() override { return {}; }
    void SetSignerAddress(const std::u16string&) override {}
    std::u16string SigningDistrict() override { return {}; }
    void SetSigningDistrict(const std::u16string&) override {}
    std::u16string PrintedSigningDistrict() override { return {}; }
    void SetPrintedSigningDistrict(const std::u16string&) override {}
    int32_t SignatureCode() override { return 0; }
    void SetSignatureCode(int32_t) override {}
    std::u16string SignatureMessage() override { return {}; }
    void SetSignatureMessage(const std::u16string&) override {}
};

// What a recipient reads of a page.
struct PageContent {
    std::string subject, body, contentType, charset, originalCharset, signer;
    std::vector<std::string> recipients, to, cc;
    std::vector<std::pair<std::string, std::string>> attachments;  // name, bytes
};

class CryptEngineTest : public DistrictEngineTest {
protected:
    static constexpr char kPassword[] = "mail-pass";

    static void SetUpTestSuite();
    void SetUp() override;

    // Enrols the address through the identity manager, playing the browser sign-in when the key
    // server asks for one.
    void Enrol(const std::u16string& address);
    // Reads a version-2 or -3 page as the recipient.
    PageContent ReadPage(const std::string& page, const std::string& who);
    // Reads secure-mail armour as the recipient: the content, and its content type when asked.
    std::string ReadArmour(const std::string& armour, const std::string& who, std::string* contentType = nullptr);
    // A protected file of the bytes, written by the file encryptor (fails the test otherwise).
    std::string ProtectFile(const std::string& content, const std::u16string& name, const std::u16string& from,
                            const KrStringList& to);
    // The protected file wrapped in a version-1 page, as "_wpx.html" attachments carry it.
    static std::string WrapInPage(const std::string& file);
};

// Bytes that vary enough to catch a dropped or repeated piece.
std::string Pattern(size_t size, unsigned seed = 1);

}  // namespace enginetest
