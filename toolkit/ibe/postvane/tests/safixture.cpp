/*
 * Sets up a complete library context for secure-archive tests, makes people, keys and signers in
 * it, and writes, reads and takes apart archives. A World owns the context and the objects made
 * through it, while a test district acts as the authority that supplies parameters, private keys
 * and certificates. Archives come either from the library's writer through World::Write, or piece
 * by piece through Seal, MakeZip and Craft, which let a test choose each entry's path and content.
 * Reading goes through OpenReader, then Select, then ReadEntry, with VerifyFlag for the signature.
 * Failed setup steps are mostly recorded as test failures, while the archive helpers hand back a
 * status.
 */
#include "safixture.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <zlib.h>

#include "district.h"
#include "ibe/cert/p10request.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "identity.h"
#include "kribetesting.h"
#include "providers/transport/secure/districtprov.h"
#include "tn/archive.h"
#include "tn/certreq.h"
#include "tn/crypto.h"
#include "tn/dercoders.h"
#include "tn/dsa.h"
#include "tn/error.h"
#include "tn/ibe.h"
#include "tn/identity.h"
#include "tn/keyacq.h"
#include "tn/memory.h"
#include "tn/parameter.h"
#include "tn/thread.h"
#include "tn/time.h"

namespace satest {

namespace kt = kribetesting;

namespace {

const char kDomain[] = "alpha.test";

// A function static, so the environment is made on first use and then shared by the districts and
// key extractors of the whole process.
kt::Env& Env()
{
    static kt::Env env;
    return env;
}

// The test district's authority, made once per process from the library's fixed parameter sets.
krdistrict::District& Alpha()
{
    // The lambda runs once, on the first call; worlds created without settings of their own share
    // the result.
    static std::unique_ptr<krdistrict::District> district = [] {
        krdistrict::DistrictSettings settings;
        settings.domain = kDomain;
        return krdistrict::District::Create(Env(), settings, krdistrict::ParamSource::kFixture);
    }();
    return *district;
}

// Writes a two-byte length, high byte first, and then the data: a field of 128 bytes starts with
// 0x00 0x80. A field can therefore hold at most 65535 bytes.
void PutField(Bytes* out, const unsigned char* data, uint32_t length)
{
    out->push_back(static_cast<unsigned char>(length >> 8));
    out->push_back(static_cast<unsigned char>(length));
    out->insert(out->end(), data, data + length);
}

// Reverses PutField and moves pos past the field, so repeated calls walk through the fields in the
// order they were written. The input must hold a whole field at pos.
Bytes TakeField(const Bytes& in, size_t* pos)
{
    size_t length = (size_t(in[*pos]) << 8) | in[*pos + 1];
    Bytes out(in.begin() + *pos + 2, in.begin() + *pos + 2 + length);
    *pos += 2 + length;
    return out;
}

}  // namespace

// The same n and seed give the same bytes. Blocks of 64 alternate: bytes 0 to 63 come from the
// generator, bytes 64 to 127 are running letters, starting with 'm' because 64 % 26 is 12.
Bytes Pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        // The state advances for letter bytes too. The top byte is the one used, since the low
        // bits of a generator modulo a power of two repeat after short periods.
        x = x * 1103515245u + 12345u;
        // Half the bytes repeat, so that compression has something to do.
        b[i] = (i / 64) % 2 ? static_cast<unsigned char>('a' + i % 26) : static_cast<unsigned char>(x >> 24);
    }
    return b;
}

