/*
 * Builds the objects a storage test works with, keeps them alive for it, and scripts the answers
 * to password requests. SetUp makes the private root, the contexts and the home district; after
 * that the builders hand out stores, keys, certificates, policies and districts as borrowed
 * pointers, having put each in a list kept for tear-down. The home district ties pieces together:
 * Person encodes an identity in it, and IbeKey derives a private key from that encoding. The free
 * functions inspect what is on disk.
 */
#include "storefixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>

#include "crypto/api/keyobj.h"
#include "district.h"
#include "ibe/cert/tests/certgen.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "kribetesting.h"
#include "providers/policy/policyctx.h"
#include "providers/transport/secure/districtprov.h"
#include "tn/dercoders.h"
#include "tn/dsa.h"
#include "tn/ibe.h"

namespace kt = kribetesting;

// Each answer is copied into held1 or held2 and the caller gets a pointer into that string, so a
// text stays valid until the next answer goes into the same slot. A single password goes out
// through the second pair; the first pair carries only the current password of a CHANGE.
int ScriptedPasswords::Callback(TnLibCtx*, void* appData, int request, char** first, uint32_t* firstLength,
                                char** second, uint32_t* secondLength)
{
    auto* self = static_cast<ScriptedPasswords*>(appData);
    // Recorded before the switch, so refused and unknown requests are listed too.
    self->requests.push_back(request);
    auto hand = [&](std::string& held, const std::string& text, char** out, uint32_t* length) {
        held = text;
        *out = held.data();
        *length = static_cast<uint32_t>(held.size());
    };
    switch (request) {
        case TN_PASSWORD_NEW:
            hand(self->held2, self->next, second, secondLength);
            ++self->outstanding;
            return 0;
        case TN_PASSWORD_CHANGE:
        case TN_PASSWORD_CHANGE_RETRY:
            // The script holds one current/next pair, so a retry has no other answer and fails
            // with nothing handed out.
            if (request == TN_PASSWORD_CHANGE_RETRY) return TN_ERROR_PASSWORD_CALLBACK;
            hand(self->held1, self->current, first, firstLength);
            hand(self->held2, self->next, second, secondLength);
            // Counts answered requests rather than strings: a CHANGE hands out two texts and adds
            // one. A single RELEASE sets the count back to zero, however many answers came before
            // it.
            ++self->outstanding;
            return 0;
        case TN_PASSWORD_GET:
        case TN_PASSWORD_GET_RETRY: {
            // GET starts the list again; each retry takes the next answer, and past the end the
            // user cancels.
            if (request == TN_PASSWORD_GET) self->getIndex = 0;
            // With "a" and "b" in get, GET gives "a", the first retry "b", and the second retry
            // cancels; a new GET gives "a" again. An empty list cancels at the first GET.
            if (self->getIndex >= self->get.size()) return TN_ERROR_PASSWORD_CANCEL;
            hand(self->held2, self->get[self->getIndex++], second, secondLength);
            ++self->outstanding;
            return 0;
        }
        case TN_PASSWORD_RELEASE:
            self->outstanding = 0;
            return 0;
        default:
            return TN_ERROR_INVALID_CALLBACK_INFO;
    }
}

void StoreFixture::SetUp()
{
    // The root must exist before the base fixture and the contexts are set up, so that their work
    // already happens inside it.
    root_ = std::make_unique<platform::testing::ScopedPlatformRoot>();
    IdentityFixture::SetUp();
    ASSERT_EQ(TnCreateRandomObject(lib, TnRandomImplCAPIAutoSeed, nullptr, &random), 0);
    ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamRandomObj, random), 0);
    ASSERT_EQ(TnCreateFileCtx(lib, TnFileImplWin32, nullptr, &files), 0);
    ASSERT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamFileCtx, files), 0);
    home = NewDistrict("example.com#1");
}

void StoreFixture::TearDown()
{
    // Stores go first, while the keys, policies and certificates used with them still exist; keys
    // go before certs because NewCert can tie a key to its certificate. The file context and
    // random object are set on lib, so they stay until these lists are done, and the root goes
    // last, after the base tear-down.
    for (TnStorageCtx*& s : stores) EXPECT_EQ(TnDestroyStorageCtx(&s), 0);
    for (TnKeyObject*& k : keys) EXPECT_EQ(TnDestroyKeyObject(&k), 0);
    for (TnPolicyCtx*& p : policies) EXPECT_EQ(TnDestroyPolicyCtx(&p), 0);
    for (TnCertObject*& c : certs) EXPECT_EQ(TnDestroyCertObject(&c), 0);
    TnDestroyFileCtx(&files);
    TnDestroyRandomObject(&random);
    IdentityFixture::TearDown();
    root_.reset();
}

