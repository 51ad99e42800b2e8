// One district of the local district server: its settings (kept in the state folder), its
// identity-based parameter sets with their master secrets, its DSA authority and parameter
// signer, and what it hands out: signed parameter texts, private and symmetric keys, user
// certificates and its client policy.
#ifndef TESTING_DISTRICT_DISTRICT_H
#define TESTING_DISTRICT_DISTRICT_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "identity.h"
#include "kribetesting.h"
#include "pki.h"
#include "util.h"

namespace krdistrict {

// Host labels put in front of a district's domain: its key server and its parameter server.
extern const char kKeyServerLabel[];
extern const char kParameterServerLabel[];
// The key-server protocol's XML namespace.
extern const char kNamespace[];

// An answer forced on key requests: a result code of the protocol, a bare HTTP status, or a
// malformed answer (for the client's error paths).
struct ForcedAnswer {
    enum Kind { kNone, kCode, kHttp, kBroken } kind = kNone;
    int value = 0;
    std::string broken;  // one of kBrokenAnswers
    bool operator==(const ForcedAnswer&) const = default;
};
// Malformed answers: "truncated" (a success document cut in half), "no-location" (201 without
// its location), "no-key" (100 without a key), "no-token" (101 without token or identity),
// "bad-base64" (a key that is not Base64), "bad-cert" (a certificate element that is not a
// certificate), "huge" (a 4 MiB key element), "code-garbage" (code "1a0"), "not-xml", "empty",
// "foreign-cert" (everything asked for, the certificate issued by an authority not the district's),
// "other-identity" (a success whose key is another address's, under the identity asked for),
// "foreign-master" (a success whose key was made with another master secret), "padded" (a good
// success with kPaddedAnswerBytes of white space inside the document), "endless" (a good success
// whose document never ends: 1 KiB of white space every 50 ms until the client goes).
extern const char* const kBrokenAnswers[];
constexpr size_t kPaddedAnswerBytes = 24u << 20;
// "none", a decimal result code ("100", "-10001"), "http:<status>" or "broken:<name>".
std::optional<ForcedAnswer> ParseAnswer(std::string_view text);
std::string AnswerText(const ForcedAnswer& answer);

// Sign-in passwords are kept as salted PBKDF2-HMAC-SHA256 records ("pbkdf2-sha256$iterations$salt$hash").
constexpr int kPasswordIterations = 20000;
// For districts that live only as long as a test program: under the sanitizers every iteration
// costs several intercepted allocations, and each sign-in checks the password once more.
constexpr int kTestPasswordIterations = 1000;
std::string HashPassword(const std::string& password, int iterations = kPasswordIterations);
bool PasswordMatches(const std::string& record, const std::string& password);

// Whether a lower-case address matches a pattern with '*' and '?' wildcards.
bool AddressMatches(const std::string& pattern, const std::string& address);

enum class ParamsForm { kOld, kIetf };
// Parameter texts for tests: deliberately broken ones, and good ones written differently.
//   bad-signature, wrong-signer, expired, unknown-ca: signed data that must not be trusted;
//   foreign-signature (the district's certificate blocks, signed by another key), first-not-ca
//   (the first block has the authority's name and key but says it is no authority), foreign-ca (an
//   authority named for another district, with a signer it issued), signer-first (the district's
//   blocks in the wrong order): certificate blocks that must not be trusted;
//   truncated (cut inside the signed-data block), missing-certs (no certificate blocks),
//   extra-block (a third, unrelated certificate after the two), garbage (not a parameter text);
//   crlf (CR LF line ends), mixed-lines (CR LF after the first line only, LF after the others).
enum class ParamsVariant {
    kGood,
    kBadSignature,
    kWrongSigner,
    kExpired,
    kUnknownCa,
    kTruncated,
    kMissingCerts,
    kExtraBlock,
    kGarbage,
    kCrlf,
    kMixedLines,
    kForeignSignature,
    kFirstNotCa,
    kForeignCa,
    kSignerFirst,
};
std::optional<ParamsVariant> ParseVariant(std::string_view text);
const char* VariantText(ParamsVariant v);

struct DelegatedSecret {
    std::string pattern;  // '*' and '?' wildcards over the lower-case address
    Bytes secret;
};

// What the default client policy carries for browser-readable pages ("": left out).
struct QlnPolicy {
    std::string qln2Template;    // the page's wrapper template
    std::string headerInternal;  // the message header for internal recipients
    std::string headerExternal;  // ... when some recipient is external
    std::string brand;
    std::string locale;
    std::string defaultDistrict;      // the district whose QLN location pages prefer
    std::string messageBodyTemplate;  // the HTML form of armoured mail
    bool operator==(const QlnPolicy&) const = default;
};

// A wrapper template (the tests' and the program's districts'): the version and type meta tags, the location as the
// form's target, the header, and the message data inside the first hidden field's value.
std::string TestQln2Template();
// An HTML message-body template (the tests' and the program's districts'): the charset, the message tags as comments
// right after the body element, and the message data inside a pre element.
std::string TestMessageBodyTemplate();

// What the state folder keeps of a district besides its keys.
struct DistrictSettings {
    std::string domain;
    uint32_t serial = 1;
    ParamsForm form = ParamsForm::kOld;
    time_t validFrom = 0, validUntil = 0;      // 0: a year from creation
    bool openAuth = false;                     // keys without authentication
    std::map<std::string, std::string> users;  // lower-case address -> HashPassword record
    std::vector<DelegatedSecret> delegated;
    uint32_t tokenWindow = 300;                       // seconds either side for delegated tokens
    uint32_t sessionLifetime = 30 * 86400;            // issued session tokens
    ForcedAnswer answer;                              // for every key request
    std::map<std::string, ForcedAnswer> userAnswers;  // per lower-case address, before `answer`
    ParamsVariant paramsVariant = ParamsVariant::kGood;
    std::string policy;   // the client policy document; empty: the default one
    QlnPolicy qlnPolicy;  // added to the default policy
    // Browser-readable pages: the QLN location the parameters advertise ("": none), under the
    // older extension when qlnLocationOld; the QLN version they advertise (0: none), or a raw
    // extension value in its place when qlnVersionValue is not empty.
    std::string qlnLocation;
    bool qlnLocationOld = false;
    uint32_t qlnVersion = 0;
    Bytes qlnVersionValue;
    // Forced on policy downloads: "http:<status>" answers that status with a short text,
    // "broken:empty" 200 without a body, "broken:not-xml" 200 with a text that is no policy.
    ForcedAnswer policyAnswer;
    // A host of this district: every download (parameters, policy, key requests) is answered with
    // a redirect to the same target below "/moved" there, where it is then served ("": none).
    std::string redirectTo;
};

// What a district serves for the suite to send protected mail, as the program serves it unless
// told otherwise: a browser-readable page location at its key server, page version 2, and the page
// and message-body templates of its default client policy. Sets only what `settings` leaves unset;
// true when it set something.
bool ServeBrowserReadablePages(DistrictSettings& settings);

enum class ParamSource {
    kGenerate,  // new parameter sets for the district (real sizes)
    kFixture,   // the fixed real-size sets of the test library (fast, shared by all such districts)
};

class District {
public:
    // A new district with fresh DSA authority; throws on failure.
    static std::unique_ptr<District> Create(const kribetesting::Env& env, DistrictSettings settings,
                                            ParamSource source);
    // A district saved by Save; null with `why` on failure.
    static std::unique_ptr<District> Load(const kribetesting::Env& env, const std::filesystem::path& dir,
                                          std::string* why);
    ~District();
    bool Save(const std::filesystem::path& dir) const;

