// Key acquisition end to end against the local district started here: the district of an
// address, its parameters and a recipient's public key; a person's private key and certificate
// through the browser sign-in; everything served again from storage with the server gone.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "crypto/api/keyobj.h"
#include "crypto/api/libctx.h"
#include "ibe/api/ibeprotocol.h"
#include "ibe/district/distobj.h"
#include "ibe/ibekeys/tests/keyacq_fixture.h"
#include "ibe/identity/idobj.h"
#include "platform/kernel.h"
#include "platform/kernel_time.h"
#include "providers/policy/policyctx.h"
#include "providers/storage/storagectx.h"
#include "providers/time/tntime.h"
#include "providers/transport/secure/keydownload.h"
#include "providers/transport/transctx.h"
#include "server.h"
#include "silent_server.h"
#include "tn/algorithm.h"
#include "tn/cert.h"
#include "tn/certvfy.h"
#include "tn/crypto.h"
#include "tn/der.h"
#include "tn/dercoders.h"
#include "tn/district.h"
#include "tn/error.h"
#include "tn/file.h"
#include "tn/ibe.h"
#include "tn/identity.h"
#include "tn/key.h"
#include "tn/keyacq.h"
#include "tn/libctx.h"
#include "tn/memory.h"
#include "tn/mpint.h"
#include "tn/policy.h"
#include "tn/random.h"
#include "tn/storage.h"
#include "tn/symmetric.h"
#include "tn/time.h"
#include "tn/transport.h"
#include "tokens.h"

namespace {

using keyacqtest::Bytes;
using keyacqtest::kAnn;
using keyacqtest::kAnnPassword;

// The shared toolkit run, with identity-based encryption and key acquisition on its objects.
struct Toolkit : keyacqtest::Toolkit {
    using keyacqtest::Toolkit::Toolkit;

