/*
 * Keeps a test district's master secrets, certificates and settings, and makes what it hands out:
 * signed parameter texts, policy XML, private and symmetric keys, and user certificates. Create
 * makes a new district and Load reads a saved one; both end in Prepare, which builds the key
 * extractor and the certificates for the faulty variants. mu_ guards the settings and the cached
 * texts, one process-wide lock serialises the toolkit, and where both are held mu_ is taken first.
 * ParamsText signs what ParamsContent encodes and caches the result until Update clears it. Save
 * and Load must agree on the lines of district.conf.
 */
#include "district.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "der.h"
#include "protocol.h"
#include "tn/der.h"
#include "tn/ibe.h"
#include "tn/parameter.h"
#include "tn/status.h"

namespace krdistrict {

// Put before the domain with a dot to form a host name, as ServeBrowserReadablePages does for the
// address of the read page.
const char kKeyServerLabel[] = "keys";
const char kParameterServerLabel[] = "params";
const char kNamespace[] = "http://www.orvanta.com/xmlns/krpv1";

namespace {

namespace kt = kribetesting;

// Object identifiers of the district parameter set.
const char kBfIetfParamsOid[] = "2.16.840.1.114334.1.2.8.1";
const char kBbParamsOid[] = "2.16.840.1.114334.1.2.8.2";
const char kOldCurveOid[] = "2.16.840.1.114334.1.1.1.1";
const char kPrimeFieldOid[] = "1.2.840.10045.1.1";
const char kExtSchemas[] = "2.16.840.1.114334.1.3.2.5";
const char kExtQualifiedName[] = "2.16.840.1.114334.1.3.2.6";
const char kExtKeyServer[] = "2.16.840.1.114334.1.3.2.7";
const char kExtDsaParams[] = "2.16.840.1.114334.1.3.2.9";
const char kExtSupportedIbe[] = "2.16.840.1.114334.1.3.2.11";
const char kExtQlnLocation[] = "2.16.840.1.114334.1.3.2.8";
// A parameter set carries at most one of the two location identifiers; settings_.qlnLocationOld
// picks this one.
const char kExtQlnLocationOld[] = "2.16.840.1.114334.1.3.2.3";
const char kExtQlnVersion[] = "2.16.840.1.114334.1.3.2.10";
const char kBfAlgorithmOid[] = "2.16.840.1.114334.1.1.2.1";
const char kBbAlgorithmOid[] = "2.16.840.1.114334.1.1.2.5";
const char kPointFormatOneCoordinate[] = "2.16.840.1.114334.1.2.1.1";
const char kSymKeyFormatOid[] = "2.16.840.1.114334.1.2.6.1";

const char kIetfLine[] = "-----BEGIN IETF DISTRICT PARAMETERS-----";

// Every district of a server shares one toolkit library context; its calls are made one at a
// time, which costs nothing next to the network.
std::mutex& ToolkitLock()
{
    // Where a district's mu_ is needed too, mu_ is taken first and this one second. Taking them
    // the other way round could deadlock two threads.
    static std::mutex mu;
    return mu;
}

// What ParamsContent needs of the BF set. The IETF form embeds `der` whole, while the old form
// writes p, q and the two points into fields of its own.
struct ParamsDer {
    Bytes der;        // the toolkit's encoding of the form
    Bytes p, q;       // magnitudes
    Bytes base, pub;  // uncompressed points (04 x y)
};

// Borrows the bytes of `b` as the x coordinate and leaves y empty. Nothing is copied, so `b` must
// be a named value that lives until the toolkit call is over.
TnIBEPoint Compressed(const Bytes& b)
{
    return TnIBEPoint{0, {const_cast<unsigned char*>(b.data()), static_cast<uint32_t>(b.size())}, {nullptr, 0}};
}
TnItem Item(const Bytes& b)
{
    // Borrows like Compressed. The const is cast off only because the toolkit's item holds a plain
    // pointer.
    return TnItem{const_cast<unsigned char*>(b.data()), static_cast<uint32_t>(b.size())};
}

Bytes Uncompressed(const TnIBEPoint& point)
{
    // Adding in size_t keeps two 32-bit lengths from wrapping in 32 bits; two coordinates of 64
    // bytes give 129 bytes with the leading 04.
    Bytes out(1 + size_t{point.x.len} + point.y.len);
    out[0] = 0x04;
    // An empty coordinate may come with a null pointer, which memcpy must not be given even for
    // zero bytes.
    if (point.x.len) std::memcpy(out.data() + 1, point.x.data, point.x.len);
    if (point.y.len) std::memcpy(out.data() + 1 + point.x.len, point.y.data, point.y.len);
    return out;
}

// DER order of SET OF elements: bytewise, a shorter prefix first.
bool DerLess(const Bytes& a, const Bytes& b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return a[i] < b[i];
    // With a common prefix the length decides, so 30 05 sorts before 30 05 00.
    return a.size() < b.size();
}

// The toolkit completes the compressed points and writes the form it reads back.
class ParamObject {
public:
    explicit ParamObject(const kt::Env& env) : env_(env)
    {
        // A failure status also resets the handle, so a failed call and a missing object end in
        // the same throw, and a ParamObject that exists has a usable handle.
        if (TnCreateParameterObject(env.lib(), TnParameterImplMpCtx, env.mp(), &obj_)) obj_ = nullptr;
        if (!obj_) throw std::runtime_error("parameter object");
    }
    ~ParamObject() { TnDestroyParameterObject(&obj_); }
    ParamObject(const ParamObject&) = delete;
    ParamObject& operator=(const ParamObject&) = delete;
    TnParameterObject* get() const { return obj_; }
    Bytes Der(TnDerCoder coder) const
    {
        // The first call passes no buffer and must answer "too small" while it sets the length.
        // Any other status, success included, means the size is not known, so it is an error. The
        // second call fills a buffer of that size.
        uint32_t length = 0;
        if (TnDerEncodeAlgId(env_.lib(), coder, obj_, nullptr, 0, &length) != TN_ERROR_BUFFER_TOO_SMALL)
            throw std::runtime_error("parameter DER size");
        Bytes der(length);
        if (TnDerEncodeAlgId(env_.lib(), coder, obj_, der.data(), length, &length))
            throw std::runtime_error("parameter DER");
        der.resize(length);
        return der;
    }

private:
    // Held by reference, so the Env must outlive this object.
    const kt::Env& env_;
    TnParameterObject* obj_ = nullptr;
};

// Sets the compressed points on a fresh parameter object, then reads the record back to get both
// coordinates of each point. `full` is used only while `obj` is alive, and Uncompressed copies the
// points out before it goes. The caller holds ToolkitLock; a toolkit failure throws.
ParamsDer BfDer(const kt::Env& env, const kt::BfParams& set)
{
    Bytes p = kt::FromHex(set.p), q = kt::FromHex(set.q), P = kt::FromHex(set.P), Ppub = kt::FromHex(set.Ppub);
    TnBFType1IBEParamsInfo record{Item(p), Item(q), Compressed(P), Compressed(Ppub)};
    ParamObject obj(env);
    if (TnSetParameterParam(obj.get(), TnParameterParamBFType1IBEParams, &record))
        throw std::runtime_error("BF parameters");
    TnBFType1IBEParamsInfo* full = nullptr;
    if (TnGetParameterParam(obj.get(), TnParameterParamBFType1IBEParams, &full))
        throw std::runtime_error("BF parameters");
    return ParamsDer{obj.Der(TnDerCoderBFType1IBEParamsIETF), p, q, Uncompressed(full->basePoint),
                     Uncompressed(full->pubPoint)};
}

// Like BfDer, but only the encoding is returned, since no form writes the BB points into fields of
// its own. The points go in the order P, P1, P2, P3. The caller holds ToolkitLock.
Bytes BbDer(const kt::Env& env, const kt::BbParams& set)
{
    Bytes p = kt::FromHex(set.p), q = kt::FromHex(set.q), P = kt::FromHex(set.P);
    Bytes a = kt::FromHex(set.P1), b = kt::FromHex(set.P2), c = kt::FromHex(set.P3);
    TnBBType1IBEParamsInfo record{Item(p), Item(q), Compressed(P), Compressed(a), Compressed(b), Compressed(c)};
    ParamObject obj(env);
    if (TnSetParameterParam(obj.get(), TnParameterParamBBType1IBEParams, &record))
        throw std::runtime_error("BB parameters");
    return obj.Der(TnDerCoderBBType1IBEParams);
}

// The value must already be an encoded element when the extension is to be well formed, because it
// is wrapped in the OCTET STRING as it stands. That lets settings_.qlnVersionValue put chosen
// bytes there.
Bytes Extension(const char* oid, const Bytes& value)
{
    return der::Seq({der::Oid(oid), der::Octets(value)});
}

// Breaks the base64 into lines of 64 characters, so 100 characters give one line of 64 and one of
// 36. Empty input leaves just the two marker lines.
std::string Pem(const char* label, const Bytes& der)
{
    std::string b64 = Base64Encode(der);
    std::string out = std::string("-----BEGIN ") + label + "-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    out += std::string("-----END ") + label + "-----\n";
    return out;
}

// Matches without recursion by remembering only the last '*' and where its run began. On a
// mismatch the run grows by one character and matching resumes after the star. For "*ab" and "aab"
// the star first takes nothing, 'b' then fails against the second 'a', and the star takes one 'a'
// so that the rest fits. An empty pattern matches only an empty text.
bool WildcardMatch(std::string_view pattern, std::string_view text)
{
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace

namespace {
Bytes Pbkdf2(const std::string& password, const Bytes& salt, int iterations)
{
    // 32 bytes is the output size of SHA-256, and PasswordMatches refuses a stored hash of any
    // other length.
    Bytes out(32);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(out.size()),
                          out.data()) != 1)
        throw std::runtime_error("password hash");
    return out;
}
}  // namespace

// The salt is drawn anew for each record, and both salt and iteration count are stored beside the
// hash, so PasswordMatches can repeat the derivation. Records made with different counts can
// therefore live side by side.
std::string HashPassword(const std::string& password, int iterations)
{
    const Bytes salt = RandomBytes(16);
    Bytes hash = Pbkdf2(password, salt, iterations);
    std::string record = "pbkdf2-sha256$" + std::to_string(iterations) + "$" + HexEncode(salt) + "$" + HexEncode(hash);
    Wipe(hash);
    return record;
}

bool PasswordMatches(const std::string& record, const std::string& password)
{
    // pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>
    const size_t a = record.find('$'), b = record.find('$', a + 1), c = record.find('$', b + 1);
    // All three positions need testing: when the second '$' is missing, b + 1 wraps to 0 and the
    // third search finds the first '$' again, so c alone looks valid.
    if (a == std::string::npos || b == std::string::npos || c == std::string::npos ||
        record.substr(0, a) != "pbkdf2-sha256")
        return false;
    int iterations = 0;
    try {
        iterations = std::stoi(record.substr(a + 1, b - a - 1));
    } catch (const std::exception&) {
        return false;
    }
    auto salt = HexDecode(record.substr(b + 1, c - b - 1));
    auto expected = HexDecode(record.substr(c + 1));
    // The upper bound limits how much work one record can demand. The size check keeps the
    // comparison below within `expected`, since it reads as many bytes as the computed hash has.
    if (iterations < 1 || iterations > 10000000 || !salt || !expected || expected->size() != 32) return false;
    Bytes hash = Pbkdf2(password, *salt, iterations);
    // This comparison takes the same time wherever the first difference lies, which memcmp does
    // not promise.
    const bool same = CRYPTO_memcmp(hash.data(), expected->data(), hash.size()) == 0;
    Wipe(hash);
    return same;
}

// Both sides are lowered first, so a pattern written in capitals still matches.
bool AddressMatches(const std::string& pattern, const std::string& address)
{
    return WildcardMatch(Lower(pattern), Lower(address));
}

// The null pointer ends the list for the loop in ParseAnswer, so a new name goes before it.
const char* const kBrokenAnswers[] = {"truncated",      "no-location", "no-key",       "no-token",
                                      "bad-base64",     "bad-cert",    "huge",         "code-garbage",
                                      "not-xml",        "empty",       "foreign-cert", "other-identity",
                                      "foreign-master", "padded",      "endless",      nullptr};

// Reads the texts that AnswerText writes: "http:503" gives kHttp with 503, "-12" gives kCode with
// -12, "broken:empty" gives kBroken with that name. An empty text means the same as "none". Text
// in no known shape gives nothing, which Load reports as a bad line.
std::optional<ForcedAnswer> ParseAnswer(std::string_view text)
{
    if (text == "none" || text.empty()) return ForcedAnswer{};
    ForcedAnswer a;
    if (text.rfind("broken:", 0) == 0) {
        text.remove_prefix(7);
        for (const char* const* b = kBrokenAnswers; *b; ++b) {
            if (text == *b) {
                a.kind = ForcedAnswer::kBroken;
                a.broken = *b;
                return a;
            }
        }
        return std::nullopt;
    }
    if (text.rfind("http:", 0) == 0) {
        a.kind = ForcedAnswer::kHttp;
        text.remove_prefix(5);
    } else {
        a.kind = ForcedAnswer::kCode;
    }
    // Only a plain code may be negative; in "http:-1" the sign stays in the text and fails the
    // digit check.
    bool negative = !text.empty() && text[0] == '-' && a.kind == ForcedAnswer::kCode;
    if (negative) text.remove_prefix(1);
    // Six digits at most keep v at 999999 or below, so the sum in the loop cannot overflow an int.
    if (text.empty() || text.size() > 6) return std::nullopt;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (a.kind == ForcedAnswer::kHttp && (v < 100 || v > 599)) return std::nullopt;
    a.value = negative ? -v : v;
    return a;
}

// The inverse of ParseAnswer. Save writes this text and Load parses it, so a change of wording
// here has to be made there too.
std::string AnswerText(const ForcedAnswer& answer)
{
    switch (answer.kind) {
        case ForcedAnswer::kNone:
            return "none";
        case ForcedAnswer::kHttp:
            return "http:" + std::to_string(answer.value);
        case ForcedAnswer::kBroken:
            return "broken:" + answer.broken;
        default:
            return std::to_string(answer.value);
    }
}

// The names must match those of VariantText, through which a saved variant passes. An unknown name
// gives nothing instead of falling back to good, so a misspelt setting is noticed.
std::optional<ParamsVariant> ParseVariant(std::string_view text)
{
    if (text == "good" || text.empty()) return ParamsVariant::kGood;
    if (text == "bad-signature") return ParamsVariant::kBadSignature;
    if (text == "wrong-signer") return ParamsVariant::kWrongSigner;
    if (text == "expired") return ParamsVariant::kExpired;
    if (text == "unknown-ca") return ParamsVariant::kUnknownCa;
    if (text == "truncated") return ParamsVariant::kTruncated;
    if (text == "missing-certs") return ParamsVariant::kMissingCerts;
    if (text == "extra-block") return ParamsVariant::kExtraBlock;
    if (text == "garbage") return ParamsVariant::kGarbage;
    if (text == "crlf") return ParamsVariant::kCrlf;
    if (text == "mixed-lines") return ParamsVariant::kMixedLines;
    if (text == "foreign-signature") return ParamsVariant::kForeignSignature;
    if (text == "first-not-ca") return ParamsVariant::kFirstNotCa;
    if (text == "foreign-ca") return ParamsVariant::kForeignCa;
    if (text == "signer-first") return ParamsVariant::kSignerFirst;
    return std::nullopt;
}

// A variant without a case here comes out as "good" and would be saved as such, so a new one needs
// an entry both here and in ParseVariant.
const char* VariantText(ParamsVariant v)
{
    switch (v) {
        case ParamsVariant::kBadSignature:
            return "bad-signature";
        case ParamsVariant::kWrongSigner:
            return "wrong-signer";
        case ParamsVariant::kExpired:
            return "expired";
        case ParamsVariant::kUnknownCa:
            return "unknown-ca";
        case ParamsVariant::kTruncated:
            return "truncated";
        case ParamsVariant::kMissingCerts:
            return "missing-certs";
        case ParamsVariant::kExtraBlock:
            return "extra-block";
        case ParamsVariant::kGarbage:
            return "garbage";
        case ParamsVariant::kCrlf:
            return "crlf";
        case ParamsVariant::kMixedLines:
            return "mixed-lines";
        case ParamsVariant::kForeignSignature:
            return "foreign-signature";
        case ParamsVariant::kFirstNotCa:
            return "first-not-ca";
        case ParamsVariant::kForeignCa:
            return "foreign-ca";
        case ParamsVariant::kSignerFirst:
            return "signer-first";
        default:
            return "good";
    }
}

// Overwrites the secrets before their memory is released. OPENSSL_cleanse is used because a
// compiler may drop a plain memset on memory that is about to be freed.
District::~District()
{
    std::lock_guard<std::mutex> lock(mu_);
    Wipe(symmetricSecret_);
    OPENSSL_cleanse(bf_.s.data(), bf_.s.size());
    OPENSSL_cleanse(bb_.alpha.data(), bb_.alpha.size());
    OPENSSL_cleanse(bb_.beta.data(), bb_.beta.size());
    OPENSSL_cleanse(bb_.gamma.data(), bb_.gamma.size());
}

// The order of the steps matters. Domain and serial must be in place before QualifiedName is asked
// for the certificate names, and the authority must exist before the signer that it issues.
// Prepare comes last because it uses the BF set, the DSA parameters and the authority.
std::unique_ptr<District> District::Create(const kt::Env& env, DistrictSettings settings, ParamSource source)
{
    std::unique_ptr<District> d(new District(env));
    settings.domain = Lower(settings.domain);
    const time_t now = time(nullptr);
    // Zero counts as not given. The default starts a day back, which covers a client whose clock
    // runs up to a day behind, and ends 365 days ahead.
    if (!settings.validFrom) settings.validFrom = now - 86400;
    if (!settings.validUntil) settings.validUntil = now + 365L * 86400;
    // Copied before the move on the next line, after which settings.domain can no longer be relied
    // on.
    d->domain_ = settings.domain;
    d->settings_ = std::move(settings);
    if (source == ParamSource::kFixture) {
        d->bf_ = kt::RealBf();
        d->bb_ = kt::RealBb();
    } else {
        std::lock_guard<std::mutex> toolkit(ToolkitLock());
        TnRandomObject* random = kt::MakeFixedRandom(env.lib(), 0);
        // The seed only starts the generator; fresh bytes make each district's secrets its own.
        Bytes seed = RandomBytes(32);
        if (!random || TnSeedRandom(random, seed.data(), static_cast<uint32_t>(seed.size())))
            throw std::runtime_error("random object");
        d->bf_ = kt::GenerateBf(env, 160, 512, random);
        d->bb_ = kt::GenerateBb(env, 160, 512, random);
        TnDestroyRandomObject(&random);
    }
    // Drawn for both sources, so two districts on the fixture parameters still issue different
    // symmetric keys.
    d->symmetricSecret_ = RandomBytes(32);
    d->dsaParams_ = GenerateDsaParams();
    const std::string qualified = d->QualifiedName();
    // The authority's name ends in ":S" and it has no issuer; the signer's ends in ":P" and it is
    // issued by the authority. With five years against two, the signer expires first.
    d->ca_ =
        MakeDistrictCert(d->dsaParams_.get(), qualified + ":S", nullptr, now - 86400, now + 5L * 365 * 86400, true);
    d->signer_ =
        MakeDistrictCert(d->dsaParams_.get(), qualified + ":P", &d->ca_, now - 86400, now + 2L * 365 * 86400, false);
    d->Prepare();
    return d;
}

// The shared last step of Create and Load, so what it makes is not saved but made again on each
// load. It needs bf_, dsaParams_, ca_, the domain and the serial. It throws when the extractor
// cannot be built.
void District::Prepare()
{
    {
        // The inner block gives the toolkit lock back before QualifiedName takes mu_, which keeps
        // to the order of mu_ first and toolkit second.
        std::lock_guard<std::mutex> toolkit(ToolkitLock());
        extractor_ = std::make_unique<kt::KeyExtractor>(env_, bf_);
    }
    if (!extractor_->ok()) throw std::runtime_error("key extractor");
    const time_t now = time(nullptr);
    const std::string qualified = QualifiedName();
    // Issued by the district's real authority but under another name, so a check of the chain
    // alone would accept it.
    wrongSigner_ =
        MakeDistrictCert(dsaParams_.get(), "wrong-signer.invalid#1:P", &ca_, now - 86400, now + 365L * 86400, false);
    // Right name and right authority; only the dates are wrong, running from 60 days ago to
    // yesterday.
    expiredSigner_ = MakeDistrictCert(dsaParams_.get(), qualified + ":P", &ca_, now - 60L * 86400, now - 86400, false);
    // Has the same name as ca_, so comparing names does not tell the two authorities apart.
    unknownCa_ = MakeDistrictCert(dsaParams_.get(), qualified + ":S", nullptr, now - 86400, now + 365L * 86400, true);
    unknownSigner_ =
        MakeDistrictCert(dsaParams_.get(), qualified + ":P", &unknownCa_, now - 86400, now + 365L * 86400, false);
    notCa_ = WithoutAuthorityRights(ca_, now - 86400, now + 365L * 86400);
    // Here the authority's name is foreign too, while the signer below keeps this district's own
    // name.
    foreignCa_ =
        MakeDistrictCert(dsaParams_.get(), "foreign-ca.invalid#1:S", nullptr, now - 86400, now + 365L * 86400, true);
    foreignCaSigner_ =
        MakeDistrictCert(dsaParams_.get(), qualified + ":P", &foreignCa_, now - 86400, now + 365L * 86400, false);
}

// Joins domain and serial, so "a.test" with serial 7 gives "a.test#7". It takes mu_, which is not
// recursive, so ParamsContent, running with mu_ held, builds the same text itself.
std::string District::QualifiedName() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return domain_ + "#" + std::to_string(settings_.serial);
}