// Each service is created from the library context and then set as its default, so that later
// objects can find it. The order matters: the file context comes before the storage provider that
// uses it, and the district is stored last, when the MP context and the storage exist.
World::World(uint32_t fixedSeed, const std::string& paramsText, const krdistrict::DistrictSettings* settings)
{
    // The caller's settings are copied so that the domain can be forced to kDomain, which the
    // constructor uses to look up and store the main district. Without settings own_ stays empty
    // and Authority falls back to the shared district.
    if (settings) {
        krdistrict::DistrictSettings alpha = *settings;
        alpha.domain = kDomain;
        own_ = krdistrict::District::Create(Env(), alpha, krdistrict::ParamSource::kFixture);
    }
    EXPECT_EQ(TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &lib), 0);
    EXPECT_EQ(TnCreateErrorCtx(lib, TnErrorCtxImplBasic, nullptr, &errors), 0);
    EXPECT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamErrorCtx, errors), 0);
    EXPECT_EQ(TnCreateMpIntCtx(lib, TnMpIntImplOpenSSL, nullptr, &mp), 0);
    EXPECT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamMpCtx, mp), 0);
    // A nonzero seed gives a reproducible random stream, which an archive needs to come out byte
    // for byte the same; zero selects the self-seeding generator.
    if (fixedSeed)
        random = kt::MakeFixedRandom(lib, fixedSeed);
    else
        EXPECT_EQ(TnCreateRandomObject(lib, TnRandomImplCAPIAutoSeed, nullptr, &random), 0);
    EXPECT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamRandomObj, random), 0);
    EXPECT_EQ(TnCreateFileCtx(lib, TnFileImplWin32, nullptr, &files), 0);
    EXPECT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamFileCtx, files), 0);
    EXPECT_EQ(TnCreateStorageCtx(lib, TnStorageImplBasic, nullptr, &storage), 0);
    // Kept in a named string because the provider info below holds only a pointer to its
    // characters.
    std::string folder = (root_.path() / "store").string();
    TnStorageFileWin32Info store{files, folder.c_str()};
    EXPECT_EQ(TnAddStorageProvider(storage, TnStorageFileWin32, &store), 0);
    EXPECT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamStorageCtx, storage), 0);
    // A district of the world's own keeps its policy; the shared one none beyond the defaults.
    std::string policyXml = own_ ? own_->PolicyXml() : "<clientPolicy version=\"2\"/>";
    EXPECT_EQ(TnCreatePolicyCtx(lib, TnPolicyImplXmlBuffer, policyXml.data(), &policy), 0);
    EXPECT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamPolicyCtx, policy), 0);
    EXPECT_EQ(TnCreateCertVerifyCtx(lib, TnCertVerifyImplBasic, nullptr, &verifier), 0);
    EXPECT_EQ(TnSetLibCtxParam(lib, TnLibCtxParamCertVerifyCtx, verifier), 0);

    // The authority wants seconds, the library gives calendar fields. A tm counts years from 1900
    // and months from 0, so December 2026 becomes 126 and 11, and timegm reads the fields as UTC
    // whatever the local time zone.
    TnTime now{};
    EXPECT_EQ(TnGetTime(lib, &now), 0);
    std::tm tm{};
    tm.tm_year = int(now.year) - 1900;
    tm.tm_mon = int(now.month) - 1;
    tm.tm_mday = int(now.day);
    tm.tm_hour = int(now.hour);
    tm.tm_min = int(now.minute);
    tm.tm_sec = int(now.second);
    paramsText_ = paramsText.empty() ? Authority(kDomain).ParamsText(krdistrict::ParamsForm::kOld,
                                                                     krdistrict::ParamsVariant::kGood, timegm(&tm))
                                     : paramsText;
    district = StoreDistrict(kDomain, paramsText_);
}

// Builds a district from its parameter text and stores it twice, as the current district of its
// domain and among the district parameters. The caller must keep the returned object for the
// destructor to release, as the constructor and AddDistrict do.
TnDistrictObject* World::StoreDistrict(const std::string& domain, const std::string& text)
{
    TnDistrictObject* d = nullptr;
    EXPECT_EQ(TnCreateDistrictObject(lib, TnDistrictImplMpCtx, mp, &d), 0);
    EXPECT_EQ(TnSetDistrictParam(d, TnDistrictParamDomainName, const_cast<char*>(domain.c_str())), 0);
    EXPECT_EQ(TarnSetDistFromParamsText(text.c_str(), uint32_t(text.size()), d, mp, nullptr, lib), 0);
    EXPECT_EQ(TnStoreEntry(lib, TN_ENTRY_CURRENT_DISTRICT, const_cast<char*>(domain.c_str()), d, storage), 0);
    EXPECT_EQ(TnStoreEntry(lib, TN_ENTRY_DISTRICT_PARAMS, nullptr, d, storage), 0);
    return d;
}

// Makes a further authority and publishes its parameters in this world's storage. A given
// paramsText replaces only what is published; the authority behind it, which later extracts keys
// and issues certificates, is the one created from the settings.
TnDistrictObject* World::AddDistrict(const krdistrict::DistrictSettings& settings, const std::string& paramsText)
{
    others_.push_back(krdistrict::District::Create(Env(), settings, krdistrict::ParamSource::kFixture));
    const std::string domain = others_.back()->domain();
    std::string text = paramsText.empty() ? others_.back()->ParamsText(krdistrict::ParamsForm::kOld,
                                                                       krdistrict::ParamsVariant::kGood, time(nullptr))
                                          : paramsText;
    // Kept by domain so that ParamsTextOf can return exactly the text that was stored.
    otherTexts_[domain] = text;
    otherDistricts_.push_back(StoreDistrict(domain, text));
    return otherDistricts_.back();
}

// A domain that was never added yields an empty string, and the lookup leaves an empty entry for
// it in the map.
std::string World::ParamsTextOf(const std::string& domain)
{
    return domain == kDomain ? paramsText_ : otherTexts_[domain];
}

// Finds an added district by its domain name. A name that matches none of them gives the world's
// main district, not null.
TnDistrictObject* World::Stored(const std::string& domain)
{
    for (TnDistrictObject* d : otherDistricts_) {
        const char* name = nullptr;
        if (TnGetDistrictParam(d, TnDistrictParamDomainName, &name) == 0 && name && domain == name) return d;
    }
    return district;
}

// Looks among the added authorities first, then takes the world's own, then the shared one. An
// unknown domain thus ends at the main authority instead of failing.
krdistrict::District& World::Authority(const std::string& domain)
{
    for (auto& d : others_)
        if (d->domain() == domain) return *d;
    return own_ ? *own_ : Alpha();
}