    // Checks key acquisition by its visible effects: the status returned, the keys filled in, the
    // requests traced, the browser launches and what storage holds afterwards. A test usually
    // builds a public key or calls Obtain for a Person, with the server's behaviour set through
    // Force or UpdateDistrict, and then repeats the request with TN_OBTAIN_STORAGE_ONLY to see
    // what was kept. Encrypt and Decrypt prove that separately obtained keys belong together.
    // Encrypt asks for the size first, then encrypts and trims the buffer to the length reported.
    Bytes Encrypt(TnKeyObject* key, const Bytes& m, bool bb = false)
    {
        TnAlgorithmObject* alg = nullptr;
        EXPECT_EQ(
            TnCreateAlgorithmObject(lib, bb ? TnAlgorithmImplBBType1IBE : TnAlgorithmImplBFType1IBE, nullptr, &alg), 0);
        uint32_t length = 0;
        EXPECT_EQ(TnEncryptInit(alg, key), 0);
        EXPECT_EQ(TnEncryptFinal(alg, random, m.data(), m.size(), nullptr, 0, &length), TN_ERROR_BUFFER_TOO_SMALL);
        Bytes c(length);
        EXPECT_EQ(TnEncryptFinal(alg, random, m.data(), m.size(), c.data(), c.size(), &length), 0);
        c.resize(length);
        TnDestroyAlgorithmObject(&alg);
        return c;
    }
    // Needs no sizing call: the plaintext is shorter than the ciphertext, so a buffer of the
    // ciphertext's size is enough and is cut to the reported length. It handles BF keys only,
    // while Encrypt can also use BB.
    Bytes Decrypt(TnKeyObject* key, const Bytes& c)
    {
        TnAlgorithmObject* alg = nullptr;
        EXPECT_EQ(TnCreateAlgorithmObject(lib, TnAlgorithmImplBFType1IBE, nullptr, &alg), 0);
        uint32_t length = 0;
        Bytes m(c.size());
        EXPECT_EQ(TnDecryptInit(alg, key), 0);
        EXPECT_EQ(TnDecryptFinal(alg, random, c.data(), c.size(), m.data(), m.size(), &length), 0);
        m.resize(length);
        TnDestroyAlgorithmObject(&alg);
        return m;
    }
    // Supplies the random object and the three contexts. A null output means that item is not
    // asked for, and several tests rely on this to request the decryption key alone.
    int Obtain(TnIdentityObject* id, uint32_t flags, TnKeyObject* signing, TnCertObject* cert, TnKeyObject* decryption)
    {
        return TnObtainPrivateKeysAndCert(id, random, flags, policy, storage, transport, signing, cert, decryption);
    }
};

// The local district also serves echo.test.ietf, whose parameters come in the IETF form.
class KeyAcquisition : public keyacqtest::LocalDistrict {
protected:
    // Runs inside SetUp, once the server exists and before the client is pointed at it.
    void AddDistricts() override
    {
        krdistrict::DistrictSettings echo;
        echo.domain = "echo.test.ietf";
        echo.form = krdistrict::ParamsForm::kIetf;
        server_->AddDistrict(echo);
    }
    // The forced answer stays in effect until the next Force; the tests pass "none" to return to
    // normal service. The ASSERT leaves only this helper, so after an unknown domain the calling
    // test would continue.
    void Force(const std::string& domain, const std::string& answer)
    {
        krdistrict::District* d = server_->Find(domain);
        ASSERT_NE(d, nullptr);
        server_->UpdateDistrict(*d,
                                [&](krdistrict::DistrictSettings& s) { s.answer = *krdistrict::ParseAnswer(answer); });
    }
};

const Bytes kContentKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

TEST_F(KeyAcquisition, FromAnAddressToDecryptionAndBackFromStorage)
{
    // Both values outlive the first Toolkit: they are made while the district is running and used
    // again after it has gone.
    Bytes ciphertext, bare;
    {
        Toolkit tk(Store());
        // The district's own policy, fetched as an administrator deploys it.
        uint32_t flags = 0;
        // The policy is installed into tk.policy, and its download is the first entry in the trace
        // checked below.
        ASSERT_EQ(TarnDefaultDownloadPolicy(tk.transport, "https://keys.alpha.test/v1/policy", tk.policy, &flags), 0);
        EXPECT_EQ(flags, 0x1001u);

        // The sender: only the address is known.
        TnIdentityObject* to = tk.Person(kAnn);
        TnKeyObject* publicKey = tk.Key();
        // This one call finds the district from the address, downloads its parameters and fills
        // the key. The parameters also reach storage, which the second half of the test depends
        // on.
        ASSERT_EQ(TnBuildIBEPublicKey(to, TN_IDENTITY_ENCODING_DEFAULT, tk.policy, tk.storage, tk.transport, publicKey),
                  0);
        EXPECT_EQ(std::string(to->district->qualifiedName), "alpha.test#1");
        ciphertext = tk.Encrypt(publicKey, kContentKey);
        // The build cost one parameter download and the encryption none, so sending needs no
        // contact with the key server.
        EXPECT_EQ(tk.Trace(), (std::vector<uint32_t>{TN_DOWNLOAD_POLICY, TN_DOWNLOAD_DISTRICT_PARAMETERS}));

        // The recipient: the key server wants a sign-in first.
        TnIdentityObject* me = tk.Person(kAnn);
        TnKeyObject* signing = tk.Key();
        TnCertObject* cert = tk.Cert();
        TnKeyObject* decryption = tk.Key();
        // The call does not block for the user: it opens the browser, returns pending and leaves
        // the outputs empty.
        EXPECT_EQ(tk.Obtain(me, 0, signing, cert, decryption), TN_ERROR_DOWNLOAD_PENDING);
        std::vector<std::string> launched = Launched();
        ASSERT_EQ(launched.size(), 1u);
        // rfind with position 0 can match only at the start, so this tests the prefix; the id that
        // follows differs from run to run.
        EXPECT_EQ(launched[0].rfind("https://keys.alpha.test/v1/auth?id=", 0), 0u) << launched[0];
        EXPECT_EQ(decryption->keyType, 0u);

        // Asked again before the sign-in: still waiting, and the browser is not opened twice.
        EXPECT_EQ(tk.Obtain(me, 0, signing, cert, decryption), TN_ERROR_DOWNLOAD_PENDING);
        EXPECT_EQ(Launched().size(), 1u);

        // The browser side stores the token the sign-in gave; the same call now succeeds.
        std::string token = SignIn(launched[0], kAnn, kAnnPassword);
        ASSERT_FALSE(token.empty());
        // The token is filed under the district, where the next Obtain finds it. The same identity
        // object is passed again because the state of the pending download hangs on it.
        ASSERT_EQ(TnStoreEntry(tk.lib, TN_ENTRY_AUTH_TOKEN, me->district, const_cast<char*>(token.c_str()), tk.storage),
                  0);
        ASSERT_EQ(tk.Obtain(me, 0, signing, cert, decryption), 0);
        // The ciphertext was made for another identity object with the same address, so success
        // shows that both sides arrived at the same encoded identity.
        EXPECT_EQ(tk.Decrypt(decryption, ciphertext), kContentKey);

        // The certificate carries the identity and chains to the district's authority.
        TnCertVerifyCtx* verifier = nullptr;
        ASSERT_EQ(TnCreateCertVerifyCtx(tk.lib, TnCertVerifyImplBasic, nullptr, &verifier), 0);
        TnCertList* trusted = nullptr;
        ASSERT_EQ(TnGetDistrictParam(me->district, TnDistrictParamTrustedCerts, &trusted), 0);
        TnCertVerifyInfo info{};
        ASSERT_EQ(TnGetTime(tk.lib, &info.time), 0);
        int verified = 0;
        // Verification is given the decoders it may use: one for the DSA key, one for the
        // signature and one for the digest.
        TnDerCoder coders[] = {TnDerCoderDSAPublicKey, TnDerCoderDSAwSHA1, TnDerCoderSHA1};
        EXPECT_EQ(TnVerifyCert(cert, verifier, &info, coders, 3, trusted, nullptr, tk.storage, nullptr, &verified), 0);
        EXPECT_EQ(verified, 1);
        TnDestroyCertVerifyCtx(&verifier);
        TnItem* encoded = nullptr;
        // The subject is compared byte for byte with the encoding that the key request used, not
        // merely by address.
        ASSERT_EQ(TnGetCertParam(cert, TnCertParamSubjectEncodedID, &encoded), 0);
        EXPECT_EQ(Bytes(encoded->data, encoded->data + encoded->len),
                  Bytes(me->encoding, me->encoding + me->encodingLength));

        krdistrict::Identity id;
        ASSERT_TRUE(krdistrict::DecodeIdentity(Bytes(me->encoding, me->encoding + me->encodingLength), &id, nullptr));
        // Taken straight from the server object, past the client, so this key never enters
        // storage. It has to be fetched before the server is reset.
        bare = *server_->Find("alpha.test")->PrivateKey(id);
    }

    // Later, with the district gone: everything comes from storage.
    server_->Stop();
    // From here on server_ is null, so nothing below may use Find or Force.
    server_.reset();
    Toolkit tk(Store());
    TnIdentityObject* to = tk.Person(kAnn);
    TnKeyObject* publicKey = tk.Key();
    ASSERT_EQ(TnBuildIBEPublicKey(to, TN_IDENTITY_ENCODING_DEFAULT, tk.policy, tk.storage, tk.transport, publicKey), 0);
    Bytes again = tk.Encrypt(publicKey, kContentKey);
    TnIdentityObject* me = tk.Person(kAnn);
    TnKeyObject* signing = tk.Key();
    TnCertObject* cert = tk.Cert();
    TnKeyObject* decryption = tk.Key();
    // The flag forbids the network, so the key and certificate must be those the first run stored.
    ASSERT_EQ(tk.Obtain(me, TN_OBTAIN_STORAGE_ONLY, signing, cert, decryption), 0);
    EXPECT_EQ(tk.Decrypt(decryption, ciphertext), kContentKey);
    // Decrypting the old and the new ciphertext with one key shows that the stored parameters are
    // the ones first downloaded.
    EXPECT_EQ(tk.Decrypt(decryption, again), kContentKey);
    EXPECT_NE(signing->keyType, 0u);
    EXPECT_TRUE(tk.Trace().empty());

    // A bare private key that names its district finds the parameters in storage.
    ASSERT_EQ(TnSetLibCtxParam(tk.lib, TnLibCtxParamStorageCtx, tk.storage), 0);
    TnKeyObject* decoded = tk.Key();
    TnDerCoder coders[] = {TnDerCoderBFType1IBEPrivateKey};
    // The structure only points at the coder list and the key bytes, so both must live until the
    // call returns.
    TnBerInfo ber{coders, 1, bare.data(), static_cast<uint32_t>(bare.size())};
    ASSERT_EQ(TnSetKeyParam(decoded, TnKeyParamBer, &ber), 0);
    EXPECT_EQ(tk.Decrypt(decoded, ciphertext), kContentKey);
    EXPECT_TRUE(tk.Trace().empty());
}

TEST_F(KeyAcquisition, BonehBoyenDistrictGetsIetfSuffix)
{
    Toolkit tk(Store());
    // Both spellings must end at the same qualified name, the first by having the suffix added.
    for (const char* address : {"eve@echo.test", "eve@echo.test.ietf"}) {
        SCOPED_TRACE(address);
        TnIdentityObject* to = tk.Person(address);
        // Must be set before the build: a selector other than 1 sends TarnKeyParamIBEIdPublic to
        // the BB setter.
        to->selector = 2;  // the BB type-1 set of the district
        TnKeyObject* publicKey = tk.Key();
        ASSERT_EQ(TnBuildIBEPublicKey(to, TN_IDENTITY_ENCODING_DEFAULT, tk.policy, tk.storage, tk.transport, publicKey),
                  0);
        EXPECT_EQ(std::string(to->district->qualifiedName), "echo.test.ietf#1");
        // Only the low byte is compared; other bits of the key type are ignored.
        EXPECT_EQ(publicKey->keyType & 0xFFu, 4u);
        EXPECT_FALSE(tk.Encrypt(publicKey, kContentKey, true).empty());
    }
    // The second address found the district in storage.
    EXPECT_EQ(tk.Trace(), (std::vector<uint32_t>{TN_DOWNLOAD_DISTRICT_PARAMETERS}));
}

TEST_F(KeyAcquisition, DelegatedSecretGetsKeysWithoutSignIn)
{
    const Bytes secret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    krdistrict::District* d = server_->Find("alpha.test");
    // The server's address pattern and secret must equal those given to the client below, since
    // both sides compute the token from them.
    server_->UpdateDistrict(*d, [&](krdistrict::DistrictSettings& s) {
        s.delegated.push_back({"*@alpha.test", secret});
    });
    // The second argument selects the delegated transport, which proves its right to the key with
    // a secret instead of a browser sign-in.
    Toolkit tk(Store(), true);
    TnIdentityObject* me = tk.Person("zed@alpha.test");
    TnKeyObject* decryption = tk.Key();
    // Without a secret for the district nothing is asked of the key server.
    EXPECT_EQ(tk.Obtain(me, 0, nullptr, nullptr, decryption), TN_ERROR_NO_DISTRICT_SECRET);
    EXPECT_EQ(tk.Trace(), (std::vector<uint32_t>{TN_DOWNLOAD_DISTRICT_PARAMETERS}));
    TnDelegatedSecretInfo info{"alpha.test", "*@alpha.test", secret.data(), static_cast<uint32_t>(secret.size())};
    // With the secret installed, the identity that was just refused succeeds, so the earlier
    // failure left nothing on it that blocks a retry.
    ASSERT_EQ(TnSetTransportParam(tk.transport, TnTransportParamDelegatedSecret, &info), 0);
    TnKeyObject* signing = tk.Key();
    TnCertObject* cert = tk.Cert();
    ASSERT_EQ(tk.Obtain(me, 0, signing, cert, decryption), 0);
    EXPECT_TRUE(Launched().empty());
    TnKeyObject* publicKey = tk.Key();
    ASSERT_EQ(TnBuildIBEPublicKey(me, TN_IDENTITY_ENCODING_DEFAULT, tk.policy, tk.storage, tk.transport, publicKey), 0);
    // Comparing the plaintext shows that the delegated key really matches the public key built
    // from the district's parameters.
    EXPECT_EQ(tk.Decrypt(decryption, tk.Encrypt(publicKey, kContentKey)), kContentKey);
}

using krdistrict::SilentServer;

TEST_F(KeyAcquisition, ServerAnswersGiveTheirStatuses)
{
    Toolkit tk(Store());
    TnIdentityObject* warmup = tk.Person(kAnn);
    TnKeyObject* publicKey = tk.Key();
    // Stores the district's parameters first, so the failures below come from the key request and
    // not from finding the district.
    ASSERT_EQ(TnBuildIBEPublicKey(warmup, TN_IDENTITY_ENCODING_DEFAULT, tk.policy, tk.storage, tk.transport, publicKey),
              0);
    // Each case pairs an answer for Force with the status that Obtain must turn it into.
    struct Case {
        const char* answer;
        int status;
    } cases[] = {
        {"302", TN_ERROR_WRONG_DISTRICT},
        {"304", TN_ERROR_AUTHORIZATION_DENIED},
        {"http:500", TN_ERROR_DOWNLOAD_FAILURE},
        {"broken:no-key", TN_ERROR_INVALID_INPUT},  // success without a key
        {"broken:bad-cert", TN_ERROR_INVALID_ENCODING},
        {"broken:no-location", TN_ERROR_INVALID_INPUT},
        // A key that is not the person's: another address's, or one of another master secret.
        {"broken:other-identity", TN_ERROR_UNMATCHED_KEY_PAIR},
        {"broken:foreign-master", TN_ERROR_UNMATCHED_KEY_PAIR},
        // A good answer padded far beyond what a key server's answer can hold.
        {"broken:padded", TN_ERROR_INVALID_INPUT_LENGTH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        Force("alpha.test", c.answer);
        // New objects in each round keep the state of one failed request from affecting the next.
        TnIdentityObject* me = tk.Person(kAnn);
        TnKeyObject* signing = tk.Key();
        TnCertObject* cert = tk.Cert();
        TnKeyObject* decryption = tk.Key();
        EXPECT_EQ(tk.Obtain(me, 0, signing, cert, decryption), c.status);
        EXPECT_EQ(decryption->keyType, 0u);
        EXPECT_EQ(signing->keyType, 0u);
        // Nothing of the refused answer was stored.
        EXPECT_EQ(tk.Obtain(tk.Person(kAnn), TN_OBTAIN_STORAGE_ONLY, nullptr, nullptr, tk.Key()),
                  TN_ERROR_ENTRY_NOT_FOUND);
    }
    // The district's own answer is taken, and kept (for another person of the district: ann's key
    // stays to be asked for below).
    Force("alpha.test", "100");
    const std::string zed = "zed@alpha.test";
    // This answer grants the key without a sign-in, and the storage-only call after it shows that
    // a good answer is kept.
    ASSERT_EQ(tk.Obtain(tk.Person(zed), 0, nullptr, nullptr, tk.Key()), 0);
    EXPECT_EQ(tk.Obtain(tk.Person(zed), TN_OBTAIN_STORAGE_ONLY, nullptr, nullptr, tk.Key()), 0);
    EXPECT_TRUE(Launched().empty());

    // An answer that never ends: the whole answer is bounded by the time-out.
    uint32_t timeout = 1500;
    ASSERT_EQ(TnSetTransportParam(tk.transport, TnTransportParamTimeout, &timeout), 0);
    Force("alpha.test", "broken:endless");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tk.Obtain(tk.Person(kAnn), 0, nullptr, nullptr, tk.Key()), TN_ERROR_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    Force("alpha.test", "none");

    // A server that never answers, then one whose certificate nobody vouches for.
    SilentServer silent;
    timeout = 700;
    ASSERT_EQ(TnSetTransportParam(tk.transport, TnTransportParamTimeout, &timeout), 0);
    // Only the key server's host is redirected. The parameters are already in storage, so the
    // time-out can come only from the key request.
    setenv("KR_INET_CONNECT_TO", ("keys.alpha.test:443=127.0.0.1:" + std::to_string(silent.port)).c_str(), 1);
    TnIdentityObject* me = tk.Person(kAnn);
    EXPECT_EQ(tk.Obtain(me, 0, nullptr, nullptr, tk.Key()), TN_ERROR_TIMEOUT);
    // The short wait was for the silent server only; a busy machine needs longer for a handshake.
    timeout = TN_TRANSPORT_DEFAULT_TIMEOUT;
    ASSERT_EQ(TnSetTransportParam(tk.transport, TnTransportParamTimeout, &timeout), 0);
    PointAtServer();
    // PointAtServer sets both variables again, so the extra authority must be removed after it.
    // The connection then works while the certificate cannot be verified, which separates this
    // status from a time-out.
    unsetenv("KR_INET_EXTRA_CA");
    me = tk.Person(kAnn);
    EXPECT_EQ(tk.Obtain(me, 0, nullptr, nullptr, tk.Key()), TN_ERROR_DISTRICT_NOT_VERIFIED);
}

TEST_F(KeyAcquisition, FlagsAndOutputs)
{
    Toolkit tk(Store());
    TnIdentityObject* me = tk.Person(kAnn);
    // Unacceptable flags and output combinations are refused before any request, as the empty
    // trace after these calls shows.
    EXPECT_EQ(tk.Obtain(me, 3, tk.Key(), tk.Cert(), nullptr), TN_ERROR_INVALID_INPUT);
    EXPECT_EQ(tk.Obtain(me, 8, tk.Key(), tk.Cert(), nullptr), TN_ERROR_INVALID_INPUT);
    EXPECT_EQ(tk.Obtain(me, 0, nullptr, tk.Cert(), nullptr), TN_ERROR_INVALID_INPUT);  // a certificate alone
    EXPECT_EQ(tk.Obtain(me, 0, nullptr, nullptr, nullptr), TN_ERROR_INVALID_INPUT);
    EXPECT_TRUE(tk.Trace().empty());
    // Storage only, with nothing stored: nothing found, and no network for the district either.
    EXPECT_EQ(tk.Obtain(me, TN_OBTAIN_STORAGE_ONLY, tk.Key(), tk.Cert(), tk.Key()), TN_ERROR_ENTRY_NOT_FOUND);
    EXPECT_TRUE(tk.Trace().empty());
    // With the district's parameters stored, storage only still touches no network.
    TnIdentityObject* again = tk.Person(kAnn);
    // This stores the parameters but no private key, so the next storage-only request gets past
    // the district and fails on the key itself.
    ASSERT_EQ(TnBuildIBEPublicKey(again, TN_IDENTITY_ENCODING_DEFAULT, tk.policy, tk.storage, tk.transport, tk.Key()),
              0);
    EXPECT_EQ(tk.Trace().size(), 1u);
    again = tk.Person(kAnn);
    EXPECT_EQ(tk.Obtain(again, TN_OBTAIN_STORAGE_ONLY, nullptr, nullptr, tk.Key()), TN_ERROR_ENTRY_NOT_FOUND);
    EXPECT_EQ(tk.Trace().size(), 1u);
    // Outputs must be empty objects.
    TnKeyObject* full = tk.Key();
    TnKeyObject* publicKey = tk.Key();
    // A successful build fills the key, which then serves as the non-empty output for the two
    // refusals that follow.
    ASSERT_EQ(TnBuildIBEPublicKey(again, TN_IDENTITY_ENCODING_DEFAULT, tk.policy, tk.storage, tk.transport, full), 0);
    EXPECT_EQ(tk.Obtain(again, 0, nullptr, nullptr, full), TN_ERROR_INVALID_PRI_KEY_OBJ);
    EXPECT_EQ(TnBuildIBEPublicKey(again, 4, tk.policy, tk.storage, tk.transport, publicKey), TN_ERROR_INVALID_INPUT);
    // The same status that TarnKeyParamIBEIdPublic gives for a key whose keyType is not 0.
    EXPECT_EQ(TnBuildIBEPublicKey(again, TN_IDENTITY_ENCODING_DEFAULT, tk.policy, tk.storage, tk.transport, full),
              TN_ERROR_INVALID_SET);
}

TEST_F(KeyAcquisition, DistrictRecordsAreRefreshedWhenTheyAge)
{
    {
        // The inner scope ends this run and leaves only the store folder, so the later runs begin
        // with nothing but the stored record.
        Toolkit tk(Store());
        TnKeyObject* key = tk.Key();
        ASSERT_EQ(TnBuildIBEPublicKey(tk.Person(kAnn), TN_IDENTITY_ENCODING_DEFAULT, tk.policy, tk.storage,
                                      tk.transport, key),
                  0);
        EXPECT_EQ(tk.Trace().size(), 1u);
    }
    // Eight days later the week-long refresh period has passed: fetched again.
    platform::SetTimeOffset(8LL * 86400 * 10000000);
    server_->SetClockOffset(8LL * 86400);
    {
        Toolkit tk(Store());
        TnKeyObject* key = tk.Key();
        ASSERT_EQ(TnBuildIBEPublicKey(tk.Person(kAnn), TN_IDENTITY_ENCODING_DEFAULT, tk.policy, tk.storage,
                                      tk.transport, key),
                  0);
        EXPECT_EQ(tk.Trace(), (std::vector<uint32_t>{TN_DOWNLOAD_DISTRICT_PARAMETERS}));
    }
    // Sixteen days later, with the district unreachable, the stored parameters still serve: the
    // policy does not ask for strict checking.
    platform::SetTimeOffset(16LL * 86400 * 10000000);
    server_->Stop();
    {
        Toolkit tk(Store());
        TnKeyObject* key = tk.Key();
        // The refresh is due but cannot be done; success here means that an old record is
        // preferred to no key.
        EXPECT_EQ(TnBuildIBEPublicKey(tk.Person(kAnn), TN_IDENTITY_ENCODING_DEFAULT, tk.policy, tk.storage,
                                      tk.transport, key),
                  0);
    }
}

TEST_F(KeyAcquisition, PolicyComesOnlyFromAGoodAnswer)
{
    Toolkit tk(Store());
    uint32_t flags = 7;
    ASSERT_EQ(TarnDefaultDownloadPolicy(tk.transport, "https://keys.alpha.test/v1/policy", tk.policy, &flags), 0);
    // A copy, because the text held by the policy context could be replaced by the calls that
    // follow.
    std::string installed = tk.policy->policyText;
    EXPECT_NE(installed.find("alpha.test"), std::string::npos);
    // The first three cases fail on the URL or the HTTP status, so only the last depends on the
    // text served.
    struct Case {
        const char* url;
        const char* served;
        int status;
    } cases[] = {
        {"http://keys.alpha.test/v1/policy", "", TN_ERROR_URL},
        {"https://keys.alpha.test/v1/nothing", "", TN_ERROR_DOWNLOAD_FAILURE},                   // 404
        {"https://params.alpha.test/params/alpha.test%231.pem", "", TN_ERROR_DOWNLOAD_FAILURE},  // 405
        {"https://keys.alpha.test/v1/policy", "<html><body>Service unavailable</body></html>", TN_ERROR_UNKNOWN_POLICY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        server_->UpdateDistrict(*server_->Find("alpha.test"),
                                [&](krdistrict::DistrictSettings& s) { s.policy = c.served; });
        // Starts from a value other than 0, so that the check below proves the failing call wrote
        // the flags.
        flags = 7;
        EXPECT_EQ(TarnDefaultDownloadPolicy(tk.transport, c.url, tk.policy, &flags), c.status);
        EXPECT_EQ(flags, 0u);
        // A failed download must leave the installed policy in force and its document status
        // unchanged.
        EXPECT_EQ(std::string(tk.policy->policyText), installed);
        EXPECT_EQ(tk.policy->documentStatus, 0);
    }
}

TEST_F(KeyAcquisition, SignInLocationMustBeAPlainHttpsUrl)
{
    Toolkit tk(Store());
    // Covers a plain http address, a space, both kinds of quote, a control character, other
    // schemes and a missing host. Quotes matter because the address is put between quotes in the
    // registered command, where one inside it could end the argument early.
    for (const char* url : {"http://keys.alpha.test/v1/auth", "https://keys.alpha.test/a b",
                            "https://keys.alpha.test/\"x", "https://keys.alpha.test/'x", "https://keys.alpha.test/\x01",
                            "javascript:alert(1)", "https://", "file:///etc/passwd"}) {
        EXPECT_EQ(mDoActivateURL(tk.lib, url), TN_ERROR_NETWORK_CONNECT) << url;
    }
    EXPECT_TRUE(Launched().empty());
    // The characters ?, = and & are ordinary parts of a sign-in address and must pass. The journal
    // below shows the address arriving whole, as one argument.
    ASSERT_EQ(mDoActivateURL(tk.lib, "https://keys.alpha.test/v1/auth?id=abc&x=1"), 0);
    auto records = platform::ReadLaunchJournal();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].argv,
              (std::vector<std::u16string>{u"/opt/browser", u"https://keys.alpha.test/v1/auth?id=abc&x=1"}));
}

TEST_F(KeyAcquisition, TokensMatchWhatTheDistrictChecks)
{
    Toolkit tk(Store());
    // Mixed case on purpose: the token must carry the address in lower case.
    TnIdentityObject* me = tk.Person("Zed.Q@Alpha.Test");
    const Bytes secret = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    TnAuthTokenInfo info{};
    info.secret = secret.data();
    info.secretLength = static_cast<uint32_t>(secret.size());
    info.policy = tk.policy;
    info.storage = tk.storage;
    info.transport = tk.transport;
    // A fixed clock: tokens of one second are equal.
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    platform::SetFixedTime(now);
    uint32_t size = 0;
    // The first call only reports the size, which here counts the terminator. That is why the
    // string is cut to size - 1 before the comparisons.
    EXPECT_EQ(TnConstructAuthToken(me, TnAuthTokenImplOrvanta, &info, nullptr, 0, &size), TN_ERROR_BUFFER_TOO_SMALL);
    std::string token(size, '\0');
    ASSERT_EQ(TnConstructAuthToken(me, TnAuthTokenImplOrvanta, &info, token.data(), size, &size), 0);
    std::string shorter(size - 1, '\0');
    // One byte less must be refused. The size is passed by address again, and the resize below
    // relies on it still being the full count.
    EXPECT_EQ(TnConstructAuthToken(me, TnAuthTokenImplOrvanta, &info, shorter.data(), size - 1, &size),
              TN_ERROR_BUFFER_TOO_SMALL);
    token.resize(size - 1);
    // The token opens with the lower-case address and the qualified district name, each followed
    // by a colon.
    EXPECT_EQ(token.rfind("zed.q@alpha.test:alpha.test#1:", 0), 0u) << token;
    TnTime t{};
    ASSERT_EQ(TnGetTime(tk.lib, &t), 0);
    uint32_t seconds = 0;
    ASSERT_EQ(TarnConvertTimeToSeconds(tk.lib, &t, &seconds), 0);
    // The server builds its own token from the same secret, the address as typed and the same
    // second. Equality means both sides agree on the case folding as well as on the layout.
    EXPECT_EQ(token, krdistrict::MakeDelegatedToken(krdistrict::Bytes(secret.begin(), secret.end()), "Zed.Q@Alpha.Test",
                                                    "alpha.test#1", static_cast<time_t>(seconds)));
    // With no implementation given the call reports success, even without a buffer.
    EXPECT_EQ(TnConstructAuthToken(me, nullptr, &info, nullptr, 0, &size), 0);
    EXPECT_EQ(TnConstructAuthToken(me, TnAuthTokenImplOrvanta, nullptr, nullptr, 0, &size),
              TN_ERROR_INVALID_ASSOCIATED_INFO);
}

// A provider of an older installation: it knows a current district without its validity and
// nothing else, and takes every store without keeping it.
int LegacyRetrieve(TnStorageCtx* provider, uint32_t type, uint32_t, void* reference, void* entry, TnTime* time)
{
    if (type != TN_ENTRY_CURRENT_DISTRICT) return TN_ERROR_ENTRY_NOT_FOUND;
    auto* d = static_cast<TnDistrictObject*>(entry);
    // The domain name is filled in only when the district has none, so a name set by the caller is
    // kept.
    if (!d->domainName) TnSetDistrictParam(d, TnDistrictParamDomainName, reference);
    // The record's time is reported as the present, so it does not look old by that measure.
    if (time) TnGetTime(provider->header.libCtx, time);
    // The name is fixed, so this provider suits alpha.test only.
    return TnSetDistrictParam(d, TnDistrictParamQualifiedName, const_cast<char*>("alpha.test#1"));
}
// Agrees with LegacyRetrieve: one entry of the type it serves and none of any other.
int LegacyCount(TnStorageCtx*, uint32_t type, void*, uint32_t* count)
{
    *count = type == TN_ENTRY_CURRENT_DISTRICT ? 1 : 0;
    return 0;
}
// Reports success but drops the entry, so the district fetched in the first step cannot be what
// serves the second.
int LegacyStore(TnStorageCtx*, uint32_t, void*, void*, const TnTime*)
{
    return 0;
}
// Has the form TnAddStorageProvider expects: it receives the new provider and its number and fills
// in the callbacks. Only retrieving, counting and storing are provided.
int LegacyImpl(void* object, void*, int, int32_t number)
{
    auto* provider = static_cast<TnStorageCtx*>(object);
    provider->providerNumber = number;
    provider->providerFlags = TARN_STORAGE_FLAG_CLIENT;
    provider->RetrieveEntry = LegacyRetrieve;
    provider->GetEntryCount = LegacyCount;
    provider->StoreEntry = LegacyStore;
    return 0;
}

TEST_F(KeyAcquisition, LegacyDistrictRecordServesOnlyWhileTheDistrictIsAway)
{
    Toolkit tk(Store());
    TnStorageCtx* legacy = nullptr;
    // A separate storage context whose only provider added here is the old one; the file store in
    // tk.storage takes no part in these lookups.
    ASSERT_EQ(TnCreateStorageCtx(tk.lib, TnStorageImplBasic, nullptr, &legacy), 0);
    ASSERT_EQ(TnAddStorageProvider(legacy, LegacyImpl, nullptr), 0);
    // Uses a new district object each time, so nothing carries over between the calls in memory.
    // The name is copied before the object that holds it is destroyed. The 10 is the length of
    // "alpha.test".
    auto determine = [&](int* status) {
        TnDistrictObject* d = nullptr;
        EXPECT_EQ(TnCreateDistrictObject(tk.lib, TnDistrictImplMpCtx, nullptr, &d), 0);
        int rc = SetQualDistrictFromUnqual(d, "alpha.test", 10, tk.transport, tk.policy, legacy, true, false, status);
        std::string name = d->qualifiedName ? d->qualifiedName : "";
        TnDestroyDistrictObject(&d);
        EXPECT_EQ(rc, 0);
        return name;
    };
    int status = 0;
    // Reachable: the record is taken as expired and the district fetched.
    EXPECT_EQ(determine(&status), "alpha.test#1");
    EXPECT_EQ(status, TARN_DISTRICT_DETERMINED);
    EXPECT_EQ(tk.Trace(), (std::vector<uint32_t>{TN_DOWNLOAD_DISTRICT_PARAMETERS}));
    // Away: the record still serves.
    server_->Stop();
    EXPECT_EQ(determine(&status), "alpha.test#1");
    EXPECT_EQ(status, TARN_DISTRICT_DETERMINED);
    // The second entry shows that the district was asked again first and the record used only
    // after that failed.
    EXPECT_EQ(tk.Trace().size(), 2u);
    // Made from tk.lib but not tracked by the Toolkit, so it must be destroyed before tk goes out
    // of scope.
    TnDestroyStorageCtx(&legacy);
}

TEST_F(KeyAcquisition, QualifiedNameFollowsTheSizingRule)
{
    Toolkit tk(Store());
    TnIdentityObject* id = tk.Person(kAnn);
    uint32_t length = 0;
    EXPECT_EQ(TnDetermineDistrict(id, tk.policy, tk.storage, tk.transport, nullptr, 0, &length),
              TN_ERROR_BUFFER_TOO_SMALL);
    // "alpha.test#1" has 12 characters, so the terminator is not counted here, unlike in the
    // sizing of the authentication token.
    ASSERT_EQ(length, 12u);
    std::string name(length, '\0');
    // Eleven bytes are one too few. The call writes the needed length again, and the next one
    // passes it on.
    EXPECT_EQ(TnDetermineDistrict(id, tk.policy, tk.storage, tk.transport, name.data(), length - 1, &length),
              TN_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(TnDetermineDistrict(id, tk.policy, tk.storage, tk.transport, name.data(), length, &length), 0);
    EXPECT_EQ(name, "alpha.test#1");
    // An address whose domain has no district, nor the policy's fall-through district (both kept
    // on loopback, where nothing answers).
    setenv(
        "KR_INET_CONNECT_TO",
        (server_->ConnectTo() + ",params.nowhere.invalid:443=127.0.0.1:1,params.district.orvanta.com:443=127.0.0.1:1")
            .c_str(),
        1);
    TnIdentityObject* stranger = tk.Person("someone@nowhere.invalid");
    EXPECT_EQ(TnDetermineDistrict(stranger, tk.policy, tk.storage, tk.transport, nullptr, 0, &length),
              TN_ERROR_UNKNOWN_DISTRICT);
}

TEST_F(KeyAcquisition, DownloadedSymmetricKeyKeepsItsId)
{
    Toolkit tk(Store());
    // SEQUENCE { SEQUENCE { 2.16.840.1.114334.1.2.6.1, OCTET STRING (16) }, OCTET STRING "id" }
    Bytes good = {0x30, 0x25, 0x30, 0x1F, 0x06, 0x0B, 0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E,
                  0x01, 0x02, 0x06, 0x01, 0x04, 0x10, 1,    2,    3,    4,    5,    6,    7,
                  8,    9,    10,   11,   12,   13,   14,   15,   16,   0x04, 0x02, 'i',  'd'};
    // Created directly and not through tk.Key(), because it needs the default implementation; it
    // must therefore be destroyed by hand.
    TnKeyObject* key = nullptr;
    ASSERT_EQ(TnCreateKeyObject(tk.lib, TnKeyImplDefault, nullptr, &key), 0);
    TarnDownloadSymKeyInfo info{good.data(), static_cast<uint32_t>(good.size()), TnKeyParamAES};
    ASSERT_EQ(TnSetKeyParam(key, TarnKeyParamDownloadSymKeyInfo, &info), 0);
    TnItem* bytes = nullptr;
    ASSERT_EQ(TnGetKeyParam(key, TnKeyParamAES, &bytes), 0);
    // The key's 16 bytes start at offset 19: two sequence headers of 2 bytes each, 13 bytes of
    // object identifier and a 2-byte header. They end before offset 35.
    EXPECT_EQ(Bytes(bytes->data, bytes->data + bytes->len), Bytes(good.begin() + 19, good.begin() + 35));
    auto* id = static_cast<TnItem*>(key->attachment2);
    ASSERT_NE(id, nullptr);
    // The id is kept in its encoded form, tag and length included, so it is the last four bytes
    // and not just the two letters.
    EXPECT_EQ(Bytes(id->data, id->data + id->len), Bytes(good.end() - 4, good.end()));
    // This parameter can only be set; reading it back is refused.
    EXPECT_EQ(TnGetKeyParam(key, TarnKeyParamDownloadSymKeyInfo, &bytes), TN_ERROR_INVALID_GET);
    TnDestroyKeyObject(&key);

    Bytes otherFormat = good;
    // Offset 16 is the last byte of the object identifier, so the structure stays well formed but
    // names a format the parser does not know.
    otherFormat[16] = 0x02;
    ASSERT_EQ(TnCreateKeyObject(tk.lib, TnKeyImplDefault, nullptr, &key), 0);
    info.bytes = otherFormat.data();
    EXPECT_EQ(TnSetKeyParam(key, TarnKeyParamDownloadSymKeyInfo, &info), TN_ERROR_UNKNOWN_BER);
    info.bytes = good.data();
    // One byte less than the outer sequence announces, so the input is refused as a whole.
    info.length = static_cast<uint32_t>(good.size() - 1);
    EXPECT_EQ(TnSetKeyParam(key, TarnKeyParamDownloadSymKeyInfo, &info), TN_ERROR_UNKNOWN_BER);
    info.keyParam = nullptr;
    EXPECT_EQ(TnSetKeyParam(key, TarnKeyParamDownloadSymKeyInfo, &info), TN_ERROR_INVALID_ASSOCIATED_INFO);
    // The same key went through all three failures and is still empty.
    EXPECT_EQ(key->keyType, 0u);
    TnDestroyKeyObject(&key);
}

TEST_F(KeyAcquisition, ProviderThatLeavesTheBrowserToTheCaller)
{
    // The last argument goes to the HTTPS provider as its flags; with this value Obtain returns to
    // the caller instead of opening the browser.
    Toolkit tk(Store(), false, 2);
    TnIdentityObject* me = tk.Person(kAnn);
    TnKeyObject* decryption = tk.Key();
    EXPECT_EQ(tk.Obtain(me, 0, nullptr, nullptr, decryption), TN_ERROR_ASYNC_DOWNLOAD);
    EXPECT_TRUE(Launched().empty());
    // The record hangs on the identity and is only looked at here, not freed.
    auto* record = static_cast<TarnTransportAsync*>(me->downloadRecord);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->phase, TARN_ASYNC_AUTH_REQUESTED);
    ASSERT_NE(record->location, nullptr);
    // Copied before the next Obtain, which moves the record on to another phase.
    const std::string location = record->location;
    EXPECT_EQ(location.rfind("https://keys.alpha.test/v1/auth?id=", 0), 0u);
    // The next call opens the browser and waits.
    EXPECT_EQ(tk.Obtain(me, 0, nullptr, nullptr, decryption), TN_ERROR_DOWNLOAD_PENDING);
    EXPECT_EQ(Launched(), (std::vector<std::string>{location}));
    // Read through the earlier pointer: the second call goes on with the same record and does not
    // start a new request.
    EXPECT_EQ(record->phase, TARN_ASYNC_WAITING);
    // A provider that opens the browser itself cannot go on without storage.
    TnTransportCtx* opening = nullptr;
    TnTransportHttpsInfo https{nullptr, 0, 0};
    ASSERT_EQ(TnCreateTransportCtx(tk.lib, TnTransportImplHttpsWinINet, &https, &opening), 0);
    TnIdentityObject* other = tk.Person(kAnn);
    // Called directly because Obtain would pass tk.storage, and this case needs the storage to be
    // null.
    EXPECT_EQ(TnDownloadIBEPrivateKeyAndCert(other, tk.policy, nullptr, opening, nullptr, nullptr, tk.Key()),
              TN_ERROR_INVALID_STORAGE_ASYNC);
    TnDestroyTransportCtx(&opening);
}

// An HTTP function that can answer a key request with an answer recorded for someone else.
struct Replay {
    // The transport takes a plain function, which cannot carry state, so the switches and the
    // answer are static. They outlast a test, so each switch is turned off again after use.
    static inline bool record = false, play = false;
    static inline std::string answer;
    // Only key server requests are recorded or replayed; all others, such as parameter downloads,
    // go to the real HTTP function. A replay reports status 200 and makes no connection.
    static int Http(TnHttpRequest* request, char** response, int32_t* httpStatus, const char* url, int allowDialogs,
                    uint32_t reserved, uint32_t timeoutMs, void* parentWindow)
    {
        const bool keyRequest = request->kind == TN_HTTP_REQUEST_KEY_SERVER;
        if (play && keyRequest) {
            auto* data = static_cast<TnHttpKeyServerRequest*>(request->data);
            void* block = nullptr;
            // Each replay hands out a block of its own, since the recorded answer must stay whole
            // for the next one. The extra byte holds the terminator.
            if (TnMalloc(data->identity->header.libCtx, answer.size() + 1, 0, &block) != 0) return TN_ERROR_MEMORY;
            std::memcpy(block, answer.c_str(), answer.size() + 1);
            *response = static_cast<char*>(block);
            *httpStatus = 200;
            return 0;
        }
        int status = mDoHTTP(request, response, httpStatus, url, allowDialogs, reserved, timeoutMs, parentWindow);
        if (status == 0 && record && keyRequest) answer = *response;
        return status;
    }
};

// A certificate for the right identity, issued by an authority of the district's name that is
// not the district's: nothing of the answer is kept.
TEST_F(KeyAcquisition, CertificateOfAnotherAuthorityIsNotKept)
{
    // With this setting the server answers key requests without a sign-in, so a single Obtain runs
    // through to the certificate check.
    server_->UpdateDistrict(*server_->Find("alpha.test"), [](krdistrict::DistrictSettings& s) { s.openAuth = true; });
    Force("alpha.test", "broken:foreign-cert");
    Toolkit tk(Store());
    TnKeyObject* signing = tk.Key();
    TnKeyObject* decryption = tk.Key();
    // The private key in this answer is not what fails, yet it is withheld and not stored either:
    // one bad part rejects the whole answer.
    EXPECT_EQ(tk.Obtain(tk.Person(kAnn), 0, signing, tk.Cert(), decryption), TN_ERROR_CANNOT_VERIFY_CERT);
    EXPECT_EQ(signing->keyType, 0u);
    EXPECT_EQ(tk.Obtain(tk.Person(kAnn), TN_OBTAIN_STORAGE_ONLY, tk.Key(), tk.Cert(), tk.Key()),
              TN_ERROR_ENTRY_NOT_FOUND);
    // The same request answered by the district's own authority is kept.
    Force("alpha.test", "none");
    EXPECT_EQ(tk.Obtain(tk.Person(kAnn), 0, tk.Key(), tk.Cert(), tk.Key()), 0);
    EXPECT_EQ(tk.Obtain(tk.Person(kAnn), TN_OBTAIN_STORAGE_ONLY, tk.Key(), tk.Cert(), tk.Key()), 0);
}

TEST_F(KeyAcquisition, CertificateOfAnotherIdentityIsNotKept)
{
    server_->UpdateDistrict(*server_->Find("alpha.test"), [](krdistrict::DistrictSettings& s) { s.openAuth = true; });
    Toolkit tk(Store());
    // Replaces the HTTP function of this transport only, so another Toolkit is not affected.
    TarnTransportHttpsProvider(tk.transport)->http = Replay::Http;
    Replay::record = true;
    // Bob's request succeeds normally while its answer is recorded, so the replay below is a
    // genuine answer that is wrong only in whom it is for.
    ASSERT_EQ(tk.Obtain(tk.Person("bob@alpha.test"), 0, tk.Key(), tk.Cert(), tk.Key()), 0);
    Replay::record = false;
    ASSERT_FALSE(Replay::answer.empty());
    // Bob's answer handed to Ann: his private key is not hers, and his certificate chains to the
    // district but names him; each is refused on its own.
    Replay::play = true;
    TnKeyObject* signing = tk.Key();
    TnCertObject* cert = tk.Cert();
    EXPECT_EQ(tk.Obtain(tk.Person(kAnn), 0, signing, cert, tk.Key()), TN_ERROR_UNMATCHED_KEY_PAIR);
    // With no decryption key requested, the private key check no longer comes first and the
    // certificate has to be refused on its own.
    EXPECT_EQ(tk.Obtain(tk.Person(kAnn), 0, signing, cert, nullptr), TN_ERROR_CANNOT_VERIFY_CERT);
    Replay::play = false;
    EXPECT_EQ(signing->keyType, 0u);
    // Replay is off and the request is storage-only, so it shows that neither refused answer was
    // written under Ann's identity.
    EXPECT_EQ(tk.Obtain(tk.Person(kAnn), TN_OBTAIN_STORAGE_ONLY, tk.Key(), tk.Cert(), tk.Key()),
              TN_ERROR_ENTRY_NOT_FOUND);
}

}  // namespace

