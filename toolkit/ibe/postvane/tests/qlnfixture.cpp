/*
 * Builds the districts, people and signer that the QLN tests share, and drives the toolkit's
 * writer and reader for them. A PageWorld holds the library context, storage and signer, plus an
 * optional policy and random object that the next written page picks up. Writing goes from
 * PrepareMessage, which fills a writer up to its end entry, to WritePage, which draws the finished
 * page out of it; ReadPage feeds a page back and collects the body and attachments. Failures
 * travel as status codes, the first one being kept. The last functions edit a policy text or cut
 * the encoded block out of a page for closer checks.
 */
#include "qlnfixture.h"

#include <algorithm>

#include "kribetesting.h"
#include "protocol.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/identity.h"
#include "tn/idlist.h"
#include "tn/storage.h"
#include "tn/symmetric.h"

namespace qlntest {

// Alpha and gamma advertise version 3 and beta version 2, so the choice of recipients decides the
// version of a page. Only alpha, the sender's district, carries a wrapper template, headers and
// brand.
Districts::Districts()
{
    alpha.domain = "alpha.test";
    alpha.qlnLocation = kAlphaLocation;
    alpha.qlnVersion = 3;
    alpha.qlnPolicy.qln2Template = krdistrict::TestQln2Template();
    alpha.qlnPolicy.headerInternal = "Protected within Alpha.";
    alpha.qlnPolicy.headerExternal = "Protected by Alpha for outside readers.";
    alpha.qlnPolicy.brand = "Alpha Bank";
    alpha.qlnPolicy.locale = "en-GB";
    alpha.qlnPolicy.messageBodyTemplate = krdistrict::TestMessageBodyTemplate();
    beta.domain = "beta.test";
    beta.qlnLocation = kBetaLocation;
    beta.qlnVersion = 2;
    gamma.domain = "gamma.test";
    gamma.qlnLocation = kGammaLocation;
    gamma.qlnVersion = 3;
}

// Kept parameter texts are matched by position: alpha, beta, gamma. The signer is rebuilt only
// when both key and certificate are given; with either one missing a new signer is made.
PageWorld::PageWorld(const Districts& d, uint32_t fixedSeed, const std::vector<std::string>& paramsTexts,
                     const Bytes* signerKey, const Bytes* signerCert)
{
    // An index past the end gives an empty string, so callers without kept parameters can pass an
    // empty vector.
    auto text = [&](size_t i) { return i < paramsTexts.size() ? paramsTexts[i] : std::string(); };
    world = std::make_unique<satest::World>(fixedSeed, text(0), &d.alpha);
    world->AddDistrict(d.beta, text(1));
    world->AddDistrict(d.gamma, text(2));
    sender = signerKey && signerCert ? world->SignerFrom(*signerKey, *signerCert, "sam@alpha.test")
                                     : world->NewSigner("sam@alpha.test");
    // Key and certificate are stored under the sender's identity, the same one that PrepareMessage
    // sets as sender.
    EXPECT_EQ(TnStoreEntry(world->lib, TN_ENTRY_SIGNING_KEY, sender.identity, sender.key, world->storage), 0);
    EXPECT_EQ(TnStoreEntry(world->lib, TN_ENTRY_SIGNING_CERT, sender.identity, sender.cert, world->storage), 0);
}

// The world is a member and is released only after this body has run, so the policy and random
// object go while its library context still exists.
PageWorld::~PageWorld()
{
    TnDestroyPolicyCtx(&policy);
    TnDestroyRandomObject(&random);
}

// Calling this again with the same seed restarts the random stream, which is how the fixed pages
// are written identically each time. Seed 0 just drops the fixed object.
void PageWorld::FixRandom(uint32_t seed)
{
    TnDestroyRandomObject(&random);
    if (seed) random = kribetesting::MakeFixedRandom(world->lib, seed);
}

// An empty text removes the policy and sets no new one. The early return relies on the destroy
// call having cleared the pointer, as the destructor destroys it again.
void PageWorld::UsePolicy(const std::string& xml)
{
    TnDestroyPolicyCtx(&policy);
    if (xml.empty()) return;
    ASSERT_EQ(TnCreatePolicyCtx(world->lib, TnPolicyImplXmlBuffer, const_cast<char*>(xml.c_str()), &policy), 0);
}

// Recipients who are only written to need no private key; pass withKey as true for those who will
// read.
TnIdentityObject* PageWorld::Person(const std::string& address, bool withKey)
{
    TnIdentityObject* id = world->Person(address);
    if (withKey) world->GiveKey(id);
    return id;
}

// Adds the odd districts to the three usual ones: one without a location, one with the location in
// its old form, one with version 0, one whose version value is given as raw bytes, and one with
// version 4. The people cover each district, and ext belongs to a domain that is not set up here.
Shared::Shared() : pw()
{
    satest::World& w = *pw.world;
    auto add = [&](const char* domain, const char* location, uint32_t version, bool old = false) {
        krdistrict::DistrictSettings d;
        d.domain = domain;
        d.qlnLocation = location;
        d.qlnLocationOld = old;
        d.qlnVersion = version;
        return d;
    };
    w.AddDistrict(add("delta.test", "", 3));
    w.AddDistrict(add("eps.test", kEpsLocation, 3, true));
    w.AddDistrict(add("zeta.test", "https://qln.zeta.test/read", 0));
    krdistrict::DistrictSettings malformed = add("eta.test", "https://qln.eta.test/read", 0);
    malformed.qlnVersionValue = {0x02, 0x02, 0x00, 0x03};
    w.AddDistrict(malformed);
    w.AddDistrict(add("theta.test", kThetaLocation, 4));
    ann = pw.Person("ann@alpha.test");
    amy = pw.Person("amy@alpha.test");
    bob = pw.Person("bob@beta.test");
    bea = pw.Person("bea@beta.test");
    cid = pw.Person("cid@gamma.test");
    cy = pw.Person("cy@gamma.test");
    dan = pw.Person("dan@delta.test");
    eve = pw.Person("eve@eps.test");
    zed = pw.Person("zed@zeta.test");
    eta = pw.Person("eta@eta.test");
    tom = pw.Person("tom@theta.test");
    ext = pw.Person("ext@other.test");
    sam = pw.Person("sam@alpha.test");
}

// Built on the first call and kept until the program ends, so tests share its state: a policy or
// random object left set in it would also reach the tests that run later.
Shared& TheWorld()
{
    static Shared shared;
    return shared;
}

namespace {

// The pointers lead into the given strings, so these must outlive the result and stay unchanged
// meanwhile.
std::vector<char*> Pointers(const std::vector<std::string>& texts)
{
    std::vector<char*> out;
    for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
    return out;
}

// Splits the data in halves, the second taking the odd byte: 5 bytes go in as 2 and 3. Empty data
// still makes two calls of length zero.
int Put(TnQLNObject* writer, const Bytes& data)
{
    uint32_t none = 0;
    // Two calls, so that appending is exercised.
    size_t half = data.size() / 2;
    int status = TnQLNWriteUpdate(writer, nullptr, data.data(), uint32_t(half), nullptr, 0, &none);
    if (status == 0)
        status = TnQLNWriteUpdate(writer, nullptr, data.data() + half, uint32_t(data.size() - half), nullptr, 0, &none);
    return status;
}

}  // namespace

// Leaves the writer with all entries closed, ready for WritePage to draw the output. Returns the
// first error, or 0.
int PrepareMessage(PageWorld& pw, TnIdentityList* recipients, const PageMessage& m, Qln& writer,
                   const std::function<void(TnQLNObject*)>& before)
{
    int result = TnCreateQLNObject(pw.world->lib, TnQLN2ImplWrite, nullptr, writer.out());
    int* status = &result;
    // Keeps the first error only. The call given as its argument is still made after a failure,
    // since arguments are evaluated first; that is why the hook and Put are guarded by their own
    // checks.
    auto step = [&](int s) {
        if (*status == 0) *status = s;
    };
    std::vector<char*> to = Pointers(m.to), cc = Pointers(m.cc);
    // These lists point into the two vectors above, which therefore have to stay in scope while
    // the writer is being set up.
    TnQLNEmailRecipientList toList{uint32_t(to.size()), to.data()}, ccList{uint32_t(cc.size()), cc.data()};
    step(TnSetQLNParam(writer, TnQLNParamSenderId, pw.sender.identity));
    step(TnSetQLNParam(writer, TnQLNParamRecipientList, recipients));
    step(TnSetQLNParam(writer, TnQLNParamAES128CBC, nullptr));
    step(TnSetQLNParam(writer, TnQLNParamSubjectLine, const_cast<char*>(m.subject.c_str())));
    step(TnSetQLNParam(writer, TnQLNParamPrimaryEmailRecipientList, &toList));
    step(TnSetQLNParam(writer, TnQLNParamCCEmailRecipientList, &ccList));
    // Runs after the usual parameters and before init, so a test can replace any of them or add
    // others while the writer still takes them.
    if (*status == 0 && before) before(writer);
    step(TnQLNWriteInit(writer, pw.policy, nullptr, nullptr, pw.random));
    TnQLNCurrentEntry body{TN_QLN_ENTRY_BODY, 0};
    step(TnSetQLNParam(writer, TnQLNParamCurrentEntry, &body));
    step(TnSetQLNParam(writer, TnQLNParamContentType, const_cast<char*>(m.contentType.c_str())));
    if (*status == 0) step(Put(writer, m.body));
    for (const Attachment& a : m.attachments) {
        TnQLNCurrentEntry next{TN_QLN_ENTRY_ATTACHMENT, 0};
        step(TnSetQLNParam(writer, TnQLNParamCurrentEntry, &next));
        step(TnSetQLNParam(writer, TnQLNParamFileName, const_cast<char*>(a.name.c_str())));
        // An attachment with an empty content type leaves the parameter unset, which covers the
        // writer's behaviour without one.
        if (!a.contentType.empty())
            step(TnSetQLNParam(writer, TnQLNParamContentType, const_cast<char*>(a.contentType.c_str())));
        if (*status == 0) step(Put(writer, a.data));
    }
    // Closes the last entry. Without it the writer could not know that no further attachment
    // follows when the page is drawn in pieces.
    TnQLNCurrentEntry end{TN_QLN_ENTRY_END, 0};
    step(TnSetQLNParam(writer, TnQLNParamCurrentEntry, &end));
    return result;
}

// With piece 0 the page comes from one size query and one final call; otherwise it is drawn
// through update calls into a buffer of piece bytes. On failure the output may be empty or
// partial, so callers must look at the status.
Bytes WritePage(PageWorld& pw, TnIdentityList* recipients, const PageMessage& m, size_t piece, int* status,
                const std::function<void(TnQLNObject*)>& before)
{
    Qln writer;
    Bytes out;
    *status = PrepareMessage(pw, recipients, m, writer, before);
    if (*status) return out;
    auto step = [&](int s) {
        if (*status == 0) *status = s;
    };
    if (piece == 0) {
        uint32_t need = 0;
        // Any answer other than "buffer too small" is a failure here, even 0, which is reported as
        // -1.
        int s = TnQLNWriteFinal(writer, nullptr, nullptr, 0, nullptr, 0, &need);
        if (s != TN_ERROR_BUFFER_TOO_SMALL) {
            *status = s ? s : -1;
            return out;
        }
        out.resize(need);
        uint32_t got = 0;
        step(TnQLNWriteFinal(writer, nullptr, nullptr, 0, out.data(), need, &got));
        EXPECT_LE(got, need);
        out.resize(got);
        return out;
    }
    Bytes buffer(piece);
    // The bound stops a writer that never reports its end; running out of rounds gives -1.
    for (int guard = 0; guard < 10000000; ++guard) {
        uint32_t announced = 0, got = 0;
        // With neither input nor output this only asks how much is waiting. The end of the page
        // normally shows up here, before the drawing call.
        int s = TnQLNWriteUpdate(writer, nullptr, nullptr, 0, nullptr, 0, &announced);
        if (s == TN_ERROR_END_OF_STREAM) return out;
        if (s != TN_ERROR_BUFFER_TOO_SMALL) {
            *status = s ? s : -1;
            return out;
        }
        s = TnQLNWriteUpdate(writer, nullptr, nullptr, 0, buffer.data(), uint32_t(buffer.size()), &got);
        if (s == TN_ERROR_END_OF_STREAM) return out;
        if (s) {
            *status = s;
            return out;
        }
        // The size announced is never below what is then written.
        EXPECT_LE(got, announced);
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
    *status = -1;
    return out;
}

// Finds a recipient by common name and returns UINT32_MAX if there is none. Should a name occur
// twice, the last index wins, as the search does not stop at a match.
uint32_t IndexOf(TnIdentityList* list, const std::string& who)
{
    uint32_t active = 0, highest = 0, index = UINT32_MAX;
    if (TnGetIdentityListCount(list, &active, &highest) != 0) return index;
    // Runs up to and including the highest index, because a list can have gaps; indexes that give
    // no identity or no common name are passed over.
    for (uint32_t i = 0; i <= highest; ++i) {
        TnIdentityObject* id = nullptr;
        TnIdentityCommonName* name = nullptr;
        if (TnGetIdentityListIdentity(list, i, &id) || TnGetIdentityParam(id, TnIdentityParamCommonName, &name))
            continue;
        if (std::string(name->name, name->length) == who) index = i;
    }
    return index;
}

namespace {

// Reads the selected entry to its end; answers the recipient question once.
Bytes ReadEntry(PageWorld& pw, TnQLNObject* reader, const std::string& who, size_t piece, PageRead* r)
{
    // Piece 0 means a buffer of 64 KB.
    Bytes out, buffer(piece ? piece : 1 << 16);
    for (int guard = 0; guard < 100000000; ++guard) {
        uint32_t got = 0;
        int s = TnQLNReadUpdate(reader, nullptr, 0, nullptr, buffer.data(), uint32_t(buffer.size()), &got);
        // The count lives in the PageRead, which the body and all attachments share, so a page may
        // ask once in total. A second question falls through to the error branch below.
        if (s == TN_ERROR_CHOOSE_RECIPIENT && r->chooseCount == 0) {
            ++r->chooseCount;
            TnIdentityList* list = nullptr;
            s = TnGetQLNParam(reader, TnQLNParamRecipientList, &list);
            const uint32_t index = s == 0 ? IndexOf(list, who) : UINT32_MAX;
            // -2 tells a name missing from the list apart from the -1 used for other failures.
            if (s == 0 && index == UINT32_MAX) s = -2;
            // No transport is passed, unlike in the district test, so the reader's private key is
            // expected in the world's storage already.
            TnPkcs7RecipientIndex choice{index, pw.world->policy, pw.world->storage, nullptr};
            if (s == 0) s = TnSetQLNParam(reader, TnQLNParamRecipientIndex, &choice);
            if (s) {
                r->status = s;
                return out;
            }
            continue;
        }
        if (s == TN_ERROR_END_OF_STREAM) {
            r->status = 0;
            return out;
        }
        if (s) {
            r->status = s;
            return out;
        }
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
    r->status = -1;
    return out;
}

}  // namespace

// Feeds the whole page before any entry is selected, then reads the body, which settles the
// recipient, and the attachments after it. A failure while feeding or selecting the body returns
// early, without calling inspect.
PageRead ReadPage(PageWorld& pw, const Bytes& page, size_t feedPiece, const std::string& who, size_t readPiece,
                  const std::function<void(TnQLNObject*)>& inspect)
{
    PageRead r;
    Qln reader;
    TnPkcs7ReadInfo info = pw.world->ReadInfo();
    r.status = TnCreateQLNObject(pw.world->lib, TnQLN2ImplRead, &info, reader.out());
    if (r.status == 0) r.status = TnQLNReadInit(reader);
    // A feedPiece of 0 feeds the page in one call. With 1000, a page of 2500 bytes goes in as
    // 1000, 1000 and 500.
    size_t step = feedPiece ? feedPiece : std::max<size_t>(page.size(), 1);
    for (size_t pos = 0; r.status == 0 && pos < page.size(); pos += step) {
        uint32_t n = uint32_t(std::min(step, page.size() - pos)), consumed = 0;
        r.status = TnQLNReadUpdate(reader, page.data() + pos, n, &consumed, nullptr, 0, nullptr);
        // The reader has to take each piece whole; a partly consumed one counts as a failure,
        // since the rest would not be fed again.
        if (r.status == 0 && consumed != n) r.status = -1;
    }
    if (r.status) return r;
    TnQLNCurrentEntry body{TN_QLN_ENTRY_BODY, 0};
    r.status = TnSetQLNParam(reader, TnQLNParamCurrentEntry, &body);
    if (r.status == TN_ERROR_CHOOSE_RECIPIENT) r.status = 0;  // answered by the first read
    if (r.status) return r;
    r.body = ReadEntry(pw, reader, who, readPiece, &r);
    uint32_t count = 0;
    if (r.status == 0) r.status = TnGetQLNParam(reader, TnQLNParamAttachmentCount, &count);
    for (uint32_t i = 0; r.status == 0 && i < count; ++i) {
        TnQLNCurrentEntry next{TN_QLN_ENTRY_ATTACHMENT, i};
        r.status = TnSetQLNParam(reader, TnQLNParamCurrentEntry, &next);
        // A failed attachment is still added with the bytes read so far, and the loop then stops
        // on the status.
        if (r.status == 0) r.attachments.push_back(ReadEntry(pw, reader, who, readPiece, &r));
    }
    // Also called when reading an entry has failed, so the callback should not assume a fully read
    // page.
    if (inspect) inspect(reader);
    return r;
}

// Takes alpha's policy from the shared world and replaces one element, or removes it when the text
// is empty. The new text is escaped and placed at the end of the policy, whatever the old position
// was.
std::string PolicyWith(const std::string& element, const std::string& text)
{
    std::string xml = TheWorld().pw.world->Authority("alpha.test").PolicyXml();
    const std::string open = "<" + element + ">", close = "</" + element + ">";
    // Matches only an opening tag without attributes, and erases from there through the closing
    // tag.
    if (size_t at = xml.find(open); at != std::string::npos) xml.erase(at, xml.find(close, at) + close.size() - at);
    if (!text.empty()) xml.insert(xml.find("</clientPolicy>"), open + krdistrict::XmlEscape(text) + close + "\n");
    return xml;
}

std::string SecureText(const std::string& page)
{
    size_t begin = page.find("-----BEGIN ORVANTA SECURE BLOCK V");
    if (begin == std::string::npos) return "";
    // Skips to the end of the opening marker: 30 characters on is past the leading dashes, so the
    // search finds the closing ones. For V2 these start at offset 34, and the text begins at 39.
    begin = page.find("-----", begin + 30) + 5;
    size_t end = page.find("-----END ORVANTA SECURE BLOCK V", begin);
    std::string text, inner = page.substr(begin, end - begin);
    // Hidden fields: a value's text ends at its double quote and goes on after the next value=".
    for (size_t pos = 0; pos < inner.size();) {
        // With abc" name="b" value="def the result is abcdef. A version-2 block has no quotes, so
        // its text is taken in one go.
        size_t quote = inner.find('"', pos);
        text += inner.substr(pos, quote == std::string::npos ? std::string::npos : quote - pos);
        if (quote == std::string::npos) break;
        size_t value = inner.find("value=\"", quote);
        if (value == std::string::npos) break;
        // 7 is the length of the searched text, so reading goes on with the first character of the
        // value.
        pos = value + 7;
    }
    return text;
}

// Decodes the page's Base64 text into the archive bytes. A page without a block gives an empty
// text to decode.
Bytes ArchiveOf(TnLibCtx* lib, const Bytes& page)
{
    const std::string text = SecureText(S(page));
    TnBase64Info info{64, TN_BASE64_LINE_END_LF, 1};
    TnAlgorithmObject* coder = nullptr;
    EXPECT_EQ(TnCreateAlgorithmObject(lib, TnAlgorithmImplBase64, &info, &coder), 0);
    EXPECT_EQ(TnDecodeInit(coder), 0);
    // Base64 turns four characters into at most three bytes, so the length of the text is always
    // room enough; the result is cut to size afterwards.
    Bytes out(text.size());
    uint32_t got = 0;
    EXPECT_EQ(TnDecodeFinal(coder, nullptr, reinterpret_cast<const unsigned char*>(text.data()), uint32_t(text.size()),
                            out.data(), uint32_t(out.size()), &got),
              0);
    TnDestroyAlgorithmObject(&coder);
    out.resize(got);
    return out;
}

}  // namespace qlntest