// Releases things in the reverse of their dependence: lists before the identities in them, objects
// before the contexts they were made with, and the library context last. Archives and other
// objects that a test made from this world have to be gone before this runs.
World::~World()
{
    for (auto*& l : lists_) TnDestroyIdentityList(&l);
    for (auto*& i : identities_) TnDestroyIdentityObject(&i);
    for (auto*& k : keys_) TnDestroyKeyObject(&k);
    for (auto*& c : certs_) TnDestroyCertObject(&c);
    for (auto*& p : params_) TnDestroyParameterObject(&p);
    for (auto*& d : otherDistricts_) TnDestroyDistrictObject(&d);
    TnDestroyDistrictObject(&district);
    TnDestroyCertVerifyCtx(&verifier);
    TnDestroyPolicyCtx(&policy);
    TnDestroyStorageCtx(&storage);
    TnDestroyFileCtx(&files);
    TnDestroyRandomObject(&random);
    TnDestroyMpIntCtx(&mp);
    TnDestroyErrorCtx(&errors);
    // Here the result is checked, so a library context that cannot be closed properly fails the
    // test.
    EXPECT_EQ(TnDestroyLibCtx(&lib), 0);
}

// Makes an email identity stamped with the library's current time. The world keeps ownership, so
// callers must not destroy the returned object.
TnIdentityObject* World::Person(const std::string& address)
{
    TnIdentityObject* id = nullptr;
    EXPECT_EQ(TnCreateIdentityObject(lib, TnIdentityImplMpCtx, nullptr, &id), 0);
    TnEmailIdentityInfo info{address.c_str(), {}};
    EXPECT_EQ(TnGetTime(lib, &info.time), 0);
    EXPECT_EQ(TnSetIdentityParam(id, TnIdentityParam822Email, &info), 0);
    uint32_t length = 0;
    // The call has no output buffer and its length is not used. It is made for what it leaves in
    // the object: GiveKey and NewSigner read the encoding and the district from there.
    EXPECT_EQ(TnEncodeIdentity(id, TN_IDENTITY_ENCODING_DEFAULT, policy, storage, nullptr, nullptr, 0, &length),
              TN_ERROR_BUFFER_TOO_SMALL);
    identities_.push_back(id);
    return id;
}

// Plays the key server: the authority of the person's district extracts the private key for the
// encoded identity, and the key goes into storage under that person, where a reader can find it.
// The person must come from Person, since both district and encoding are read here.
void World::GiveKey(TnIdentityObject* person)
{
    const char* domain = nullptr;
    ASSERT_EQ(TnGetDistrictParam(person->district, TnDistrictParamDomainName, &domain), 0);
    kt::KeyExtractor extractor(Env(), Authority(domain).bf());
    Bytes id(person->encoding, person->encoding + person->encodingLength);
    kt::BfPrivateKey d;
    ASSERT_EQ(extractor.ExtractBf(id, &d), 0);
    TnKeyObject* key = nullptr;
    ASSERT_EQ(TnCreateKeyObject(lib, TnKeyImplMpCtx, nullptr, &key), 0);
    // Registered before the remaining checks, because a failed ASSERT returns at once and the
    // destructor must still release the key.
    keys_.push_back(key);
    // The info only points into id and d, so both have to live until TnSetKeyParam has run. The
    // public parameters come from the stored district, not from the authority.
    TnBFType1IBEPrivateKeyInfo info{
        Stored(domain)->currentParams,
        {id.data(), static_cast<uint32_t>(id.size())},
        {0, {d.x.data(), static_cast<uint32_t>(d.x.size())}, {d.y.data(), static_cast<uint32_t>(d.y.size())}}};
    ASSERT_EQ(TnSetKeyParam(key, TnKeyParamBFType1IBEPrivate, &info), 0);
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_IBE_PRIVATE_KEY, person, key, storage), 0);
}

