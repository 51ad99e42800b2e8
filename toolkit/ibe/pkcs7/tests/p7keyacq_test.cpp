// PKCS#7 against the local district started here: the enveloped-data writer builds the
// recipient's public key from the address alone, the reader obtains the chosen recipient's
// private key, and the signed-data writer a signer's key and certificate, from the key server
// (the browser sign-in played by the test) and later from storage; signers verify against their
// district.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/api/libctx.h"
#include "ibe/api/p7obj.h"
#include "ibe/api/reciplist.h"
#include "ibe/district/distobj.h"
#include "ibe/ibekeys/tests/keyacq_fixture.h"
#include "ibe/identity/idobj.h"
#include "ibe/pkcs7/envelope/p7env.h"
#include "ibe/pkcs7/sign/p7sign.h"
#include "platform/kernel.h"
#include "providers/storage/storagectx.h"
#include "providers/transport/transctx.h"
#include "server.h"
#include "tn/certvfy.h"
#include "tn/dercoders.h"
#include "tn/district.h"
#include "tn/error.h"
#include "tn/file.h"
#include "tn/identity.h"
#include "tn/idlist.h"
#include "tn/key.h"
#include "tn/keyacq.h"
#include "tn/libctx.h"
#include "tn/memory.h"
#include "tn/mpint.h"
#include "tn/pkcs7.h"
#include "tn/policy.h"
#include "tn/random.h"
#include "tn/storage.h"
#include "tn/time.h"
#include "tn/transport.h"

namespace {

using keyacqtest::Bytes;
using keyacqtest::kAnn;
using keyacqtest::kAnnPassword;

// The shared toolkit run, with enveloped data written and read through it.
struct Toolkit : keyacqtest::Toolkit {
    using keyacqtest::Toolkit::Toolkit;

    // Envelopes content for the recipients with AES-128; status of the first failing call.
    Bytes Envelope(const Bytes& content, TnIdentityList* recipients, int* status)
    {
        // Writing runs in order: create the writer, set the cipher and recipient list, then
        // WriteInit and WriteFinal. The setters are only expected to return 0, so a failure there
        // shows up as a test failure and not in the status handed back.
        TnPkcs7Object* writer = nullptr;
        EXPECT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplWriteEnvelopeIBEChoose, nullptr, &writer), 0);
        EXPECT_EQ(TnSetPkcs7Param(writer, TnPkcs7ParamEnvAES128CBC, nullptr), 0);
        EXPECT_EQ(TnSetPkcs7Param(writer, TnPkcs7ParamRecipientList, recipients), 0);
        Bytes out;
        *status = TnPkcs7WriteInit(writer, policy, storage, transport, random);
        // WriteFinal runs twice. The call with a null buffer and size 0 must answer
        // TN_ERROR_BUFFER_TOO_SMALL and put the required size in needed; the second call gets a
        // buffer of that size. If WriteInit fails, neither call is made and the result stays
        // empty.
        uint32_t needed = 0;
        if (*status == 0) {
            *status = TnPkcs7WriteFinal(writer, nullptr, content.data(), static_cast<uint32_t>(content.size()), nullptr,
                                        0, &needed);
            if (*status == TN_ERROR_BUFFER_TOO_SMALL) {
                out.resize(needed);
                *status = TnPkcs7WriteFinal(writer, nullptr, content.data(), static_cast<uint32_t>(content.size()),
                                            out.data(), needed, &needed);
                // The second call updates needed, so the buffer is cut to the length actually
                // written, in case the size query gave only an upper bound.
                out.resize(needed);
            }
        }
        TnDestroyPkcs7Object(&writer);
        return out;
    }

    // Reads a message, calling `choose` each time the reader asks for a recipient (until it
    // answers something other than 0); the first failing status in *status.
    Bytes Open(const Bytes& der, const std::function<int(TnPkcs7Object*)>& choose, int* status)
    {
        // Coders for opening the recipient's key and the AES content. The 3 and the 1 in the read
        // info are the lengths of these two arrays and must change together with them.
        TnDerCoder coders[] = {TnDerCoderBFType1IBE, TnDerCoderBFType1IBEwSHA256, TnDerCoderAES128CBCPad};
        TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
        TnPkcs7ReadInfo info{coders, 3, reinterpret_cast<void**>(decoders), 1, mp};
        TnPkcs7Object* reader = nullptr;
        EXPECT_EQ(TnCreatePkcs7Object(lib, TnPkcs7ImplReadEnvelopedData, &info, &reader), 0);
        EXPECT_EQ(TnPkcs7ReadInit(reader), 0);
        // The plaintext travels encrypted inside the message, so it cannot be longer than the
        // message, and der.size() is always enough room for the output.
        Bytes out(der.size());
        size_t pos = 0;
        uint32_t produced = 0;
        // At most eight rounds, so a reader that keeps asking for a recipient cannot hang the
        // test. A normal read takes two: one that stops at the recipient question and one that
        // finishes after the choice.
        for (int guard = 0; guard < 8; ++guard) {
            uint32_t consumed = 0;
            *status = TnPkcs7ReadFinal(reader, der.data() + pos, static_cast<uint32_t>(der.size() - pos), &consumed,
                                       out.data(), static_cast<uint32_t>(out.size()), &produced);
            // The reader keeps what it has already consumed, so the next round passes only the
            // rest. If 300 bytes of a 400-byte message were consumed before the question, the next
            // call gets 100 bytes starting at offset 300.
            pos += consumed;
            // TN_ERROR_CHOOSE_RECIPIENT is the one status that continues the loop. Success and
            // real errors both leave it here with the status already in place for the caller.
            if (*status != TN_ERROR_CHOOSE_RECIPIENT) break;
            *status = choose(reader);
            // A refused choice ends the read, and the callback's own status becomes the result of
            // Open, which lets a test see why the key could not be obtained.
            if (*status) break;
        }
        // After a failure the caller gets an empty vector and never partly filled output.
        out.resize(*status == 0 ? produced : 0);
        TnDestroyPkcs7Object(&reader);
        return out;
    }
};