// Returns a copy made under the lock, so the caller can read it at leisure but sees nothing of a
// later Update.
DistrictSettings District::settings() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return settings_;
}

// `change` works on a copy, so settings_ stay as they were when it throws. It runs with mu_ held
// and must not call back into this district. Domain and serial are put back whatever it did,
// because the certificates already carry them. The cache is cleared because the cached texts were
// made from the old settings.
void District::Update(const std::function<void(DistrictSettings&)>& change)
{
    std::lock_guard<std::mutex> lock(mu_);
    DistrictSettings s = settings_;
    change(s);
    s.domain = domain_;  // the name is the district's identity
    s.serial = settings_.serial;
    settings_ = std::move(s);
    textCache_.clear();
}

// Encodes the content that ParamsText signs; the caller holds mu_. The IETF form has version 2,
// names domain and serial, carries both the BF and the BB set, and lists the extensions in the
// order they were added. The old form has version 1, carries the BF set alone as a curve
// description and a public point, and sorts the extensions as a SET.
Bytes District::ParamsContent(ParamsForm form, time_t validFrom, time_t validUntil)
{
    const std::string qualified = domain_ + "#" + std::to_string(settings_.serial);
    // A unique_lock, so that it can be given back as soon as the toolkit's encodings are copied
    // and other districts need not wait for the rest.
    std::unique_lock<std::mutex> toolkit(ToolkitLock());
    ParamsDer bf = BfDer(env_, bf_);
    const Bytes bb = form == ParamsForm::kIetf ? BbDer(env_, bb_) : Bytes();
    toolkit.unlock();
    DsaNumbers dsa = DsaNumbersOf(dsaParams_.get());
    const Bytes validity = der::Seq({der::Time(validFrom), der::Time(validUntil)});
    std::vector<Bytes> exts = {
        Extension(kExtQualifiedName, der::Text(der::kUtf8String, qualified)),
        Extension(kExtSchemas, der::Seq({der::Oid(kEmailSchemaOid)})),
        Extension(kExtKeyServer, der::Text(der::kIa5String, KeyServerHost())),
        Extension(kExtDsaParams, der::Seq({der::UnsignedInt(dsa.p), der::UnsignedInt(dsa.q), der::UnsignedInt(dsa.g)})),
    };
    // An empty location leaves the extension out altogether.
    if (!settings_.qlnLocation.empty())
        exts.push_back(Extension(settings_.qlnLocationOld ? kExtQlnLocationOld : kExtQlnLocation,
                                 der::Text(der::kIa5String, settings_.qlnLocation)));
    // Raw bytes win over the number, so a test can put any value there. With no bytes and a number
    // of zero, no version extension is written.
    if (!settings_.qlnVersionValue.empty())
        exts.push_back(Extension(kExtQlnVersion, settings_.qlnVersionValue));
    else if (settings_.qlnVersion)
        exts.push_back(Extension(kExtQlnVersion, der::Int(settings_.qlnVersion)));
    if (form == ParamsForm::kIetf) {
        exts.push_back(Extension(kExtSupportedIbe, der::Seq({der::Oid(kBfAlgorithmOid), der::Oid(kBbAlgorithmOid)})));
        // The number of extensions varies, so they are joined by hand and wrapped with Tlv; Seq
        // takes only a fixed list.
        Bytes list;
        for (const Bytes& e : exts) list.insert(list.end(), e.begin(), e.end());
        Bytes pubParams = der::Seq({der::Seq({der::Oid(kBfIetfParamsOid), der::Octets(bf.der)}),
                                    der::Seq({der::Oid(kBbParamsOid), der::Octets(bb)})});
        return der::Seq({der::Int(2), der::Text(der::kUtf8String, domain_), der::Int(settings_.serial), validity,
                         pubParams, der::Oid(kEmailSchemaOid), der::Tlv(der::kSequence, list)});
    }
    // Names the BF algorithm alone, since this form carries no BB set.
    exts.push_back(Extension(kExtSupportedIbe, der::Seq({der::Oid(kBfAlgorithmOid)})));
    // SET OF in DER order.
    std::sort(exts.begin(), exts.end(), DerLess);
    Bytes set;
    for (const Bytes& e : exts) set.insert(set.end(), e.begin(), e.end());
    const size_t n = bf.p.size();
    // The curve coefficients a = 0 and b = 1, padded to the length of p: with a p of 64 bytes, b
    // is 63 zero bytes and 01. p must not be empty, or n - 1 would wrap.
    Bytes a(n, 0), b(n, 0);
    b[n - 1] = 1;
    Bytes ecParams = der::Seq({der::Int(1), der::Seq({der::Oid(kPrimeFieldOid), der::UnsignedInt(bf.p)}),
                               der::Seq({der::Oid(kOldCurveOid), der::Octets(a), der::Octets(b)}), der::Octets(bf.base),
                               der::UnsignedInt(bf.q)});
    return der::Seq({der::Int(1), der::Octets(bf.pub), ecParams, validity, der::Tlv(der::kSet, set)});
}