TnStorageCtx* StoreFixture::NewStore(const std::string& folder, ScriptedPasswords* passwords)
{
    TnStorageCtx* ctx = nullptr;
    EXPECT_EQ(TnCreateStorageCtx(lib, TnStorageImplBasic, nullptr, &ctx), 0);
    TnStorageFileWin32Info info{nullptr, folder.empty() ? nullptr : folder.c_str()};
    EXPECT_EQ(TnAddStorageProvider(ctx, TnStorageFileWin32, &info), 0);
    if (passwords) {
        // Info carries the address of passwords, so the caller's script has to outlive its use by
        // the store.
        TnStoragePasswordManagerInfo manager = passwords->Info();
        EXPECT_EQ(TnSetStorageParam(ctx, TnStorageParamPasswordManager, &manager), 0);
    }
    stores.push_back(ctx);
    return ctx;
}

TnIdentityObject* StoreFixture::Person(const std::string& address)
{
    // A fixed time, so that repeated calls with one address start from the same input.
    TnTime when{2026, 3, 4, 5, 6, 7};
    TnIdentityObject* identity = Email(address, when, home);
    Encode(identity, TN_IDENTITY_ENCODING_DEFAULT);
    return identity;
}

TnKeyObject* StoreFixture::NewKey()
{
    TnKeyObject* key = nullptr;
    EXPECT_EQ(TnCreateKeyObject(lib, TnKeyImplMpCtx, mp, &key), 0);
    keys.push_back(key);
    return key;
}

// Needs an identity that is already encoded, as Person returns it, because the key is extracted
// for the encoded bytes and not for the address.
TnKeyObject* StoreFixture::IbeKey(TnIdentityObject* identity)
{
    kt::Env env;
    kt::KeyExtractor extractor(env, kt::ToyBf());
    kt::BfPrivateKey d;
    Bytes id(identity->encoding, identity->encoding + identity->encodingLength);
    EXPECT_EQ(extractor.ExtractBf(id, &d), 0);
    TnKeyObject* key = NewKey();
    // The info only points into id and d, so both must stay in scope until the key parameter is
    // set.
    TnBFType1IBEPrivateKeyInfo info{
        home->currentParams,
        {id.data(), static_cast<uint32_t>(id.size())},
        {0, {d.x.data(), static_cast<uint32_t>(d.x.size())}, {d.y.data(), static_cast<uint32_t>(d.y.size())}}};
    EXPECT_EQ(TnSetKeyParam(key, TnKeyParamBFType1IBEPrivate, &info), 0);
    return key;
}

TnKeyObject* StoreFixture::DsaKey(uint8_t seed)
{
    TnParameterObject* dsa = nullptr;
    uint32_t source = 0;
    EXPECT_EQ(TarnGetDsaParamsCreate(nullptr, nullptr, mp, &source, &dsa), 0);
    params.push_back(dsa);
    TnDsaParamsInfo* p = nullptr;
    EXPECT_EQ(TnGetParameterParam(dsa, TnParameterParamDSAParams, &p), 0);
    unsigned char x[20];
    // The same seed gives the same key. Seed 3 gives x[1] = 4 up to x[19] = 22, and sums above 255
    // wrap to a byte. Different seeds still differ after x[0] is overwritten, since the other 19
    // bytes keep the seed.
    for (int i = 0; i < 20; ++i) x[i] = static_cast<unsigned char>(seed + i);
    x[0] = 0x11;  // below q, whose top bit is set
    TnDsaPriKeyInfo info{p->p, p->pLength, p->q, p->qLength, p->g, p->gLength, nullptr, 0, x, 20};
    TnKeyObject* key = NewKey();
    EXPECT_EQ(TnSetKeyParam(key, TnKeyParamDSAPrivate, &info), 0);
    return key;
}

TnKeyObject* StoreFixture::SymKey(uint8_t seed)
{
    unsigned char bytes[32];
    // Seed 2 gives bytes 14 to 45; seed 40 starts at 280, which wraps to 24. As 7 is odd, no two
    // seeds share a first byte, so different seeds give different keys.
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<unsigned char>(seed * 7 + i);
    TnItem item{bytes, 32};
    TnKeyObject* key = NewKey();
    EXPECT_EQ(TarnSetSymmetricKey(key, &item, TN_CODE_KEY_SET, nullptr, TN_KEY_TYPE_AES), 0);
    return key;
}

TnPolicyCtx* StoreFixture::Policy(const std::string& xml)
{
    TnPolicyCtx* policy = nullptr;
    // Empty text selects the policy implementation that does nothing, so a test can have a policy
    // context without writing XML.
    if (xml.empty()) {
        EXPECT_EQ(TnCreatePolicyCtx(lib, TarnPolicyDoNothing, nullptr, &policy), 0);
    } else {
        EXPECT_EQ(TnCreatePolicyCtx(lib, TnPolicyImplXmlBuffer, const_cast<char*>(xml.c_str()), &policy), 0);
    }
    policies.push_back(policy);
    return policy;
}