class P7KeyAcquisition : public keyacqtest::LocalDistrict {
protected:
    // Verifies every signer of a finished signed reader; the reasons recorded (none when trusted).
    static std::vector<uint32_t> Verify(Toolkit& tk, TnPkcs7Object* reader)
    {
        TnCertVerifyCtx* verifier = nullptr;
        EXPECT_EQ(TnCreateCertVerifyCtx(tk.lib, TnCertVerifyImplBasic, nullptr, &verifier), 0);
        TnVerifyFailureList* failures = nullptr;
        EXPECT_EQ(TnCreateVerifyFailureList(tk.lib, TnVerifyFailureListImplBasic, nullptr, &failures), 0);
        // Starts at -1, which is neither of the two valid answers, so a verifier that never writes
        // its result fails the check against 1 or 0 below.
        int verified = -1;
        EXPECT_EQ(TnPkcs7VerifyAll(reader, tk.policy, tk.storage, tk.transport, verifier, nullptr, failures, &verified),
                  0);
        uint32_t count = 0;
        EXPECT_EQ(TnGetVerifyFailureCount(failures, &count), 0);
        std::vector<uint32_t> reasons;
        // Reasons are kept in the order in which they were recorded, and callers compare the whole
        // vector, so that order is part of what the tests check.
        for (uint32_t i = 0; i < count; ++i) {
            TnVerifyFailureEntry* entry = nullptr;
            EXPECT_EQ(TnGetVerifyFailureEntry(failures, i, &entry), 0);
            if (entry) reasons.push_back(entry->reason);
        }
        // The overall verdict and the failure list must agree: 1 exactly when no reason was
        // recorded, 0 as soon as there is one.
        EXPECT_EQ(verified, reasons.empty() ? 1 : 0);
        TnDestroyVerifyFailureList(&failures);
        TnDestroyCertVerifyCtx(&verifier);
        return reasons;
    }
};

// 28 bytes without a terminating zero. This is not a multiple of the 16-byte AES block, so the
// enveloped tests also cover padding: 16 + 12 bytes of content plus 4 of padding make 32.
const Bytes kContent = {'m', 'e', 'e', 't', ' ', 'a', 't', ' ', 'n', 'o', 'o', 'n', ' ', 'b',
                        'y', ' ', 't', 'h', 'e', ' ', 'o', 'l', 'd', ' ', 'm', 'i', 'l', 'l'};