// Picks signer and dates, then the certificates to show, signs the content, and last alters the
// text as the variant asks. Texts are cached by form and variant, so two variants never share an
// entry. `now` matters only to kExpired. mu_ is held throughout, as ParamsContent requires.
std::string District::ParamsText(ParamsForm form, ParamsVariant variant, time_t now)
{
    std::lock_guard<std::mutex> lock(mu_);
    auto key = std::make_pair(static_cast<int>(form), static_cast<int>(variant));
    if (auto it = textCache_.find(key); it != textCache_.end()) return it->second;
    time_t from = settings_.validFrom, until = settings_.validUntil;
    const KeyAndCert* signer = &signer_;
    switch (variant) {
        case ParamsVariant::kWrongSigner:
            signer = &wrongSigner_;
            break;
        case ParamsVariant::kExpired:
            signer = &expiredSigner_;
            // Dates of the parameters match those of expiredSigner_, so both the content and the
            // certificate have run out.
            from = now - 60L * 86400;
            until = now - 86400;
            break;
        case ParamsVariant::kUnknownCa:
        // Both sign with a key under the unknown authority; they differ in the certificate shown,
        // which is chosen below.
        case ParamsVariant::kForeignSignature:
            signer = &unknownSigner_;
            break;
        case ParamsVariant::kForeignCa:
            signer = &foreignCaSigner_;
            break;
        default:
            break;
    }
    // The certificate blocks: the authority, then the signer.
    X509* first = variant == ParamsVariant::kForeignCa ? foreignCa_.cert.get() : ca_.cert.get();
    // For kForeignSignature the district's own signer is shown although another key signed, so the
    // signature does not fit the certificate. In the other cases the certificate belongs to the
    // key that signed.
    X509* second = variant == ParamsVariant::kForeignSignature ? signer_.cert.get() : signer->cert.get();
    // Changes only the block that is shown; SignData below still gets ca_.
    if (variant == ParamsVariant::kFirstNotCa) first = notCa_.cert.get();
    if (variant == ParamsVariant::kSignerFirst) std::swap(first, second);
    if (variant == ParamsVariant::kGarbage) return "this is not a district parameter text\n";
    Bytes content = ParamsContent(form, from, until);
    Bytes p7 = SignData(content, *signer, {ca_.cert.get()}, variant == ParamsVariant::kBadSignature);
    std::string text;
    if (form == ParamsForm::kIetf) text = std::string(kIetfLine) + "\n";
    const std::string signedBlock = Pem("PKCS7", p7);
    // Keeps the IETF line whole but cuts the signed block in the middle, so its END line and both
    // certificates are missing. This text is not cached.
    if (variant == ParamsVariant::kTruncated) return text + signedBlock.substr(0, signedBlock.size() / 2);
    text += signedBlock;
    if (variant != ParamsVariant::kMissingCerts) {
        text += Pem("CERTIFICATE", CertDer(first));
        text += Pem("CERTIFICATE", CertDer(second));
    }
    if (variant == ParamsVariant::kExtraBlock) text += Pem("CERTIFICATE", CertDer(unknownCa_.cert.get()));
    // kCrlf turns each line end into CR LF, kMixedLines only the first: "a\nb\n" becomes
    // "a\r\nb\r\n" in one and "a\r\nb\n" in the other.
    if (variant == ParamsVariant::kCrlf || variant == ParamsVariant::kMixedLines) {
        std::string out;
        bool first = true;
        for (char c : text) {
            if (c == '\n' && (variant == ParamsVariant::kCrlf || first)) out += '\r';
            if (c == '\n') first = false;
            out += c;
        }
        text = std::move(out);
    }
    // Variants that depend on the clock are made again each time; the rest is kept.
    if (variant != ParamsVariant::kExpired) textCache_[key] = text;
    return text;
}

