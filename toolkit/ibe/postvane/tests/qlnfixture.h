// What the page tests share: a world of three test districts that advertise QLN locations and
// versions (alpha and gamma at version 3, beta at version 2), whose policy carries the test wrapper
// template, brand and locale; a sender whose signing key and certificate are in the store; and
// drivers that write pages and read them back in pieces.
#ifndef IBE_POSTVANE_TESTS_QLNFIXTURE_H
#define IBE_POSTVANE_TESTS_QLNFIXTURE_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "safixture.h"
#include "tn/qln.h"

namespace qlntest {

using satest::B;
using satest::Bytes;
using satest::S;

inline constexpr char kAlphaLocation[] = "https://qln.alpha.test/read";
inline constexpr char kBetaLocation[] = "https://qln.beta.test/read";
inline constexpr char kGammaLocation[] = "https://qln.gamma.test/read";

// The settings of the world's districts; tests change them before the world is made.
struct Districts {
    krdistrict::DistrictSettings alpha, beta, gamma;
    Districts();
};

struct PageWorld {
    explicit PageWorld(const Districts& districts = Districts(), uint32_t fixedSeed = 0,
                       const std::vector<std::string>& paramsTexts = {}, const satest::Bytes* signerKey = nullptr,
                       const satest::Bytes* signerCert = nullptr);
    ~PageWorld();
    PageWorld(const PageWorld&) = delete;
    PageWorld& operator=(const PageWorld&) = delete;
    // Writers take this client-policy document in place of the world's ("" returns to it).
    void UsePolicy(const std::string& xml);
    // Writers take a reproducible random object made from the seed (0: the world's again).
    void FixRandom(uint32_t seed);
    // A person of any of the districts, with the private key in the store when withKey.
    TnIdentityObject* Person(const std::string& address, bool withKey = true);

    std::unique_ptr<satest::World> world;
    satest::Signer sender;
    TnPolicyCtx* policy = nullptr;     // the writers' policy in place of the world's, when set
    TnRandomObject* random = nullptr;  // the writers' random object in place of the world's, when set
};

struct Attachment {
    std::string name;
    std::string contentType;
    Bytes data;
};

struct PageMessage {
    Bytes body;
    std::string subject = "Quarterly figures";
    std::string contentType = "text/plain";
    std::vector<Attachment> attachments;
    std::vector<std::string> to, cc;
};

class Qln;
// Makes the page writer for the recipients and gives it the message up to the end of input (entry
// 3 selected), ready for its output. before(writer) as for WritePage.
int PrepareMessage(PageWorld& pw, TnIdentityList* recipients, const PageMessage& message, Qln& writer,
                   const std::function<void(TnQLNObject*)>& before = {});

// Writes a page for the recipients. piece 0: one write-final; otherwise write-update with buffers
// of `piece` bytes until the end, each call checked against the size announced before it.
// before(writer) runs after the parameters are set and before write-init.
Bytes WritePage(PageWorld& pw, TnIdentityList* recipients, const PageMessage& message, size_t piece, int* status,
                const std::function<void(TnQLNObject*)>& before = {});

struct PageRead {
    int status = -1;
    Bytes body;
    std::vector<Bytes> attachments;
    int chooseCount = 0;
};

// The slot of the list whose common name is `who`; UINT32_MAX when none is.
uint32_t IndexOf(TnIdentityList* list, const std::string& who);

// Reads a page: fed in pieces of feedPiece bytes (0: whole), the recipient `who` chosen when
// asked, body and attachments read in pieces of readPiece bytes. inspect(reader) runs at the end.
PageRead ReadPage(PageWorld& pw, const Bytes& page, size_t feedPiece, const std::string& who, size_t readPiece,
                  const std::function<void(TnQLNObject*)>& inspect = {});

// Owns a QLN object.
class Qln {
public:
    Qln() = default;
    ~Qln() { TnDestroyQLNObject(&object_); }
    Qln(const Qln&) = delete;
    Qln& operator=(const Qln&) = delete;
    TnQLNObject** out() { return &object_; }
    operator TnQLNObject*() const { return object_; }

private:
    TnQLNObject* object_ = nullptr;
};

// One world for a test program, made on first use: the three districts and five more (delta
// without a location, eps with the older location extension, zeta without a version, eta with a
// malformed version, theta at version 4), and people with keys in each.
struct Shared {
    Shared();
    PageWorld pw;
    TnIdentityObject *ann, *amy;  // alpha, version 3, the sender's district
    TnIdentityObject *bob, *bea;  // beta, version 2
    TnIdentityObject *cid, *cy;   // gamma, version 3
    TnIdentityObject* dan;        // delta: no location
    TnIdentityObject* eve;        // eps: location under the older extension
    TnIdentityObject* zed;        // zeta: no version
    TnIdentityObject* eta;        // eta: a version value that is no one-byte integer
    TnIdentityObject* tom;        // theta: version 4
    TnIdentityObject* ext;        // an address of another domain served by alpha: external
    TnIdentityObject* sam;        // the sender as a recipient
};
Shared& TheWorld();
inline constexpr char kEpsLocation[] = "https://qln.eps.test/older";
inline constexpr char kThetaLocation[] = "https://qln.theta.test/read";

// The alpha district's policy with the element's text replaced (an empty text: the element left out).
std::string PolicyWith(const std::string& element, const std::string& text);

// The Base64 text between the secure block's tags of a page, hidden-field markup removed.
std::string SecureText(const std::string& page);
// The secure archive that a page carries.
Bytes ArchiveOf(TnLibCtx* lib, const Bytes& page);

}  // namespace qlntest

#endif  // IBE_POSTVANE_TESTS_QLNFIXTURE_H