// Takes a signer through enrolment: DSA parameters from the identity's district, a fresh key pair,
// a signed certificate request, and a certificate issued by the authority. The signer is not
// placed in storage; StoreSigner does that.
Signer World::NewSigner(const std::string& address)
{
    Signer s;
    s.identity = Person(address);
    TnParameterObject* dsa = nullptr;
    uint32_t source = 0;
    EXPECT_EQ(TarnGetDsaParamsCreate(s.identity, s.identity->district, mp, &source, &dsa), 0);
    params_.push_back(dsa);
    TnKeyObject* pub = nullptr;
    EXPECT_EQ(TnCreateKeyObject(lib, TnKeyImplMpCtx, nullptr, &pub), 0);
    // The public key is needed only for the request but stays with the world until the end; the
    // signer carries the private key.
    keys_.push_back(pub);
    EXPECT_EQ(TnCreateKeyObject(lib, TnKeyImplMpCtx, nullptr, &s.key), 0);
    keys_.push_back(s.key);
    EXPECT_EQ(TnGenerateKeyPair(TnKeyPairGenDSA, dsa, random, pub, s.key), 0);
    TnCertRequestObject* request = nullptr;
    EXPECT_EQ(TnCreateCertRequestObject(lib, TnCertRequestImplMpCtx, nullptr, &request), 0);
    EXPECT_EQ(TnGenerateCertRequest(s.identity, pub, s.key, TnCertRequestTypeP10DSA, random, request), 0);
    // Copied out because the request object, which owns these bytes, is destroyed on the next
    // line.
    Bytes requestDer(request->der.data, request->der.data + request->der.len);
    TnDestroyCertRequestObject(&request);
    krdistrict::Identity who;
    std::string why;
    Bytes encoding(s.identity->encoding, s.identity->encoding + s.identity->encodingLength);
    // The authority works on its own decoded form of the identity, so the library's encoding is
    // parsed again on that side.
    EXPECT_TRUE(krdistrict::DecodeIdentity(encoding, &who, &why)) << why;
    const char* domain = nullptr;
    EXPECT_EQ(TnGetDistrictParam(s.identity->district, TnDistrictParamDomainName, &domain), 0);
    auto der = Authority(domain ? domain : kDomain).IssueCertificate(requestDer, who, &why);
    EXPECT_TRUE(der.has_value()) << why;
    // When issuing fails, the failure is already recorded and certDer stays empty; the function
    // still goes on and returns a signer.
    if (der) s.certDer = *der;
    EXPECT_EQ(TnCreateCertObject(lib, TnCertImplMpCtx, nullptr, &s.cert), 0);
    certs_.push_back(s.cert);
    // The coders needed to parse the certificate: the digest, the DSA public key and the
    // signature. The count 3 in the info below must follow this array.
    TnDerCoder coders[] = {TnDerCoderSHA1, TnDerCoderDSAPublicKey, TnDerCoderDSAwSHA1};
    TnCertDerInfo info{coders, 3, s.certDer.data(), uint32_t(s.certDer.size())};
    EXPECT_EQ(TnSetCertParam(s.cert, TnCertParamX509Der, &info), 0);
    return s;
}

// Attaches the certificate to the key first, so that the combined entry holds both. Key and
// certificate are then stored singly as well, for lookups that ask for just one of them.
void World::StoreSigner(const Signer& signer)
{
    ASSERT_EQ(TnSetKeyParam(signer.key, TnKeyParamPartnerCert, signer.cert), 0);
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_SIGNING_KEY_AND_CERT, signer.identity, signer.key, storage), 0);
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_SIGNING_KEY, signer.identity, signer.key, storage), 0);
    ASSERT_EQ(TnStoreEntry(lib, TN_ENTRY_SIGNING_CERT, signer.identity, signer.cert, storage), 0);
}

// Saves the signer's DSA numbers as five fields in the order p, q, g, y, x, which SignerFrom
// relies on. If the key gives no info, the result is empty.
Bytes World::KeyNumbers(const Signer& signer)
{
    TnDsaPriKeyInfo* info = nullptr;
    EXPECT_EQ(TnGetKeyParam(signer.key, TnKeyParamDSAPrivate, &info), 0);
    Bytes out;
    if (!info) return out;
    PutField(&out, info->p, info->pLength);
    PutField(&out, info->q, info->qLength);
    PutField(&out, info->g, info->gLength);
    PutField(&out, info->y, info->yLength);
    PutField(&out, info->x, info->xLength);
    return out;
}

// Rebuilds a signer from saved numbers and certificate without drawing on the random object for a
// key, which lets a fixed archive be written again with the same signer.
Signer World::SignerFrom(const Bytes& keyNumbers, const Bytes& certDer, const std::string& address)
{
    Signer s;
    s.identity = Person(address);
    size_t pos = 0;
    // The declarators are initialised from left to right, so the five reads follow KeyNumbers'
    // order. The values are named variables because the info below points into them.
    Bytes p = TakeField(keyNumbers, &pos), q = TakeField(keyNumbers, &pos), g = TakeField(keyNumbers, &pos),
          y = TakeField(keyNumbers, &pos), x = TakeField(keyNumbers, &pos);
    EXPECT_EQ(TnCreateKeyObject(lib, TnKeyImplMpCtx, nullptr, &s.key), 0);
    keys_.push_back(s.key);
    TnDsaPriKeyInfo info{p.data(), uint32_t(p.size()), q.data(), uint32_t(q.size()), g.data(), uint32_t(g.size()),
                         y.data(), uint32_t(y.size()), x.data(), uint32_t(x.size())};
    EXPECT_EQ(TnSetKeyParam(s.key, TnKeyParamDSAPrivate, &info), 0);
    s.certDer = certDer;
    EXPECT_EQ(TnCreateCertObject(lib, TnCertImplMpCtx, nullptr, &s.cert), 0);
    certs_.push_back(s.cert);
    TnDerCoder coders[] = {TnDerCoderSHA1, TnDerCoderDSAPublicKey, TnDerCoderDSAwSHA1};
    TnCertDerInfo certInfo{coders, 3, s.certDer.data(), uint32_t(s.certDer.size())};
    EXPECT_EQ(TnSetCertParam(s.cert, TnCertParamX509Der, &certInfo), 0);
    return s;
}