std::string District::DefaultPolicyXml() const
{
    // No XML declaration: the client's reader takes elements only.
    std::ostringstream x;
    // domain_ is read without the lock: Create and Load set it before they hand the district out,
    // and Update does not change it.
    x << "<clientPolicy version=\"2\">\n"
      << "  <localDomains>" << domain_ << "</localDomains>\n"
      << "  <fallThroughDistrict>" << domain_ << "</fallThroughDistrict>\n"
      << "  <trustedDistricts>" << domain_ << "</trustedDistricts>\n"
      << "  <parameterRefreshRate negative=\"86400\" positive=\"604800\"/>\n"
      << "  <strictParameterChecking value=\"0\"/>\n"
      << "  <ibeAlgorithm value=\"1\"/>\n"
      << "  <sendQLR value=\"1\"/>\n"
      // The client takes no policy without a reader page.
      << "  <qlrTemplate>" << XmlEscape("<html><body>A protected file.</body></html>") << "</qlrTemplate>\n";
    // Copied under the lock so that the rest can be written without it. The caller must not hold
    // mu_.
    QlnPolicy q;
    {
        std::lock_guard<std::mutex> lock(mu_);
        q = settings_.qlnPolicy;
    }
    // Some element names differ from the fields: headerExternal becomes
    // messageHeaderInternalAndProvisioned, and defaultDistrict becomes defaultQLN. The pointers
    // refer to the local copy `q`, and a text left empty gets no element.
    const std::pair<const char*, const std::string*> texts[] = {
        {"qlr2Template", &q.qln2Template},
        {"messageHeaderInternal", &q.headerInternal},
        {"messageHeaderInternalAndProvisioned", &q.headerExternal},
        {"brand", &q.brand},
        {"locale", &q.locale},
        {"defaultQLN", &q.defaultDistrict},
        {"msgBodyTemplate", &q.messageBodyTemplate}};
    for (const auto& [element, text] : texts)
        if (!text->empty()) x << "  <" << element << ">" << XmlEscape(*text) << "</" << element << ">\n";
    x << "</clientPolicy>\n";
    return x.str();
}

