// A page end to end against the local district started here: alpha (version 3) and beta
// (version 2) advertise their QLN locations, alpha's policy carries the wrapper template. The
// sender writes a body and two attachments (one of 5 MB) for three recipients; the page is
// recognised as version 2, each recipient reads it in 1 KB pieces with the private key that the
// key server issues, and the signer verifies; a page with one Base64 character changed never does.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ibe/api/reciplist.h"
#include "ibe/ibekeys/tests/keyacq_fixture.h"
#include "tn/certvfy.h"
#include "tn/dercoders.h"
#include "tn/identity.h"
#include "tn/idlist.h"
#include "tn/qln.h"

namespace {

using keyacqtest::Bytes;

// The base fixture calls for the districts here, so both are set up before a test body runs. Alpha
// already exists and is changed in place, while beta is added as new. Their different versions are
// what the test rests on: a page for readers in both has to come out in the lower one.
class QlnDistrict : public keyacqtest::LocalDistrict {
protected:
    void AddDistricts() override
    {
        // The assertion returns from this function only, which is enough to keep the dereference
        // below from touching a null pointer.
        krdistrict::District* alpha = server_->Find("alpha.test");
        ASSERT_NE(alpha, nullptr);
        server_->UpdateDistrict(*alpha, [](krdistrict::DistrictSettings& s) {
            s.openAuth = true;
            s.qlnLocation = "https://qln.alpha.test/read";
            s.qlnVersion = 3;
            s.qlnPolicy.qln2Template = krdistrict::TestQln2Template();
            s.qlnPolicy.brand = "Alpha Bank";
            s.qlnPolicy.locale = "en-GB";
        });
        // Beta gets no wrapper template, since the page is written under alpha's policy and that
        // is where the template comes from.
        krdistrict::DistrictSettings beta;
        beta.domain = "beta.test";
        beta.openAuth = true;
        beta.qlnLocation = "https://qln.beta.test/read";
        beta.qlnVersion = 2;
        server_->AddDistrict(beta);
    }
};

struct Message {
    Bytes body, small, big;
};

// Runs the writer through its fixed order: parameters, init, body, attachments, final. The checks
// are EXPECT because ASSERT cannot be used in a function that returns a value, so after a failed
// call the remaining ones still run and the returned page may be useless.
Bytes WritePage(keyacqtest::Toolkit& tk, const Message& m)
{
    TnQLNObject* writer = nullptr;
    EXPECT_EQ(TnCreateQLNObject(tk.lib, TnQLN2ImplWrite, nullptr, &writer), 0);
    EXPECT_EQ(TnSetQLNParam(writer, TnQLNParamSenderId, tk.Person("ann@alpha.test")), 0);
    EXPECT_EQ(
        TnSetQLNParam(writer, TnQLNParamRecipientList,
                      tk.ListOf({tk.Person("bob@alpha.test"), tk.Person("cid@beta.test"), tk.Person("dee@beta.test")})),
        0);
    EXPECT_EQ(TnSetQLNParam(writer, TnQLNParamSubjectLine, const_cast<char*>("Figures")), 0);
    EXPECT_EQ(TnQLNWriteInit(writer, tk.policy, tk.storage, tk.transport, tk.random), 0);
    uint32_t none = 0;
    // The body goes in without choosing an entry first; only the attachments need
    // TnQLNParamCurrentEntry set.
    EXPECT_EQ(TnQLNWriteUpdate(writer, nullptr, m.body.data(), uint32_t(m.body.size()), nullptr, 0, &none), 0);
    for (const auto& [name, data] : {std::pair<const char*, const Bytes*>{"small.txt", &m.small},
                                     std::pair<const char*, const Bytes*>{"big.bin", &m.big}}) {
        // The index stays 0 for both files: setting an attachment entry on the writer opens the
        // next one. The name must follow it, because it applies to the entry just opened. On
        // reading they are found as attachments 0 and 1.
        TnQLNCurrentEntry next{TN_QLN_ENTRY_ATTACHMENT, 0};
        EXPECT_EQ(TnSetQLNParam(writer, TnQLNParamCurrentEntry, &next), 0);
        EXPECT_EQ(TnSetQLNParam(writer, TnQLNParamFileName, const_cast<char*>(name)), 0);
        // Pieces of 64 KB make 80 calls for the 5 MB file and a single call of 3000 bytes for the
        // small one.
        for (size_t pos = 0; pos < data->size(); pos += 65536) {
            const uint32_t n = uint32_t(std::min<size_t>(65536, data->size() - pos));
            EXPECT_EQ(TnQLNWriteUpdate(writer, nullptr, data->data() + pos, n, nullptr, 0, &none), 0);
        }
    }
    uint32_t need = 0;
    Bytes page;
    // A null output buffer only asks for the size, so "buffer too small" is the expected answer
    // here and zero would be a failure.
    EXPECT_EQ(TnQLNWriteFinal(writer, nullptr, nullptr, 0, nullptr, 0, &need), TN_ERROR_BUFFER_TOO_SMALL);
    page.resize(need);
    uint32_t got = 0;
    EXPECT_EQ(TnQLNWriteFinal(writer, nullptr, nullptr, 0, page.data(), need, &got), 0);
    // The size asked for may be larger than what is written, so the page is cut to the bytes
    // really produced.
    page.resize(got);
    TnDestroyQLNObject(&writer);
    return page;
}

// Reads the page in 1 KB pieces as `who`; the first read asks for the recipient.
int ReadPage(keyacqtest::Toolkit& tk, TnCertVerifyCtx* verifier, const Bytes& page, const std::string& who,
             std::vector<Bytes>* entries, int* verified)
{
    // The counts 5 and 1 in the read info below must follow the lengths of these two arrays, and
    // both arrays have to outlive the reader, which is destroyed before this function returns.
    TnDerCoder coders[] = {TnDerCoderBFType1IBE, TnDerCoderAES128CBCPad, TnDerCoderSHA1, TnDerCoderDSAwSHA1,
                           TnDerCoderDSAPublicKey};
    TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
    TnPkcs7ReadInfo info{coders, 5, reinterpret_cast<void**>(decoders), 1, nullptr};
    TnQLNObject* reader = nullptr;
    int status = TnCreateQLNObject(tk.lib, TnQLN2ImplRead, &info, &reader);
    if (status == 0) status = TnQLNReadInit(reader);
    for (size_t pos = 0; status == 0 && pos < page.size(); pos += 1024)
        status = TnQLNReadUpdate(reader, page.data() + pos, uint32_t(std::min<size_t>(1024, page.size() - pos)),
                                 nullptr, nullptr, 0, nullptr);
    int asked = 0;
    for (uint32_t entry = 0; status == 0 && entry < 3; ++entry) {
        // Maps the loop counter to an entry: 0 is the body with index 0, 1 is attachment 0 and 2
        // is attachment 1.
        TnQLNCurrentEntry select{entry == 0 ? TN_QLN_ENTRY_BODY : TN_QLN_ENTRY_ATTACHMENT, entry - (entry ? 1 : 0)};
        status = TnSetQLNParam(reader, TnQLNParamCurrentEntry, &select);
        // Selecting an entry may already ask for the recipient. That is no error here, since the
        // read loop below gets the same question and answers it.
        if (status == TN_ERROR_CHOOSE_RECIPIENT) status = 0;
        Bytes out, buffer(1024);
        while (status == 0) {
            uint32_t got = 0;
            status = TnQLNReadUpdate(reader, nullptr, 0, nullptr, buffer.data(), 1024, &got);
            // The counter is touched only when the question comes, and it is kept across all
            // entries. A second question is therefore left as an error status, which ends the loop
            // instead of repeating forever.
            if (status == TN_ERROR_CHOOSE_RECIPIENT && asked++ == 0) {
                TnIdentityList* list = nullptr;
                TnIdentityObject* me = tk.Person(who);
                uint32_t length = 0, index = 0;
                status = TnGetQLNParam(reader, TnQLNParamRecipientList, &list);
                // Only the return code of the size query counts: "buffer too small" means that the
                // identity can be encoded, and any other result becomes -1. The length itself is
                // not used.
                if (status == 0)
                    status = TnEncodeIdentity(me, TN_IDENTITY_ENCODING_DEFAULT, tk.policy, tk.storage, tk.transport,
                                              nullptr, 0, &length) == TN_ERROR_BUFFER_TOO_SMALL
                                 ? TarnFindIdInList(tk.lib, me, list, &index)
                                 : -1;
                // Passing the transport lets the reader fetch the private key from the key server
                // instead of needing it in storage beforehand.
                TnPkcs7RecipientIndex choice{index, tk.policy, tk.storage, tk.transport};
                if (status == 0) status = TnSetQLNParam(reader, TnQLNParamRecipientIndex, &choice);
                continue;
            }
            if (status == TN_ERROR_END_OF_STREAM) {
                status = 0;
                break;
            }
            out.insert(out.end(), buffer.begin(), buffer.begin() + got);
        }
        // Also reached after a failed read, so the last entry may be partial; callers must check
        // the status before they trust the entries.
        entries->push_back(out);
    }
    *verified = 0;
    // Verification comes after every entry has been read to its end, and is skipped on failure,
    // leaving verified at 0.
    if (status == 0)
        status = TnQLNVerify(reader, tk.policy, tk.storage, tk.transport, verifier, nullptr, nullptr, verified);
    TnDestroyQLNObject(&reader);
    return status;
}

TEST_F(QlnDistrict, ThreeRecipientsReadAFiveMegabytePageWithKeysFromTheKeyServer)
{
    Message m;
    m.body = Bytes({'H', 'i', '.', '\r', '\n'});
    m.small = Bytes(3000, 'x');
    m.big.resize(5 << 20);
    // A repeatable pattern that takes bits 13 to 20 of the product, so that i = 1 gives 187.
    // Misplaced or swapped pieces would show up in the comparison.
    for (size_t i = 0; i < m.big.size(); ++i) m.big[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
    const std::string policyXml = server_->Find("alpha.test")->PolicyXml();
    keyacqtest::Toolkit tk(Store());
    TnPolicyCtx* policy = nullptr;
    ASSERT_EQ(TnCreatePolicyCtx(tk.lib, TnPolicyImplXmlBuffer, const_cast<char*>(policyXml.c_str()), &policy), 0);
    // Puts alpha's policy into the toolkit and keeps the toolkit's own one in the local variable.
    // The second swap at the end gives it back, so that each is destroyed once by its owner.
    std::swap(policy, tk.policy);
    TnCertVerifyCtx* verifier = nullptr;
    ASSERT_EQ(TnCreateCertVerifyCtx(tk.lib, TnCertVerifyImplBasic, nullptr, &verifier), 0);

    const Bytes page = WritePage(tk, m);
    uint32_t version = 0, type = 0;
    ASSERT_EQ(TnQLNDetermineVersionAndType(tk.lib, page.data(), 1024, &version, &type), 0);
    EXPECT_EQ(version, 2u);
    EXPECT_EQ(type, 1u);
    for (const char* who : {"bob@alpha.test", "cid@beta.test", "dee@beta.test"}) {
        std::vector<Bytes> entries;
        int verified = 0;
        ASSERT_EQ(ReadPage(tk, verifier, page, who, &entries, &verified), 0) << who;
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_TRUE(entries[0] == m.body);
        EXPECT_TRUE(entries[1] == m.small);
        EXPECT_TRUE(entries[2] == m.big);
        EXPECT_EQ(verified, 1) << who;
    }
    Bytes flipped = page;
    const size_t at = std::string(page.begin(), page.end()).find("-----BEGIN ORVANTA SECURE BLOCK V2-----") + 5000;
    // The new character is a Base64 letter and differs from the old one in every case: Q becomes
    // R, anything else becomes Q.
    flipped[at] = flipped[at] == 'Q' ? 'R' : 'Q';
    std::vector<Bytes> entries;
    int verified = 0;
    const int status = ReadPage(tk, verifier, flipped, "cid@beta.test", &entries, &verified);
    // Either outcome is accepted, an error while reading or a page that reads but does not verify;
    // only success in both fails the test.
    EXPECT_FALSE(status == 0 && verified == 1);

    std::swap(policy, tk.policy);
    TnDestroyPolicyCtx(&policy);
    TnDestroyCertVerifyCtx(&verifier);
}

}  // namespace
