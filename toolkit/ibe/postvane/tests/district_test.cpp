// A protected file end to end against the local district started here: the sender knows only the
// addresses, so the district's parameters are downloaded and the sender's signing key and
// certificate fetched after her sign-in; a recipient opens the file with the private key the key
// server issues after his own sign-in, and the signer verifies to the district's authority.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ibe/api/reciplist.h"
#include "ibe/ibekeys/tests/keyacq_fixture.h"
#include "tn/certvfy.h"
#include "tn/dercoders.h"
#include "tn/keyacq.h"
#include "tn/postvane.h"

namespace {

using keyacqtest::Bytes;
using keyacqtest::kAnn;
using keyacqtest::kAnnPassword;

constexpr char kBob[] = "bob@alpha.test";
constexpr char kBobPassword[] = "bob-secret";

// Adds a second account to the local district, so that one test can sign in both the sender and a
// recipient. The test calls SignInAndStore each time a toolkit call answers that a download is
// pending, then repeats that same call.
class LeafvaneDistrict : public keyacqtest::LocalDistrict {
protected:
    void SetUp() override
    {
        // The base set-up has to run first, because server_ is used right after it. The fatal
        // check on the district then stops the set-up before a null pointer is dereferenced.
        keyacqtest::LocalDistrict::SetUp();
        krdistrict::District* alpha = server_->Find("alpha.test");
        ASSERT_NE(alpha, nullptr);
        server_->UpdateDistrict(*alpha, [](krdistrict::DistrictSettings& s) {
            s.users[kBob] = krdistrict::HashPassword(kBobPassword, krdistrict::kTestPasswordIterations);
        });
    }
    // After a pending download: plays the browser for the last page opened and stores the token.
    void SignInAndStore(keyacqtest::Toolkit& tk, const std::string& who, const std::string& password)
    {
        std::vector<std::string> launched = Launched();
        ASSERT_FALSE(launched.empty());
        std::string token = SignIn(launched.back(), who, password);
        TnIdentityObject* probe = tk.Person(who);
        // This call is made for its effect on probe, not for the length. With a null buffer of
        // size 0 it has to answer "buffer too small", and probe->district then serves as the name
        // under which the token is stored.
        uint32_t length = 0;
        ASSERT_EQ(TnDetermineDistrict(probe, tk.policy, tk.storage, tk.transport, nullptr, 0, &length),
                  TN_ERROR_BUFFER_TOO_SMALL);
        ASSERT_EQ(
            TnStoreEntry(tk.lib, TN_ENTRY_AUTH_TOKEN, probe->district, const_cast<char*>(token.c_str()), tk.storage),
            0);
    }
};

TEST_F(LeafvaneDistrict, FiveMegabytesForTwoAddressesOpenedAfterTheRecipientsSignIn)
{
    Bytes content(5 << 20);
    // A repeatable pattern instead of random data: byte 0 is 0, and byte 1 is 2654435761 >> 13 =
    // 324027, cut to its low eight bits, 187.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
    Bytes file;
    {
        // The writer and its toolkit live in this block only, so the reader below starts with a
        // toolkit of its own and gets the protected bytes through file.
        keyacqtest::Toolkit tk(Store());
        TnLeafvaneObject* writer = nullptr;
        ASSERT_EQ(TnCreateLeafvaneObject(tk.lib, TnLeafvaneImplWrite, nullptr, &writer), 0);
        ASSERT_EQ(
            TnSetLeafvaneParam(writer, TnLeafvaneParamRecipientList, tk.ListOf({tk.Person(kAnn), tk.Person(kBob)})), 0);
        ASSERT_EQ(TnSetLeafvaneParam(writer, TnLeafvaneParamSenderId, tk.Person(kAnn)), 0);
        ASSERT_EQ(TnSetLeafvaneParam(writer, TnLeafvaneParamAES128CBC, nullptr), 0);
        ASSERT_EQ(TnSetLeafvaneParam(writer, TnLeafvaneParamFileName, const_cast<char*>("big.bin")), 0);
        uint32_t length = static_cast<uint32_t>(content.size());
        ASSERT_EQ(TnSetLeafvaneParam(writer, TnLeafvaneParamDataLen, &length), 0);
        // The first init stops at the sign-in. The second one runs on the same writer, whose
        // parameters are still set, so nothing is passed again between the two.
        int status = TnLeafvaneWriteInit(writer, tk.policy, tk.storage, tk.transport, tk.random);
        ASSERT_EQ(status, TN_ERROR_DOWNLOAD_PENDING);
        SignInAndStore(tk, kAnn, kAnnPassword);
        ASSERT_EQ(TnLeafvaneWriteInit(writer, tk.policy, tk.storage, tk.transport, tk.random), 0);
        Bytes out;
        // The content is cut into 80 pieces of 65536 bytes (5242880 / 65536). The 80th makes last
        // true and goes to the final call, which must be reached exactly once; empty content would
        // skip the loop and leave the file unfinished.
        for (size_t pos = 0; pos < content.size();) {
            size_t piece = std::min<size_t>(65536, content.size() - pos);
            bool last = pos + piece == content.size();
            auto call = last ? TnLeafvaneWriteFinal : TnLeafvaneWriteUpdate;
            uint32_t needed = 0;
            // Each piece takes two calls: one without data to learn the output size, then the real
            // one into exactly that much new room at the end of out. The size has to be exact,
            // since any surplus would stay in the file as stray bytes.
            ASSERT_EQ(call(writer, nullptr, nullptr, piece, nullptr, 0, &needed), TN_ERROR_BUFFER_TOO_SMALL);
            size_t at = out.size();
            out.resize(at + needed);
            uint32_t produced = 0;
            ASSERT_EQ(call(writer, nullptr, content.data() + pos, piece, out.data() + at, needed, &produced), 0);
            ASSERT_EQ(produced, needed);
            pos += piece;
        }
        file = std::move(out);
        TnDestroyLeafvaneObject(&writer);
    }

    keyacqtest::Toolkit tk(Store());
    TnDerCoder coders[] = {TnDerCoderBFType1IBE, TnDerCoderAES128CBCPad, TnDerCoderSHA1, TnDerCoderDSAwSHA1,
                           TnDerCoderDSAPublicKey};
    TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
    // The counts 5 and 1 must match the lengths of the two arrays above; they have to be changed
    // together.
    TnPkcs7ReadInfo info{coders, 5, reinterpret_cast<void**>(decoders), 1, nullptr};
    TnLeafvaneObject* reader = nullptr;
    ASSERT_EQ(TnCreateLeafvaneObject(tk.lib, TnLeafvaneImplRead, &info, &reader), 0);
    ASSERT_EQ(TnLeafvaneReadInit(reader), 0);
    Bytes opened, buffer(1 << 16);
    size_t pos = 0;
    int signIns = 0;
    // The guard bounds a reader that stops making progress. If it runs out, the content comparison
    // after the loop reports the failure instead of the test hanging.
    for (int guard = 0; guard < 100000; ++guard) {
        size_t piece = std::min<size_t>(40000, file.size() - pos);
        bool last = pos + piece == file.size();
        uint32_t taken = 0, produced = 0;
        int status = (last ? TnLeafvaneReadFinal : TnLeafvaneReadUpdate)(reader, file.data() + pos, piece, &taken,
                                                                         buffer.data(), buffer.size(), &produced);
        // The position moves on before the status is looked at, because a call that stops with a
        // question or a full buffer may already have taken input. Feeding those bytes again would
        // corrupt the stream.
        pos += taken;
        if (status == TN_ERROR_CHOOSE_RECIPIENT) {
            TnIdentityList* recipients = nullptr;
            ASSERT_EQ(TnGetLeafvaneParam(reader, TnLeafvaneParamRecipientList, &recipients), 0);
            TnIdentityObject* me = tk.Person(kBob);
            uint32_t length = 0, index = 0;
            ASSERT_EQ(TnEncodeIdentity(me, TN_IDENTITY_ENCODING_DEFAULT, tk.policy, tk.storage, tk.transport, nullptr,
                                       0, &length),
                      TN_ERROR_BUFFER_TOO_SMALL);
            ASSERT_EQ(TarnFindIdInList(tk.lib, me, recipients, &index), 0);
            TnPkcs7RecipientIndex choice{index, tk.policy, tk.storage, tk.transport};
            int rc = TnSetLeafvaneParam(reader, TnLeafvaneParamRecipientIndex, &choice);
            // The recipient's choice needs his private key, so the first attempt may end in a
            // sign-in. The same choice is then set again, and signIns records that this happened
            // exactly once.
            if (rc == TN_ERROR_DOWNLOAD_PENDING) {
                ++signIns;
                SignInAndStore(tk, kBob, kBobPassword);
                rc = TnSetLeafvaneParam(reader, TnLeafvaneParamRecipientIndex, &choice);
            }
            ASSERT_EQ(rc, 0);
            continue;
        }
        if (status == TN_ERROR_BUFFER_TOO_SMALL) {
            // On this status produced holds the size needed, not a count of bytes written, so
            // nothing is appended and the next round retries with the larger buffer.
            buffer.resize(produced);
            continue;
        }
        ASSERT_EQ(status, 0);
        opened.insert(opened.end(), buffer.begin(), buffer.begin() + produced);
        if (last) break;
    }
    EXPECT_EQ(signIns, 1);
    EXPECT_TRUE(opened == content);
    const char* name = nullptr;
    EXPECT_EQ(TnGetLeafvaneParam(reader, TnLeafvaneParamFileName, &name), 0);
    EXPECT_STREQ(name, "big.bin");
    TnCertVerifyCtx* verifier = nullptr;
    ASSERT_EQ(TnCreateCertVerifyCtx(tk.lib, TnCertVerifyImplBasic, nullptr, &verifier), 0);
    // Starting at -1 keeps an answer that was never written apart from both 0 and 1.
    int verified = -1;
    EXPECT_EQ(TnLeafvaneVerify(reader, tk.policy, tk.storage, tk.transport, verifier, nullptr, nullptr, &verified), 0);
    EXPECT_EQ(verified, 1);
    TnDestroyCertVerifyCtx(&verifier);
    TnDestroyLeafvaneObject(&reader);
}

}  // namespace