// The ${...} marks stay in the text for whoever fills the template. The message travels in a
// hidden field of a form with method post, the kind of form that ReadPostForm looks for.
std::string TestQln2Template()
{
    return "<html>\n<head>\n"
           "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=${Charset}\">\n"
           "<meta name=\"OrvantaQPTVersion\" content=\"${MessageVersion}\">\n"
           "<meta name=\"OrvantaQPTType\" content=\"${MessageType}\">\n"
           "<title>Protected message</title>\n</head>\n<body>\n"
           "<p>${Header}</p>\n"
           "<form action=\"${QLNLocation}\" method=\"post\">\n"
           "<input type=\"hidden\" name=\"QPTdata\" value=\"${MessageData}\">\n"
           "<input type=\"submit\" value=\"Open the message\">\n"
           "</form>\n</body>\n</html>\n";
}

// Header and data stand inside a pre element, so a browser keeps their line breaks, and the start
// and end tags enclose that whole block.
std::string TestMessageBodyTemplate()
{
    return "<html>\n<head>\n"
           "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=${Charset}\">\n"
           "<title>Protected message</title>\n</head>\n<body>\n"
           "${MessageStartTag}\n<pre>${Header}\n${MessageData}</pre>\n${MessageEndTag}\n</body>\n</html>\n";
}