// The list joins lists_ and the people stay in identities_; the destructor releases the lists
// first.
TnIdentityList* World::ListOf(const std::vector<TnIdentityObject*>& people)
{
    TnIdentityList* list = nullptr;
    EXPECT_EQ(TnCreateIdentityList(lib, TnIdentityListImplMpCtx, nullptr, &list), 0);
    for (TnIdentityObject* p : people) EXPECT_EQ(TnAddIdObjectToIdentityList(list, p, nullptr), 0);
    lists_.push_back(list);
    return list;
}

TnPkcs7ReadInfo World::ReadInfo()
{
    // Static because the returned struct only points to the arrays. Both AES and triple DES are
    // listed since Message::tripleDes can switch the writer's cipher. The counts 6 and 1 in the
    // return must match the arrays, and mp ties the result to this world's lifetime.
    static TnDerCoder coders[] = {TnDerCoderBFType1IBE, TnDerCoderAES128CBCPad, TnDerCoder3DESEDEwCBCPad,
                                  TnDerCoderSHA1,       TnDerCoderDSAPublicKey, TnDerCoderDSAwSHA1};
    static TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
    return TnPkcs7ReadInfo{coders, 6, reinterpret_cast<void**>(decoders), 1, mp};
}

namespace {

int Put(TnSecureArchiveObject* writer, const Bytes& data)
{
    uint32_t none = 0;
    // Fed in two parts, so that appending is exercised.
    size_t half = data.size() / 2;
    // Five bytes go in as two and then three. Empty data still makes two calls, each of length
    // zero.
    int status = TnSecureArchiveWriteUpdate(writer, data.data(), uint32_t(half), nullptr, 0, &none);
    if (status == 0)
        status =
            TnSecureArchiveWriteUpdate(writer, data.data() + half, uint32_t(data.size() - half), nullptr, 0, &none);
    return status;
}

// The param argument decides whether the pairs belong to the archive or to the current entry. The
// first error stops the loop, and pairs set before it remain.
int SetAttributes(TnSecureArchiveObject* writer, TnParamFunction param,
                  const std::vector<std::pair<std::string, std::string>>& attributes)
{
    for (const auto& [name, value] : attributes) {
        TnSecureArchiveAttribute a{name.c_str(), value.c_str()};
        int status = TnSetSecureArchiveParam(writer, param, &a);
        if (status) return status;
    }
    return 0;
}

}  // namespace