TnDistrictObject* StoreFixture::ParamsDistrict(const std::string& qualified, const std::string& text)
{
    TnDistrictObject* d = nullptr;
    EXPECT_EQ(TnCreateDistrictObject(lib, TnDistrictImplMpCtx, mp, &d), 0);
    districts.push_back(d);
    // "example.com#1" gives "example.com". Without a '#', find returns npos and the whole name is
    // the domain.
    std::string domain = qualified.substr(0, qualified.find('#'));
    EXPECT_EQ(TnSetDistrictParam(d, TnDistrictParamDomainName, const_cast<char*>(domain.c_str())), 0);
    EXPECT_EQ(TnSetDistrictParam(d, TnDistrictParamQualifiedName, const_cast<char*>(qualified.c_str())), 0);
    EXPECT_EQ(TarnDistrictSetProviderText(d, text.c_str()), 0);
    return d;
}

int ModeOf(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100600
    // becomes 0600.
    return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> FilesBelow(const std::string& folder)
{
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec))
        if (e.is_regular_file()) out.push_back(e.path().string());
    // Directory iteration has no defined order; sorting lets tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
}

TnCertObject* StoreFixture::EmptyCert()
{
    TnCertObject* c = nullptr;
    EXPECT_EQ(TnCreateCertObject(lib, TnCertImplMpCtx, mp, &c), 0);
    certs.push_back(c);
    return c;
}

TnCertObject* StoreFixture::NewCert(Bytes* derOut, TnKeyObject** keyWithCert)
{
    auto k = certgen::NewDsaKey();
    certgen::CertProfile profile;
    profile.keyUsage = "digitalSignature";
    // The one fresh key is passed for both key arguments, and its private half can go to the
    // caller below.
    Bytes der = certgen::MakeCert(profile, *k, *k);
    TnCertObject* c = EmptyCert();
    TnDerCoder coders[] = {TnDerCoderDSAPublicKey};
    TnCertDerInfo info{coders, 1, der.data(), static_cast<uint32_t>(der.size())};
    EXPECT_EQ(TnSetCertParam(c, TnCertParamX509Der, &info), 0);
    if (keyWithCert) {
        TnKeyObject* key = NewKey();
        TnDsaPriKeyInfo pri{const_cast<unsigned char*>(k->p.data()), static_cast<uint32_t>(k->p.size()),
                            const_cast<unsigned char*>(k->q.data()), static_cast<uint32_t>(k->q.size()),
                            const_cast<unsigned char*>(k->g.data()), static_cast<uint32_t>(k->g.size()),
                            const_cast<unsigned char*>(k->y.data()), static_cast<uint32_t>(k->y.size()),
                            const_cast<unsigned char*>(k->x.data()), static_cast<uint32_t>(k->x.size())};
        EXPECT_EQ(TnSetKeyParam(key, TnKeyParamDSAPrivate, &pri), 0);
        // The private key is set first, then the certificate as its partner. Both objects stay in
        // the fixture's lists, so the caller must not destroy either.
        EXPECT_EQ(TnSetKeyParam(key, TnKeyParamPartnerCert, c), 0);
        *keyWithCert = key;
    }
    if (derOut) *derOut = der;
    return c;
}

std::string StoreFixture::ParamsText(const std::string& domain)
{
    // The cache lasts for the whole program, so districts made for one domain in different tests
    // carry identical text, stamped with the time of the first call.
    static kt::Env env;
    static std::map<std::string, std::string> texts;
    auto found = texts.find(domain);
    if (found != texts.end()) return found->second;
    krdistrict::DistrictSettings settings;
    settings.domain = domain;
    auto district = krdistrict::District::Create(env, settings, krdistrict::ParamSource::kFixture);
    std::string text =
        district->ParamsText(krdistrict::ParamsForm::kOld, krdistrict::ParamsVariant::kGood, std::time(nullptr));
    texts[domain] = text;
    return text;
}

// Unlike ParamsDistrict, which attaches text to a district named by the caller, this sets just the
// domain name and has the toolkit fill the district from the text.
TnDistrictObject* StoreFixture::RealDistrict(const std::string& domain)
{
    std::string text = ParamsText(domain);
    TnDistrictObject* d = nullptr;
    EXPECT_EQ(TnCreateDistrictObject(lib, TnDistrictImplMpCtx, mp, &d), 0);
    districts.push_back(d);
    EXPECT_EQ(TnSetDistrictParam(d, TnDistrictParamDomainName, const_cast<char*>(domain.c_str())), 0);
    EXPECT_EQ(TarnSetDistFromParamsText(text.c_str(), static_cast<uint32_t>(text.size()), d, mp, nullptr, lib), 0);
    return d;
}