// Fills in only what is still unset and keeps any value already chosen, so a second call changes
// nothing and returns false. settings.domain must be set beforehand, as it becomes part of the
// location.
bool ServeBrowserReadablePages(DistrictSettings& settings)
{
    bool changed = false;
    auto set = [&changed](auto& field, auto value) {
        // A default value of the field's type, such as 0 or an empty string, counts as unset.
        if (field != decltype(value){}) return;
        field = std::move(value);
        changed = true;
    };
    // ParamsContent ignores the number when raw version bytes are present, so setting it then
    // would report a change without effect.
    if (settings.qlnVersionValue.empty()) set(settings.qlnVersion, uint32_t{2});
    set(settings.qlnLocation, "https://" + std::string(kKeyServerLabel) + "." + settings.domain + "/read");
    set(settings.qlnPolicy.qln2Template, TestQln2Template());
    set(settings.qlnPolicy.messageBodyTemplate, TestMessageBodyTemplate());
    return changed;
}

// The lock is given back before DefaultPolicyXml is called, because that takes mu_ again and would
// deadlock on it.
std::string District::PolicyXml() const
{
    std::string custom;
    {
        std::lock_guard<std::mutex> lock(mu_);
        custom = settings_.policy;
    }
    return custom.empty() ? DefaultPolicyXml() : custom;
}

// Extracts the BF key for the identity's encoding under the district's master secret and wraps it
// with that identity. Gives nothing when the extractor reports an error. The key parts are wiped
// here; the returned bytes hold the key as well and are the caller's to look after.
std::optional<Bytes> District::PrivateKey(const Identity& identity)
{
    kt::BfPrivateKey key;
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::lock_guard<std::mutex> toolkit(ToolkitLock());
        if (extractor_->ExtractBf(identity.encoding, &key)) return std::nullopt;
    }
    // Asn1IBEPrivateKey { version 2, { one-coordinate format, compressed x }, identity }
    Bytes out = der::Seq(
        {der::Int(2), der::Seq({der::Oid(kPointFormatOneCoordinate), der::Octets(key.compressed)}), identity.encoding});
    Wipe(key.compressed);
    Wipe(key.x);
    Wipe(key.y);
    return out;
}

// Makes a key of the right shape that belongs to something else: to another master secret when
// foreignMaster is set, otherwise to another address. Gives nothing when extraction fails.
std::optional<Bytes> District::KeyNotTheirs(const Identity& identity, bool foreignMaster)
{
    kt::BfPrivateKey key;
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::lock_guard<std::mutex> toolkit(ToolkitLock());
        if (foreignMaster) {
            // The same curve and identity, another master secret: what another district would issue.
            if (!foreignExtractor_) {
                // Built on first need and kept for later calls. Both locks are held here, so two
                // threads cannot build it at once.
                kt::BfParams other = bf_;
                other.s = "0123456789abcdef0123456789abcdef";
                foreignExtractor_ = std::make_unique<kt::KeyExtractor>(env_, other);
            }
            if (!foreignExtractor_->ok() || foreignExtractor_->ExtractBf(identity.encoding, &key)) return std::nullopt;
        } else {
            // The key of another address of the same district and period.
            const Bytes other = EncodeIdentity(identity.version, identity.domain, identity.serial,
                                               "someone-else." + identity.address, identity.keyPeriodStart);
            if (extractor_->ExtractBf(other, &key)) return std::nullopt;
        }
    }
    // The identity written here is the one asked for, not the one the key was made for, so the
    // structure looks right and the mismatch shows only when the key is used.
    Bytes out = der::Seq(
        {der::Int(2), der::Seq({der::Oid(kPointFormatOneCoordinate), der::Octets(key.compressed)}), identity.encoding});
    Wipe(key.compressed);
    Wipe(key.x);
    Wipe(key.y);
    return out;
}

// Derives the key as HMAC-SHA256 of the identity's encoding under symmetricSecret_, so no issued
// key needs storing. The same identity gives the same 32 bytes each time, also after Save and
// Load, because the secret is saved.
Bytes District::SymmetricKey(const Identity& identity)
{
    unsigned char mac[32];
    unsigned int length = sizeof mac;
    {
        std::lock_guard<std::mutex> lock(mu_);
        HMAC(EVP_sha256(), symmetricSecret_.data(), static_cast<int>(symmetricSecret_.size()), identity.encoding.data(),
             identity.encoding.size(), mac, &length);
    }
    Bytes keyData(mac, mac + length);
    OPENSSL_cleanse(mac, sizeof mac);
    Bytes out = der::Seq({der::Seq({der::Oid(kSymKeyFormatOid), der::Octets(keyData)}), identity.encoding});
    Wipe(keyData);
    return out;
}

// The certificate is valid for exactly the identity's key period, from keyPeriodStart for
// kKeyPeriod. With foreignAuthority it is issued by unknownCa_, which has the same name as the
// real authority but is another certificate.
std::optional<Bytes> District::IssueCertificate(const Bytes& request, const Identity& identity, std::string* why,
                                                bool foreignAuthority)
{
    std::lock_guard<std::mutex> lock(mu_);
    return IssueUserCert(foreignAuthority ? unknownCa_ : ca_, request, identity, identity.keyPeriodStart,
                         identity.keyPeriodStart + kKeyPeriod, why);
}