// Runs the writer in its fixed order: signer, recipients and options, then init, archive
// attributes, body, entries, the end mark, and finally the output. The first error lands in
// status, and the bytes drained up to then are returned.
Bytes World::Write(const Signer& signer, TnIdentityList* recipients, const Message& message, int* status,
                   uint32_t outputType, size_t readPiece)
{
    Archive writer;
    Bytes out;
    *status = TnCreateSecureArchiveObject(lib, TnSecureArchiveImplWrite, nullptr, writer.out());
    TnSecureArchiveSignerInfo info{signer.key, signer.cert, signer.identity};
    // Keeps the first error and ignores later ones. The argument is evaluated before the lambda
    // can look at status, so calls that must not run after a failure have their own check around
    // them.
    auto step = [&](int s) {
        if (*status == 0) *status = s;
    };
    step(TnSetSecureArchiveParam(writer, TnSecureArchiveParamSignerInfo, &info));
    step(TnSetSecureArchiveParam(writer, TnSecureArchiveParamRecipientList, recipients));
    if (message.tripleDes) step(TnSetSecureArchiveParam(writer, TnSecureArchiveParam3DESCBC, nullptr));
    uint32_t compress = message.compress ? 1 : 0;
    step(TnSetSecureArchiveParam(writer, TnSecureArchiveParamCompressionEnabled, &compress));
    if (message.buffer) step(TnSetSecureArchiveParam(writer, TnSecureArchiveParamBufferType, message.buffer));
    step(TnSecureArchiveWriteInit(writer, nullptr, nullptr, nullptr, nullptr));
    if (*status == 0) step(SetAttributes(writer, TnSecureArchiveParamArchiveAttribute, message.attributes));
    // No entry has been selected at this point, so the data becomes the message body.
    if (*status == 0) step(Put(writer, message.body));
    for (const Entry& e : message.entries) {
        if (*status) break;
        TnSecureArchiveEntry select{e.kind, 0, nullptr};
        step(TnSetSecureArchiveParam(writer, TnSecureArchiveParamCurrentEntry, &select));
        if (!e.name.empty())
            step(TnSetSecureArchiveParam(writer, TnSecureArchiveParamFileName, const_cast<char*>(e.name.c_str())));
        if (*status == 0) step(SetAttributes(writer, TnSecureArchiveParamEntryAttribute, e.attributes));
        if (*status == 0) step(Put(writer, e.data));
    }
    // Selecting the end entry closes the last one; only then is the output drained.
    TnSecureArchiveEntry end{TN_SA_ENTRY_END, 0, nullptr};
    step(TnSetSecureArchiveParam(writer, TnSecureArchiveParamCurrentEntry, &end));
    if (outputType != TN_SA_OUTPUT_ARCHIVE)
        step(TnSetSecureArchiveParam(writer, TnSecureArchiveParamOutputType, &outputType));
    // Zero means 65536 bytes at a time; a small readPiece makes the writer hand out its output in
    // many short calls.
    Bytes buffer(readPiece ? readPiece : 1 << 16);
    for (int guard = 0; *status == 0 && guard < 10000000; ++guard) {
        uint32_t got = 0;
        // With no input the call only drains output. The end of the stream leaves the loop without
        // reaching status, so a full run still reports 0.
        int s = TnSecureArchiveWriteUpdate(writer, nullptr, 0, buffer.data(), uint32_t(buffer.size()), &got);
        if (s == TN_ERROR_END_OF_STREAM) break;
        step(s);
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
    return out;
}

// Gives the reader the archive in pieces; zero means all at once. Ten bytes with a piece of 4 go
// in as 4, 4 and 2.
int Feed(TnSecureArchiveObject* reader, const Bytes& archive, size_t piece)
{
    int status = TnSecureArchiveReadInit(reader);
    size_t step = piece ? piece : std::max<size_t>(archive.size(), 1);
    for (size_t pos = 0; status == 0 && pos < archive.size();) {
        size_t n = std::min(step, archive.size() - pos);
        uint32_t consumed = 0, produced = 0;
        status = TnSecureArchiveReadUpdate(reader, archive.data() + pos, uint32_t(n), &consumed, nullptr, 0, &produced);
        // The reader has to take each piece whole; a partial take is reported as -1, as the loop
        // would otherwise skip the rest.
        if (status == 0 && consumed != n) status = -1;
        pos += n;
    }
    return status;
}

// Selects an entry. If the reader asks which recipient to act as, the index is given and the same
// selection is repeated. A negative chooseIndex leaves the question unanswered, so a test can see
// TN_ERROR_CHOOSE_RECIPIENT itself.
int Select(TnSecureArchiveObject* reader, uint32_t kind, uint32_t number, const char* path, int chooseIndex)
{
    TnSecureArchiveEntry entry{kind, number, path};
    int status = TnSetSecureArchiveParam(reader, TnSecureArchiveParamCurrentEntry, &entry);
    if (status == TN_ERROR_CHOOSE_RECIPIENT && chooseIndex >= 0) {
        TnPkcs7RecipientIndex choice{uint32_t(chooseIndex), nullptr, nullptr, nullptr};
        status = TnSetSecureArchiveParam(reader, TnSecureArchiveParamRecipientIndex, &choice);
        if (status == 0) status = TnSetSecureArchiveParam(reader, TnSecureArchiveParamCurrentEntry, &entry);
    }
    return status;
}

// Reads the current entry to its end and returns what arrived. On an error the bytes read so far
// come back, with the error in status.
Bytes ReadEntry(TnSecureArchiveObject* reader, size_t piece, int* status, int chooseIndex)
{
    Bytes out, buffer(piece ? piece : 1 << 16);
    bool asked = false;
    for (int guard = 0; guard < 100000000; ++guard) {
        uint32_t got = 0;
        *status = TnSecureArchiveReadUpdate(reader, nullptr, 0, nullptr, buffer.data(), uint32_t(buffer.size()), &got);
        // Answered once only: if the reader asks again, the request falls through and is returned
        // as an error instead of looping.
        if (*status == TN_ERROR_CHOOSE_RECIPIENT && !asked && chooseIndex >= 0) {
            asked = true;
            TnPkcs7RecipientIndex choice{uint32_t(chooseIndex), nullptr, nullptr, nullptr};
            *status = TnSetSecureArchiveParam(reader, TnSecureArchiveParamRecipientIndex, &choice);
            if (*status) return out;
            continue;
        }
        // The end of the stream is the normal way out, so callers see it as 0.
        if (*status == TN_ERROR_END_OF_STREAM) {
            *status = 0;
            return out;
        }
        if (*status) return out;
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
    *status = -1;
    return out;
}

// Takes a reader from creation to the point where Select can be called. The buffer type is set
// before Feed, because Feed starts the reading.
int OpenReader(World& world, Archive& reader, const Bytes& archive, TnBufferTypeInfo* buffer)
{
    TnPkcs7ReadInfo info = world.ReadInfo();
    int status = TnCreateSecureArchiveObject(world.lib, TnSecureArchiveImplRead, &info, reader.out());
    if (status == 0 && buffer) status = TnSetSecureArchiveParam(reader, TnSecureArchiveParamBufferType, buffer);
    if (status == 0) status = Feed(reader, archive, 0);
    return status;
}

// Returns the library's verdict, or -1 when the verify call itself fails. The reasons for a failed
// verification are added to the given vector, which may be null.
int VerifyFlag(World& world, TnSecureArchiveObject* reader, std::vector<uint32_t>* reasons)
{
    TnVerifyFailureList* failures = nullptr;
    EXPECT_EQ(TnCreateVerifyFailureList(world.lib, TnVerifyFailureListImplBasic, nullptr, &failures), 0);
    int verified = -1;
    int status = TnSecureArchiveVerify(reader, nullptr, nullptr, nullptr, nullptr, nullptr, failures, &verified);
    uint32_t count = 0;
    EXPECT_EQ(TnGetVerifyFailureCount(failures, &count), 0);
    for (uint32_t i = 0; reasons && i < count; ++i) {
        TnVerifyFailureEntry* entry = nullptr;
        EXPECT_EQ(TnGetVerifyFailureEntry(failures, i, &entry), 0);
        if (entry) reasons->push_back(entry->reason);
    }
    TnDestroyVerifyFailureList(&failures);
    return status ? -1 : verified;
}

std::string DataPath(const std::string& name)
{
    // The compiler saw this file by a path relative to the build folder, which holds the test.
    std::string here = __FILE__;
    // If the tests run from /w/build and the source was compiled as ../src/safixture.cpp, this is
    // ../src/data plus the name, and the last line turns it into a path under /w/src/data.
    std::filesystem::path folder = std::filesystem::path(here.substr(0, here.rfind('/'))) / "data" / name;
    if (folder.is_absolute()) return folder.string();
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / folder).lexically_normal().string();
}

// A missing file fails the test with its full path in the message and gives an empty result.
Bytes ReadData(const std::string& name)
{
    std::ifstream in(DataPath(name), std::ios::binary);
    EXPECT_TRUE(in.good()) << DataPath(name);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The fixed time holds for the whole process until platform::ResetClock is called, so a test that
// uses this should reset it when it ends.
void FixClock(SYSTEMTIME utc)
{
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&utc, &ft));
    platform::SetFixedTime(ft);
}

}  // namespace satest