namespace {

// A certificate fetched ahead for next week's key period is valid only from then on, and kept.
TEST_F(KeyAcquisition, CertificateForALaterKeyPeriodIsKept)
{
    server_->UpdateDistrict(*server_->Find("alpha.test"), [](krdistrict::DistrictSettings& s) { s.openAuth = true; });
    Toolkit tk(Store());
    // Person() stamps the current time, so the identity is built here instead. It joins
    // tk.identities at once and is released with the others.
    auto nextWeek = [&] {
        TnIdentityObject* id = nullptr;
        EXPECT_EQ(TnCreateIdentityObject(tk.lib, TnIdentityImplMpCtx, nullptr, &id), 0);
        tk.identities.push_back(id);
        TnEmailIdentityInfo info{kAnn, {}};
        EXPECT_EQ(TnGetTime(tk.lib, &info.time), 0);
        uint32_t seconds = 0;
        EXPECT_EQ(TarnConvertTimeToSeconds(tk.lib, &info.time, &seconds), 0);
        // The time is converted to seconds, moved by 604,800 (7 * 86,400) and converted back.
        EXPECT_EQ(TarnSecondsToTnTime(seconds + 604800, &info.time), 0);
        EXPECT_EQ(TnSetIdentityParam(id, TnIdentityParam822Email, &info), 0);
        return id;
    };
    EXPECT_EQ(tk.Obtain(nextWeek(), 0, tk.Key(), tk.Cert(), tk.Key()), 0);
    // A second identity object for the same later period, so the certificate must come from
    // storage even though its validity has not begun.
    EXPECT_EQ(tk.Obtain(nextWeek(), TN_OBTAIN_STORAGE_ONLY, tk.Key(), tk.Cert(), tk.Key()), 0);
}

}  // namespace