    const std::string& domain() const { return domain_; }
    std::string QualifiedName() const;
    std::string KeyServerHost() const { return std::string(kKeyServerLabel) + "." + domain_; }
    std::string ParameterServerHost() const { return std::string(kParameterServerLabel) + "." + domain_; }

    DistrictSettings settings() const;
    // Changes settings under the district's lock (cached parameter texts are dropped).
    void Update(const std::function<void(DistrictSettings&)>& change);

    // The signed parameter text (PEM blocks) at time `now`.
    std::string ParamsText(ParamsForm form, ParamsVariant variant, time_t now);
    std::string PolicyXml() const;
    std::string DefaultPolicyXml() const;

    // The bare private key (Asn1IBEPrivateKey, one-coordinate point format) of an identity.
    std::optional<Bytes> PrivateKey(const Identity& identity);
    // A private key in the form of PrivateKey, for `identity`'s encoding, that is not its key: that
    // of another address, or one made with another master secret.
    std::optional<Bytes> KeyNotTheirs(const Identity& identity, bool foreignMaster);
    // The symmetric-key answer (Asn1SymKeyPortion) of an identity.
    Bytes SymmetricKey(const Identity& identity);
    // A user certificate for a PKCS#10 request of `identity`, valid for its key period; issued by
    // an authority of the same name that is not the district's when `foreignAuthority`.
    std::optional<Bytes> IssueCertificate(const Bytes& request, const Identity& identity, std::string* why,
                                          bool foreignAuthority = false);

    X509* authorityCert() const { return ca_.cert.get(); }
    X509* signerCert() const { return signer_.cert.get(); }
    EVP_PKEY* dsaParams() const { return dsaParams_.get(); }
    const kribetesting::BfParams& bf() const { return bf_; }
    const kribetesting::BbParams& bb() const { return bb_; }

private:
    District(const kribetesting::Env& env) : env_(env) {}
    void Prepare();  // key extractor and the broken-variant signers
    // The parameter set alone (the DER that the PKCS#7 block signs); the lock is held.
    Bytes ParamsContent(ParamsForm form, time_t validFrom, time_t validUntil);

    const kribetesting::Env& env_;
    std::string domain_;
    mutable std::mutex mu_;
    DistrictSettings settings_;
    kribetesting::BfParams bf_;
    kribetesting::BbParams bb_;
    Bytes symmetricSecret_;
    PkeyPtr dsaParams_;
    KeyAndCert ca_, signer_;
    // Broken variants (made at start, not kept).
    KeyAndCert wrongSigner_, expiredSigner_, unknownCa_, unknownSigner_, notCa_, foreignCa_, foreignCaSigner_;
    std::unique_ptr<kribetesting::KeyExtractor> extractor_;
    std::unique_ptr<kribetesting::KeyExtractor> foreignExtractor_;  // made when first asked for
    std::map<std::pair<int, int>, std::string> textCache_;
};

}  // namespace krdistrict

#endif  // TESTING_DISTRICT_DISTRICT_H