// ---- State folder ----------------------------------------------------------------------------

namespace {

// The saved names of the policy's page settings.
std::vector<std::pair<std::string, std::string*>> QlnPolicyFields(QlnPolicy& q)
{
    // The pointers lead into `q`, so the list must not outlive it. Save and Load both go through
    // this list, so a new text needs only an entry here to be stored and read back.
    return {{"qlnPolicy.template", &q.qln2Template},
            {"qlnPolicy.headerInternal", &q.headerInternal},
            {"qlnPolicy.headerExternal", &q.headerExternal},
            {"qlnPolicy.brand", &q.brand},
            {"qlnPolicy.locale", &q.locale},
            {"qlnPolicy.defaultDistrict", &q.defaultDistrict},
            {"qlnPolicy.messageBodyTemplate", &q.messageBodyTemplate}};
}
std::vector<std::pair<std::string, const std::string*>> QlnPolicyFields(const QlnPolicy& q)
{
    // Casts the const away only to reuse the list above; the pointers become const again in the
    // returned copy.
    auto fields = QlnPolicyFields(const_cast<QlnPolicy&>(q));
    return {fields.begin(), fields.end()};
}

// Load takes any word other than "ietf" as the old form.
const char* FormText(ParamsForm f)
{
    return f == ParamsForm::kIetf ? "ietf" : "old";
}

// Load splits a line at its first blank, so a key must hold no blank and a value no line break.
// The page texts of the policy may hold both, so they are written in hex.
void Line(std::ostringstream& out, const std::string& key, const std::string& value)
{
    out << key << ' ' << value << '\n';
}

}  // namespace

// Holds mu_ throughout, so the files describe one state of the settings. Only the real authority
// and signer are written; the certificates of the faulty variants are left to Prepare.
bool District::Save(const std::filesystem::path& dir) const
{
    std::lock_guard<std::mutex> lock(mu_);
    const DistrictSettings& s = settings_;
    std::ostringstream c;
    Line(c, "domain", domain_);
    Line(c, "serial", std::to_string(s.serial));
    Line(c, "form", FormText(s.form));
    Line(c, "validFrom", std::to_string(s.validFrom));
    Line(c, "validUntil", std::to_string(s.validUntil));
    Line(c, "auth", s.openAuth ? "open" : "browser");
    for (const auto& [address, record] : s.users) Line(c, "user", address + " " + record);
    // The hex secret goes first because it has no blanks: Load takes the text up to the first
    // blank as the secret and all the rest as the pattern.
    for (const auto& d : s.delegated) Line(c, "delegated", HexEncode(d.secret) + " " + d.pattern);
    Line(c, "tokenWindow", std::to_string(s.tokenWindow));
    Line(c, "sessionLifetime", std::to_string(s.sessionLifetime));
    Line(c, "answer", AnswerText(s.answer));
    for (const auto& [address, a] : s.userAnswers) Line(c, "userAnswer", address + " " + AnswerText(a));
    Line(c, "paramsVariant", VariantText(s.paramsVariant));
    Line(c, "policyAnswer", AnswerText(s.policyAnswer));
    // Optional values are written only when set; without a line, Load leaves the default in place.
    if (!s.redirectTo.empty()) Line(c, "redirectTo", s.redirectTo);
    if (!s.qlnLocation.empty()) Line(c, s.qlnLocationOld ? "qlnLocationOld" : "qlnLocation", s.qlnLocation);
    if (s.qlnVersion) Line(c, "qlnVersion", std::to_string(s.qlnVersion));
    if (!s.qlnVersionValue.empty()) Line(c, "qlnVersionValue", HexEncode(s.qlnVersionValue));
    for (const auto& [key, text] : QlnPolicyFields(s.qlnPolicy))
        if (!text->empty()) Line(c, key, HexEncode(Bytes(text->begin(), text->end())));
    Line(c, "bf.p", bf_.p);
    Line(c, "bf.q", bf_.q);
    Line(c, "bf.P", bf_.P);
    Line(c, "bf.Ppub", bf_.Ppub);
    Line(c, "bf.s", bf_.s);
    Line(c, "bb.p", bb_.p);
    Line(c, "bb.q", bb_.q);
    Line(c, "bb.P", bb_.P);
    Line(c, "bb.P1", bb_.P1);
    Line(c, "bb.P2", bb_.P2);
    Line(c, "bb.P3", bb_.P3);
    Line(c, "bb.alpha", bb_.alpha);
    Line(c, "bb.beta", bb_.beta);
    Line(c, "bb.gamma", bb_.gamma);
    Line(c, "symmetricSecret", HexEncode(symmetricSecret_));
    std::string conf = c.str();
    // Stops at the first file that fails and returns false, leaving the files already written
    // where they are. policy.xml is written even when empty, and an empty one makes PolicyXml use
    // the default.
    bool ok = WritePrivateFile(dir / "district.conf", conf) &&
              WritePrivateFile(dir / "dsa-params.pem", ParamsPem(dsaParams_.get())) &&
              WritePrivateFile(dir / "ca.pem", CertPem(ca_.cert.get())) &&
              WritePrivateFile(dir / "ca-key.pem", KeyPem(ca_.key.get())) &&
              WritePrivateFile(dir / "signer.pem", CertPem(signer_.cert.get())) &&
              WritePrivateFile(dir / "signer-key.pem", KeyPem(signer_.key.get())) &&
              WritePrivateFile(dir / "policy.xml", s.policy);
    Wipe(conf);
    return ok;
}