namespace satest {

namespace {

// Calls the final step twice with the same content: first without a buffer to learn the size, then
// to write. Any first answer other than a too small buffer gives an empty result.
Bytes P7Write(TnPkcs7Object* writer, const Bytes& content)
{
    uint32_t n = 0;
    Bytes out;
    if (TnPkcs7WriteFinal(writer, nullptr, content.data(), uint32_t(content.size()), nullptr, 0, &n) !=
        TN_ERROR_BUFFER_TOO_SMALL)
        return out;
    out.resize(n);
    EXPECT_EQ(TnPkcs7WriteFinal(writer, nullptr, content.data(), uint32_t(content.size()), out.data(), n, &n), 0);
    // Trims the buffer to the length actually written, in case the first answer was larger.
    out.resize(n);
    return out;
}

}  // namespace

// Signs the plaintext and then encrypts the signed message for the recipients. With spoil, the
// change is made between the two steps, so the envelope still decrypts and the damage shows up
// only when the signature is checked.
Bytes Seal(World& w, const Signer& signer, TnIdentityList* recipients, const Bytes& plaintext, bool spoil)
{
    TnPkcs7Object* sign = nullptr;
    EXPECT_EQ(TnCreatePkcs7Object(w.lib, TnPkcs7ImplWriteSignedDSA, nullptr, &sign), 0);
    TnPkcs7SignerInfoInput input{signer.key, signer.cert, signer.identity};
    EXPECT_EQ(TnSetPkcs7Param(sign, TnPkcs7ParamSignerInfo, &input), 0);
    EXPECT_EQ(TnPkcs7WriteInit(sign, nullptr, nullptr, nullptr, nullptr), 0);
    Bytes signedDer = P7Write(sign, plaintext);
    TnDestroyPkcs7Object(&sign);
    // The signature value ends the signed data: its last byte belongs to s.
    if (spoil && !signedDer.empty()) signedDer.back() ^= 0x01;
    TnPkcs7Object* envelope = nullptr;
    EXPECT_EQ(TnCreatePkcs7Object(w.lib, TnPkcs7ImplWriteEnvelopeIBEChoose, nullptr, &envelope), 0);
    EXPECT_EQ(TnSetPkcs7Param(envelope, TnPkcs7ParamEnvAES128CBC, nullptr), 0);
    EXPECT_EQ(TnSetPkcs7Param(envelope, TnPkcs7ParamRecipientList, recipients), 0);
    EXPECT_EQ(TnPkcs7WriteInit(envelope, nullptr, nullptr, nullptr, nullptr), 0);
    Bytes out = P7Write(envelope, signedDer);
    TnDestroyPkcs7Object(&envelope);
    return out;
}

// Packs the entries in the given order, with names and bytes taken as they are, so a test can
// build layouts of its own choosing.
Bytes MakeZip(TnLibCtx* lib, const std::vector<std::pair<std::string, Bytes>>& entries)
{
    TnArchiveObject* zip = nullptr;
    EXPECT_EQ(TnCreateArchiveObject(lib, TnArchiveImplZipWrite, nullptr, &zip), 0);
    EXPECT_EQ(TnArchiveWriteInit(zip), 0);
    uint32_t none = 0;
    for (const auto& [name, bytes] : entries) {
        EXPECT_EQ(TnSetArchiveParam(zip, TnArchiveParamCurrentEntryPath, const_cast<char*>(name.c_str())), 0);
        EXPECT_EQ(TnArchiveWriteUpdate(zip, bytes.data(), uint32_t(bytes.size()), nullptr, 0, &none), 0);
    }
    // A null path ends the last entry, after which the loop below drains the finished zip until
    // the status is no longer 0.
    EXPECT_EQ(TnSetArchiveParam(zip, TnArchiveParamCurrentEntryPath, nullptr), 0);
    Bytes out, buffer(65536);
    uint32_t got = 0;
    while (TnArchiveWriteUpdate(zip, nullptr, 0, buffer.data(), uint32_t(buffer.size()), &got) == 0)
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    TnArchiveWriteFinal(zip, nullptr, 0, &none);
    TnDestroyArchiveObject(&zip);
    return out;
}

std::vector<std::pair<std::string, Bytes>> ZipEntries(TnLibCtx* lib, const Bytes& zip)
{
    // Names from the central directory, read by hand: a test must not trust the reader it checks.
    std::vector<std::pair<std::string, Bytes>> out;
    // The end record of a zip is 22 bytes long when it has no comment, so the archive must have
    // none and be at least that long. The record holds the entry count at offset 10 and the
    // directory's start at offset 16, low byte first.
    size_t end = zip.size() - 22;
    size_t count = zip[end + 10] | (size_t(zip[end + 11]) << 8);
    size_t at =
        zip[end + 16] | (size_t(zip[end + 17]) << 8) | (size_t(zip[end + 18]) << 16) | (size_t(zip[end + 19]) << 24);
    std::vector<std::string> names;
    // A directory header has 46 fixed bytes, followed by name, extra field and comment. With a
    // name of 11 bytes and neither of the others, the next header starts 57 bytes on.
    for (size_t i = 0; i < count; ++i) {
        size_t nameLength = zip[at + 28] | (size_t(zip[at + 29]) << 8);
        size_t extra = zip[at + 30] | (size_t(zip[at + 31]) << 8);
        size_t comment = zip[at + 32] | (size_t(zip[at + 33]) << 8);
        names.emplace_back(zip.begin() + at + 46, zip.begin() + at + 46 + nameLength);
        at += 46 + nameLength + extra + comment;
    }
    TnArchiveObject* archive = nullptr;
    EXPECT_EQ(TnCreateArchiveObject(lib, TnArchiveImplZipRead, nullptr, &archive), 0);
    uint32_t none = 0;
    // Here the whole zip goes in before the init call, unlike Feed, which starts the reader first.
    EXPECT_EQ(TnArchiveReadUpdate(archive, zip.data(), uint32_t(zip.size()), nullptr, 0, &none), 0);
    EXPECT_EQ(TnArchiveReadInit(archive), 0);
    for (const std::string& name : names) {
        EXPECT_EQ(TnSetArchiveParam(archive, TnArchiveParamCurrentEntryPath, const_cast<char*>(name.c_str())), 0);
        Bytes bytes, buffer(65536);
        uint32_t got = 0;
        while (TnArchiveReadUpdate(archive, nullptr, 0, buffer.data(), uint32_t(buffer.size()), &got) == 0)
            bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
        out.emplace_back(name, bytes);
    }
    TnArchiveReadFinal(archive, nullptr, 0, &none);
    TnDestroyArchiveObject(&archive);
    return out;
}

// A sealed piece goes through Seal; the others are stored as plain bytes, and for them spoil has
// no effect.
Bytes Craft(World& w, const Signer& signer, TnIdentityList* recipients, const std::vector<Piece>& pieces)
{
    std::vector<std::pair<std::string, Bytes>> entries;
    for (const Piece& p : pieces)
        entries.emplace_back(p.path, p.sealed ? Seal(w, signer, recipients, p.plaintext, p.spoil) : p.plaintext);
    return MakeZip(w.lib, entries);
}

// The headers end at the blank line, and the body follows it unchanged.
Bytes IndexPlaintext(const std::string& xml, const Bytes& body)
{
    Bytes out = B("QLNv2Headers: " + xml + "\n\n");
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A negative compression or a zero storedSize leaves its element out. The numbers are written as
// given and the name is not escaped, so a test can state sizes that differ from the real data.
std::string AttachmentXml(const std::string& name, size_t size, int compression, size_t storedSize)
{
    std::string xml = "<Attachment><Name>" + name + "</Name><Size>" + std::to_string(size) + "</Size>";
    if (compression >= 0) xml += "<Compression>" + std::to_string(compression) + "</Compression>";
    if (storedSize) xml += "<CompressedSize>" + std::to_string(storedSize) + "</CompressedSize>";
    return xml + "</Attachment>";
}

// Only the value 1 compresses the data. Any other number is written in the header while the data
// follows as it is, which allows a header with a method the reader may not know.
Bytes EntryPlaintext(const Bytes& data, int compression)
{
    Bytes out = B("Compression: " + std::to_string(compression) + "\n\n");
    if (compression != 1) {
        out.insert(out.end(), data.begin(), data.end());
        return out;
    }
    // Starts as the upper limit zlib gives for this size; compress then sets it to the real
    // length, and only that many bytes are appended.
    uLongf length = compressBound(uLong(data.size()));
    Bytes packed(length);
    EXPECT_EQ(compress(packed.data(), &length, data.data(), uLong(data.size())), Z_OK);
    out.insert(out.end(), packed.begin(), packed.begin() + length);
    return out;
}

}  // namespace satest