TEST_F(P7KeyAcquisition, ChosenRecipientsKeyComesFromTheServerThenFromStorage)
{
    // Declared outside the block because the message written while the server runs is opened again
    // later by a second toolkit that has only the storage to work from.
    Bytes der;
    {
        Toolkit tk(Store());
        // The sender knows only the address: the district and its parameters are fetched.
        int status = -1;
        der = tk.Envelope(kContent, tk.ListOf({tk.Person(kAnn)}), &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(tk.Trace(), (std::vector<uint32_t>{TN_DOWNLOAD_DISTRICT_PARAMETERS}));

        // The recipient chooses by index; the key server first wants a sign-in, and the reader
        // keeps waiting meanwhile.
        std::string token;
        // Counts the reader's questions, so that the sign-in is played only on the first one.
        int asked = 0;
        Bytes out = tk.Open(
            der,
            [&](TnPkcs7Object* reader) {
                TnIdentityList* recipients = nullptr;
                EXPECT_EQ(TnGetPkcs7Param(reader, TnPkcs7ParamRecipientList, &recipients), 0);
                TnPkcs7RecipientIndex choice{0, tk.policy, tk.storage, tk.transport};
                // Setting the index is what triggers fetching the private key, so its return value
                // is the outcome of that fetch and not just of a parameter check.
                int rc = TnSetPkcs7Param(reader, TnPkcs7ParamRecipientIndex, &choice);
                if (++asked == 1) {
                    EXPECT_EQ(rc, TN_ERROR_DOWNLOAD_PENDING);
                    std::vector<std::string> launched = Launched();
                    EXPECT_EQ(launched.size(), 1u);
                    // Avoids indexing an empty vector. rc is still the pending status here, so
                    // Open stops instead of asking again.
                    if (launched.empty()) return rc;
                    token = SignIn(launched[0], kAnn, kAnnPassword);
                    // The token is stored under the district of the recipient as the reader lists
                    // it. The retry below can then find it for the same district whose key is
                    // being requested.
                    TnIdentityObject* listed = nullptr;
                    EXPECT_EQ(TnGetIdentityListIdentity(recipients, 0, &listed), 0);
                    EXPECT_EQ(TnStoreEntry(tk.lib, TN_ENTRY_AUTH_TOKEN, listed->district,
                                           const_cast<char*>(token.c_str()), tk.storage),
                              0);
                    // The same choice is repeated within the same callback. With the token in
                    // storage it should now return 0, which tells Open to go on reading.
                    rc = TnSetPkcs7Param(reader, TnPkcs7ParamRecipientIndex, &choice);
                }
                return rc;
            },
            &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(out, kContent);
        // Shows that the sign-in branch really ran and that the key was not already available from
        // somewhere else.
        EXPECT_FALSE(token.empty());
    }

    // Later, with the district gone: the public and the private key come from storage.
    server_->Stop();
    server_.reset();
    // A new toolkit on the same store carries over nothing from the first one except what was
    // written to storage.
    Toolkit tk(Store());
    int status = -1;
    Bytes again = tk.Envelope(kContent, tk.ListOf({tk.Person(kAnn)}), &status);
    ASSERT_EQ(status, 0);
    // Choosing by identity compares encodings: the caller fixes its identity's encoding first.
    TnIdentityObject* me = tk.Person(kAnn);
    // Only the size is asked for, since the encoded bytes are not needed. The call matters for its
    // effect on the identity object, which the comparison with the recipients relies on.
    uint32_t length = 0;
    ASSERT_EQ(
        TnEncodeIdentity(me, TN_IDENTITY_ENCODING_DEFAULT, tk.policy, tk.storage, tk.transport, nullptr, 0, &length),
        TN_ERROR_BUFFER_TOO_SMALL);
    // One message was written with the server up and the other without it. The single stored
    // private key has to open both.
    for (const Bytes* message : {&der, &again}) {
        Bytes out = tk.Open(
            *message,
            [&](TnPkcs7Object* reader) {
                TarnP7RecipientId choice{me, tk.policy, tk.storage, tk.transport};
                return TnSetPkcs7Param(reader, TarnPkcs7ParamRecipientId, &choice);
            },
            &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(out, kContent);
    }
    // No download was even attempted in the offline half, neither for the district parameters nor
    // for the key.
    EXPECT_TRUE(tk.Trace().empty());
}

// A signer given by its address: the signing key and certificate come from the key server after
// the sign-in, and later from storage. The message reads back with the signer's identity.
TEST_F(P7KeyAcquisition, SignerGivenByIdentityGetsKeyAndCertificate)
{
    // Signs kContent as kAnn. When the first WriteInit is pending, beforeRetry gets its chance to
    // play the sign-in and WriteInit is then repeated once on the same writer. The last status
    // goes to initStatus, and the result is empty if it is not 0.
    auto sign = [](Toolkit& tk, int* initStatus, const std::function<void()>& beforeRetry) {
        TnPkcs7Object* writer = nullptr;
        EXPECT_EQ(TnCreatePkcs7Object(tk.lib, TnPkcs7ImplWriteSignedDSA, nullptr, &writer), 0);
        EXPECT_EQ(TnSetPkcs7Param(writer, TnPkcs7ParamSignerId, tk.Person(kAnn)), 0);
        *initStatus = TnPkcs7WriteInit(writer, tk.policy, tk.storage, tk.transport, tk.random);
        if (*initStatus == TN_ERROR_DOWNLOAD_PENDING) {
            beforeRetry();
            *initStatus = TnPkcs7WriteInit(writer, tk.policy, tk.storage, tk.transport, tk.random);
        }
        Bytes out;
        uint32_t needed = 0;
        if (*initStatus == 0 && TnPkcs7WriteFinal(writer, nullptr, kContent.data(), kContent.size(), nullptr, 0,
                                                  &needed) == TN_ERROR_BUFFER_TOO_SMALL) {
            out.resize(needed);
            EXPECT_EQ(TnPkcs7WriteFinal(writer, nullptr, kContent.data(), kContent.size(), out.data(), needed, &needed),
                      0);
            out.resize(needed);
        }
        TnIdentityObject* signer = nullptr;
        EXPECT_EQ(TarnGetSignerIdObjRef(writer, 0, &signer), 0);
        TnDestroyPkcs7Object(&writer);
        return out;
    };
    // Reads a signed message in a single ReadFinal, since there is no recipient to choose, then
    // checks the content and the signer list. The check callback runs before the reader is
    // destroyed, because verification works on the live reader.
    auto readBack = [](Toolkit& tk, const Bytes& der, const std::function<void(TnPkcs7Object*)>& check) {
        TnDerCoder coders[] = {TnDerCoderSHA1, TnDerCoderDSAPublicKey, TnDerCoderDSAwSHA1};
        TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
        TnPkcs7ReadInfo info{coders, 3, reinterpret_cast<void**>(decoders), 1, tk.mp};
        TnPkcs7Object* reader = nullptr;
        EXPECT_EQ(TnCreatePkcs7Object(tk.lib, TnPkcs7ImplReadSignedData, &info, &reader), 0);
        EXPECT_EQ(TnPkcs7ReadInit(reader), 0);
        Bytes out(der.size());
        uint32_t consumed = 0, produced = 0;
        EXPECT_EQ(TnPkcs7ReadFinal(reader, der.data(), der.size(), &consumed, out.data(), out.size(), &produced), 0);
        out.resize(produced);
        EXPECT_EQ(out, kContent);
        TnIdentityList* signers = nullptr;
        EXPECT_EQ(TnGetPkcs7Param(reader, TnPkcs7ParamSignerList, &signers), 0);
        TnIdentityObject* me = tk.Person(kAnn);
        // index starts at 9 so that the expected 0 can only come from the search having written
        // it.
        uint32_t length = 0, index = 9;
        EXPECT_EQ(TnEncodeIdentity(me, TN_IDENTITY_ENCODING_DEFAULT, tk.policy, tk.storage, tk.transport, nullptr, 0,
                                   &length),
                  TN_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(TarnFindIdInList(tk.lib, me, signers, &index), 0);
        EXPECT_EQ(index, 0u);
        check(reader);
        TnDestroyPkcs7Object(&reader);
    };
    {
        Toolkit tk(Store());
        int status = -1;
        bool signedIn = false;
        // An ASSERT inside this lambda leaves only the lambda and not the test. signedIn is
        // therefore set as its last step, and the check after signing shows that each step before
        // it succeeded.
        Bytes der = sign(tk, &status, [&] {
            std::vector<std::string> launched = Launched();
            ASSERT_EQ(launched.size(), 1u);
            std::string token = SignIn(launched[0], kAnn, kAnnPassword);
            TnDistrictObject* district = nullptr;
            TnIdentityObject* probe = tk.Person(kAnn);
            uint32_t length = 0;
            // The size query is made for its side effect: it settles the district of the probe
            // identity, which is then the key under which the token is stored.
            ASSERT_EQ(TnDetermineDistrict(probe, tk.policy, tk.storage, tk.transport, nullptr, 0, &length),
                      TN_ERROR_BUFFER_TOO_SMALL);
            district = probe->district;
            ASSERT_EQ(TnStoreEntry(tk.lib, TN_ENTRY_AUTH_TOKEN, district, const_cast<char*>(token.c_str()), tk.storage),
                      0);
            signedIn = true;
        });
        ASSERT_EQ(status, 0);
        EXPECT_TRUE(signedIn);
        readBack(tk, der, [&](TnPkcs7Object* reader) {
            // The certificate chains to the district its address names.
            EXPECT_EQ(Verify(tk, reader), (std::vector<uint32_t>{}));
        });
    }
    server_->Stop();
    server_.reset();
    Toolkit tk(Store());
    int status = -1;
    // The key and certificate must already be in storage, so a pending WriteInit, which would call
    // this lambda, is a failure in itself.
    Bytes der = sign(tk, &status, [] { ADD_FAILURE() << "no sign-in expected"; });
    ASSERT_EQ(status, 0);
    readBack(tk, der, [](TnPkcs7Object*) {});
    EXPECT_TRUE(tk.Trace().empty());
}

// A signer whose district is not the one its address names is not trusted, and the parameters of
// the address's own district are fetched on the way (a source that reports the address in
// beta.test plays such a certificate).
TEST_F(P7KeyAcquisition, SignerOutsideItsAddressDistrictFetchesThatDistrict)
{
    krdistrict::DistrictSettings beta;
    beta.domain = "beta.test";
    // The second district has to be on the server before verification, because its parameters are
    // downloaded while the signer is being checked.
    server_->AddDistrict(beta);
    Toolkit tk(Store());
    TnPkcs7Object* writer = nullptr;
    ASSERT_EQ(TnCreatePkcs7Object(tk.lib, TnPkcs7ImplWriteSignedDSA, nullptr, &writer), 0);
    ASSERT_EQ(TnSetPkcs7Param(writer, TnPkcs7ParamSignerId, tk.Person(kAnn)), 0);
    ASSERT_EQ(TnPkcs7WriteInit(writer, tk.policy, tk.storage, tk.transport, tk.random), TN_ERROR_DOWNLOAD_PENDING);
    std::vector<std::string> launched = Launched();
    ASSERT_EQ(launched.size(), 1u);
    std::string token = SignIn(launched[0], kAnn, kAnnPassword);
    TnIdentityObject* probe = tk.Person(kAnn);
    uint32_t length = 0;
    ASSERT_EQ(TnDetermineDistrict(probe, tk.policy, tk.storage, tk.transport, nullptr, 0, &length),
              TN_ERROR_BUFFER_TOO_SMALL);
    ASSERT_EQ(TnStoreEntry(tk.lib, TN_ENTRY_AUTH_TOKEN, probe->district, const_cast<char*>(token.c_str()), tk.storage),
              0);
    ASSERT_EQ(TnPkcs7WriteInit(writer, tk.policy, tk.storage, tk.transport, tk.random), 0);
    uint32_t needed = 0;
    ASSERT_EQ(TnPkcs7WriteFinal(writer, nullptr, kContent.data(), kContent.size(), nullptr, 0, &needed),
              TN_ERROR_BUFFER_TOO_SMALL);
    Bytes der(needed);
    ASSERT_EQ(TnPkcs7WriteFinal(writer, nullptr, kContent.data(), kContent.size(), der.data(), needed, &needed), 0);
    der.resize(needed);
    TnDestroyPkcs7Object(&writer);

    TnDerCoder coders[] = {TnDerCoderSHA1, TnDerCoderDSAPublicKey, TnDerCoderDSAwSHA1};
    TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
    TnPkcs7ReadInfo info{coders, 3, reinterpret_cast<void**>(decoders), 1, tk.mp};
    TnPkcs7Object* reader = nullptr;
    ASSERT_EQ(TnCreatePkcs7Object(tk.lib, TnPkcs7ImplReadSignedData, &info, &reader), 0);
    ASSERT_EQ(TnPkcs7ReadInit(reader), 0);
    Bytes out(der.size());
    uint32_t consumed = 0, produced = 0;
    ASSERT_EQ(TnPkcs7ReadFinal(reader, der.data(), der.size(), &consumed, out.data(), out.size(), &produced), 0);
    // Stands in for the reader's lookup of a signer's district. A local struct cannot capture the
    // test's variables, so the toolkit is passed in through findCtx.
    struct Source {
        static int Find(void* findCtx, TnPkcs7Object* r, TnCertObject* cert, TnCertDistrictInfo* record,
                        TnDistrictObject** district)
        {
            const TarnP7ReadTable* t = r->read;
            auto* kit = static_cast<Toolkit*>(findCtx);
            // The real lookup runs first, so the district is the one that the certificate yields.
            // Only the domain reported for the address is replaced afterwards, which creates the
            // mismatch.
            int rc = TarnDistrictObjectFromCert(r->header.libCtx, cert, kit->policy, kit->storage, kit->transport,
                                                reinterpret_cast<TnSchemaDecoder*>(t->schemaDecoders),
                                                t->schemaDecoderCount, record, district);
            static const char kElsewhere[] = "beta.test";
            // The record keeps a bare pointer, so the text is static and outlives this call. The
            // length leaves out the terminating zero: sizeof gives 10 for "beta.test", so 9 is
            // stored.
            record->subjectDomain = kElsewhere;
            record->subjectDomainLength = sizeof kElsewhere - 1;
            return rc;
        }
    };
    // Must be installed before Verify, which is where the signer's district gets looked up.
    ASSERT_EQ(TarnP7SetSignerDistrict(reader, Source::Find, &tk), 0);
    // Taken after signing and reading, so the downloads those steps made are not counted. If the
    // trace holds 3 entries here, it must hold exactly 4 after verification.
    size_t before = tk.Trace().size();
    // Without the district's certificates as anchors the chain ends nowhere trusted.
    EXPECT_EQ(Verify(tk, reader),
              (std::vector<uint32_t>{TN_VFY_FAIL_REASON_CERT_CHAIN, TN_VFY_FAIL_REASON_DIST_UNTRUSTED}));
    std::vector<uint32_t> trace = tk.Trace();
    ASSERT_EQ(trace.size(), before + 1);
    EXPECT_EQ(trace.back(), TN_DOWNLOAD_DISTRICT_PARAMETERS);
    TnDestroyPkcs7Object(&reader);
}

// With nothing stored and the key server out of reach the choice fails with the transport's
// status, and the reader keeps waiting for a choice.
TEST_F(P7KeyAcquisition, NoKeyWithoutStorageOrServer)
{
    Toolkit tk(Store());
    int status = -1;
    Bytes der = tk.Envelope(kContent, tk.ListOf({tk.Person(kAnn)}), &status);
    ASSERT_EQ(status, 0);
    // Stopped only after the envelope is written, since the writer needs the district parameters
    // from the server. The recipient's private key has not been requested yet at this point.
    server_->Stop();
    int asked = 0;
    tk.Open(
        der,
        [&](TnPkcs7Object* reader) {
            ++asked;
            TnPkcs7RecipientIndex choice{0, tk.policy, tk.storage, tk.transport};
            int rc = TnSetPkcs7Param(reader, TnPkcs7ParamRecipientIndex, &choice);
            // A connection error and not TN_ERROR_DOWNLOAD_PENDING: there is no sign-in to wait
            // for when the server cannot be reached.
            EXPECT_EQ(rc, TN_ERROR_NETWORK_CONNECT);
            TnIdentityList* recipients = nullptr;
            // The reader still answers questions about its recipients after the failed choice, so
            // the failure has not ended its wait.
            EXPECT_EQ(TnGetPkcs7Param(reader, TnPkcs7ParamRecipientList, &recipients), 0);
            return rc;
        },
        &status);
    // The callback returned an error, so Open stopped after one question and passed that status on
    // unchanged.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(status, TN_ERROR_NETWORK_CONNECT);
}

}  // namespace