// Rebuilds a district from the files of Save, working on an object no other thread can see yet,
// hence without mu_. Lines with an unknown key are skipped. A repeated key replaces the earlier
// value, except that each delegated line adds an entry. On failure it returns null with the reason
// in `why`, and the half-filled district is destroyed with its secrets wiped.
std::unique_ptr<District> District::Load(const kt::Env& env, const std::filesystem::path& dir, std::string* why)
{
    auto fail = [why](const std::string& text) {
        if (why) *why = text;
        return nullptr;
    };
    std::optional<std::string> conf = ReadFile(dir / "district.conf");
    if (!conf) return fail("no district.conf in " + dir.string());
    std::unique_ptr<District> d(new District(env));
    DistrictSettings& s = d->settings_;
    // Points at the members of the new district, which stays at its heap address, so the pointers
    // hold while `d` owns it.
    std::map<std::string, std::string*> hexFields = {
        {"bf.p", &d->bf_.p},       {"bf.q", &d->bf_.q},        {"bf.P", &d->bf_.P},   {"bf.Ppub", &d->bf_.Ppub},
        {"bf.s", &d->bf_.s},       {"bb.p", &d->bb_.p},        {"bb.q", &d->bb_.q},   {"bb.P", &d->bb_.P},
        {"bb.P1", &d->bb_.P1},     {"bb.P2", &d->bb_.P2},      {"bb.P3", &d->bb_.P3}, {"bb.alpha", &d->bb_.alpha},
        {"bb.beta", &d->bb_.beta}, {"bb.gamma", &d->bb_.gamma}};
    std::istringstream in(*conf);
    std::string line;
    int number = 0;
    try {
        while (std::getline(in, line)) {
            ++number;
            if (line.empty() || line[0] == '#') continue;
            const size_t sp = line.find(' ');
            const std::string key = line.substr(0, sp);
            const std::string value = sp == std::string::npos ? std::string() : line.substr(sp + 1);
            // The value is split once more for keys with two parts: "userAnswer x http:503" gives
            // `first` as x and `rest` as http:503. Without a second blank, `rest` is empty.
            const size_t sp2 = value.find(' ');
            const std::string first = value.substr(0, sp2);
            const std::string rest = sp2 == std::string::npos ? std::string() : value.substr(sp2 + 1);
            if (key == "domain") {
                s.domain = d->domain_ = Lower(value);
            } else if (key == "serial") {
                s.serial = static_cast<uint32_t>(std::stoul(value));
            } else if (key == "form") {
                s.form = value == "ietf" ? ParamsForm::kIetf : ParamsForm::kOld;
            } else if (key == "validFrom") {
                s.validFrom = static_cast<time_t>(std::stoll(value));
            } else if (key == "validUntil") {
                s.validUntil = static_cast<time_t>(std::stoll(value));
            } else if (key == "auth") {
                s.openAuth = value == "open";
            } else if (key == "user") {
                // Checks just the prefix; the other parts of the record are checked by
                // PasswordMatches at sign-in.
                if (rest.rfind("pbkdf2-sha256$", 0) != 0) return fail("bad user line " + std::to_string(number));
                s.users[Lower(first)] = rest;
            } else if (key == "delegated") {
                auto secret = HexDecode(first);
                if (!secret || rest.empty()) return fail("bad delegated line " + std::to_string(number));
                s.delegated.push_back(DelegatedSecret{rest, *secret});
            } else if (key == "tokenWindow") {
                s.tokenWindow = static_cast<uint32_t>(std::stoul(value));
            } else if (key == "sessionLifetime") {
                s.sessionLifetime = static_cast<uint32_t>(std::stoul(value));
            } else if (key == "answer") {
                auto a = ParseAnswer(value);
                if (!a) return fail("bad answer line " + std::to_string(number));
                s.answer = *a;
            } else if (key == "userAnswer") {
                auto a = ParseAnswer(rest);
                if (!a) return fail("bad userAnswer line " + std::to_string(number));
                s.userAnswers[Lower(first)] = *a;
            } else if (key == "policyAnswer") {
                auto a = ParseAnswer(value);
                if (!a) return fail("bad policyAnswer line " + std::to_string(number));
                s.policyAnswer = *a;
            } else if (key == "paramsVariant") {
                auto v = ParseVariant(value);
                if (!v) return fail("bad paramsVariant line " + std::to_string(number));
                s.paramsVariant = *v;
            } else if (key == "qlnLocation" || key == "qlnLocationOld") {
                s.qlnLocation = value;
                s.qlnLocationOld = key == "qlnLocationOld";
            } else if (key == "qlnVersion") {
                s.qlnVersion = static_cast<uint32_t>(std::stoul(value));
            } else if (key == "qlnVersionValue") {
                auto raw = HexDecode(value);
                if (!raw) return fail("bad qlnVersionValue line " + std::to_string(number));
                s.qlnVersionValue = *raw;
            } else if (key.rfind("qlnPolicy.", 0) == 0) {
                auto raw = HexDecode(value);
                bool known = false;
                for (auto& [name, text] : QlnPolicyFields(s.qlnPolicy)) {
                    // Bad hex leaves `known` false just as an unknown name does, so both end in
                    // the same error.
                    if (name != key || !raw) continue;
                    text->assign(raw->begin(), raw->end());
                    known = true;
                }
                if (!known) return fail("bad " + key + " line " + std::to_string(number));
            } else if (key == "redirectTo") {
                s.redirectTo = Lower(value);
            } else if (key == "symmetricSecret") {
                auto secret = HexDecode(value);
                if (!secret) return fail("bad symmetricSecret line");
                d->symmetricSecret_ = *secret;
            } else if (auto it = hexFields.find(key); it != hexFields.end()) {
                // Decoded only as a check; the value is kept as hex text, the form that BfDer,
                // BbDer and Save work with.
                if (!HexDecode(value)) return fail("bad " + key + " line");
                *it->second = value;
            }
        }
    } catch (const std::exception&) {
        // Reached when a number cannot be parsed or does not fit, as the std::sto functions then
        // throw; `number` still holds the line concerned.
        Wipe(*conf);
        return fail("bad number on line " + std::to_string(number));
    }
    Wipe(*conf);
    // Create makes a symmetric secret of 32 bytes, but one of 16 or more is accepted here.
    if (d->domain_.empty() || d->bf_.s.empty() || d->bb_.gamma.empty() || d->symmetricSecret_.size() < 16)
        return fail("incomplete district.conf in " + dir.string());
    // A file that cannot be read counts as empty text. For the PEM files the check below then
    // decides; for policy.xml it means the default policy.
    auto readPem = [&dir](const char* name) { return ReadFile(dir / name).value_or(std::string()); };
    d->dsaParams_ = ParamsFromPem(readPem("dsa-params.pem"));
    d->ca_.cert = CertFromPem(readPem("ca.pem"));
    d->ca_.key = KeyFromPem(readPem("ca-key.pem"));
    d->signer_.cert = CertFromPem(readPem("signer.pem"));
    d->signer_.key = KeyFromPem(readPem("signer-key.pem"));
    if (!d->dsaParams_ || !d->ca_.ok() || !d->signer_.ok())
        return fail("district certificates missing in " + dir.string());
    s.policy = readPem("policy.xml");
    try {
        // Prepare reports failure by throwing, while callers of Load expect null and a reason, so
        // the exception is turned into that here.
        d->Prepare();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return d;
}

}  // namespace krdistrict
