// The version-2 and version-3 page writer: every byte of the message goes into a secure archive;
// the page is the policy's wrapper template with the archive's Base64 text in place of its
// message-data variable, written in stages into the caller's buffers. The version is the lowest
// that the recipients' districts advertise, and the page links to the QLN location that the
// districts and the policy choose.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/identity/idobj.h"
#include "ibe/postvane/common/pvobj.h"
#include "ibe/postvane/common/qln2common.h"
#include "ibe/postvane/common/qlnobj.h"
#include "ibe/postvane/common/sacommon.h"
#include "providers/der/source/derhelp.h"
#include "providers/policy/policyctx.h"
#include "providers/time/tntime.h"
#include "tn/crypto.h"
#include "tn/district.h"
#include "tn/identity.h"
#include "tn/idlist.h"
#include "tn/keyacq.h"
#include "tn/memory.h"
#include "tn/securearchive.h"
#include "tn/symmetric.h"

// Builds a mail page in two phases that share one WriteCtx, held in object->local. While input is
// open, SetParam and WriteUpdate feed a secure archive that writes to a temporary stream;
// selecting the end entry runs EndOfInput, which adds the closing attributes and seals the
// archive. Output then begins: RemainingSize prepares the wrapper on first use and bounds what is
// left, and WriteStages copies header, tags, Base64 text, fill and trailer, resuming from the
// saved stage. Callers run WriteInit first, then select an entry and pass its bytes, then select
// the end entry and fetch output with null input, or let WriteFinal do both.
static constexpr const char* kTarnModule = "ibe/postvane/write/qln2write";

#include "ibe/postvane/common/pvstatus.h"

namespace {

constexpr uint32_t kHighestVersion = 3;  // the newest layout any reader of ours opens
constexpr uint32_t kStepV2 = 4000;
constexpr uint32_t kStepMinimumV2 = 66;
constexpr uint32_t kFieldLength = 2048;
constexpr uint32_t kDefaultFill = 4096;
constexpr uint32_t kFillLine = 65;  // line end and 64 fill characters
constexpr char kLineEnd[] = "\n";
constexpr uint32_t kLineEndLength = 1;
// Opens a further hidden field of a version-3 page. The field number follows directly, so the
// second field is named QPTdata2. The three pieces hold 40, 9 and 3 characters, 52 in all without
// the number.
constexpr char kFieldPrefix[] = "      <input type=\"hidden\" name=\"QPTdata";
constexpr char kFieldValue[] = "\" value=\"";
constexpr char kFieldEnd[] = "\">\n";
constexpr uint32_t kXmlFlags = 0x3A10;

// The QLN extensions of a district's parameters (object identifier content bytes).
constexpr unsigned char kOidLocation[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x01, 0x03, 0x02, 0x08};
constexpr unsigned char kOidOldLocation[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x01, 0x03, 0x02, 0x03};
constexpr unsigned char kOidVersion[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xFD, 0x1E, 0x01, 0x03, 0x02, 0x0A};

// The state only moves forward, except that SetMessageFormat takes kFinished back to kOutput so
// that the same archive can be written out again.
enum : uint32_t { kCreated = 1, kInitialised = 2, kOutput = 3, kFinished = 4 };

// What DistrictInfoOf learned about one identity's district. It owns both strings: FreeDistricts
// releases the recipients' entries, ChooseLocation releases the sender's itself. A null location
// means that the district advertises none.
struct DistrictInfo {
    char* commonName;
    char* location;
    bool external;
};

// All state of one writer. It is allocated zeroed, so a null pointer means "not made or not set
// yet" and DestroyCtx can take down a context that was only partly built.
struct WriteCtx {
    TnSecureArchiveObject* archive;
    TnStreamObject* archiveStream;
    // Lowest layout version among the recipients, or 0 when no recipient's district advertises a
    // location. WriteInit refuses anything below 2.
    uint32_t version;
    // Cleared when the recipient list is set, so that the next QueryDistricts works out the
    // districts and the version afresh.
    bool queried;
    uint32_t current;
    uint32_t state;
    // 0 not prepared, 1 header, 2 begin tag, 3 Base64 text, 4 end tag, 5 fill, 6 trailer, 7 done.
    // Fill is entered only for version 2 with a nonzero fill size.
    uint32_t stage;
    uint32_t offset;  // within stages 1 and 6
    uint64_t total;   // bytes written from stage 2 on
    // Number of the version-3 field being written. Field 1 gets no opening markup from this code,
    // so numbers appear in the page from 2 on.
    uint32_t fields;
    uint32_t fillLinesLeft;
    // Set once fillLinesLeft is valid; until then RemainingSize has to estimate the fill.
    bool fillCounted;
    uint32_t format;
    uint32_t fillSize;
    unsigned char fillCharacter;
    TnDataNodeObject* insecure;
    char* brandName;  // null: from the policy; empty: none
    char* brandDistrict;
    char* locale;
    // Lives here rather than on the stack because GetParam hands out its address.
    TnQLNBrandInfo brandView;
    DistrictInfo* districts;
    uint32_t districtCount;
    TnQLNEmailRecipientList primary;
    TnQLNEmailRecipientList cc;
    TnStreamObject* header;
    TnStreamObject* trailer;
    uint32_t headerSize;
    uint32_t trailerSize;
    char* beginTag;
    char* endTag;
    char* messageId;
    char* location;
    bool locationChosen;
    // End of the last version-3 Base64 step, from its final line break on; it opens the next
    // field's value.
    TarnPVBuffer carried;
    // Holds raw archive bytes between the read and the encoder.
    TarnPVBuffer step;
    TnDataNodeObject* variables;
    TnAlgorithmObject* encoder;
    void* policy;
    void* storage;
    void* transport;
    TnRandomObject* random;
};

WriteCtx* Ctx(TnQLNObject* object)
{
    return static_cast<WriteCtx*>(object->local);
}

TnLibCtx* Lib(TnQLNObject* object)
{
    return object->header.libCtx;
}

// Records a status in the error log and returns it unchanged. Too small a buffer and the end of
// the stream are ordinary answers in the output protocol, so they add no log entry.
int Pass(TnQLNObject* object, int status)
{
    if (status != TN_SUCCESS && status != TN_ERROR_BUFFER_TOO_SMALL && status != TN_ERROR_END_OF_STREAM)
        TARN_LOG_APPEND(nullptr, object, status);
    return status;
}

// Frees the first count addresses and then the array, and leaves an empty list. CopyList depends
// on count covering just the addresses already copied.
void FreeList(TnLibCtx* lib, TnQLNEmailRecipientList* list)
{
    for (uint32_t i = 0; i < list->count && list->addresses; ++i) TnFree(lib, &list->addresses[i]);
    TnFree(lib, &list->addresses);
    *list = TnQLNEmailRecipientList{};
}

void FreeDistricts(TnLibCtx* lib, WriteCtx* ctx)
{
    for (uint32_t i = 0; i < ctx->districtCount; ++i) {
        TnFree(lib, &ctx->districts[i].commonName);
        TnFree(lib, &ctx->districts[i].location);
    }
    TnFree(lib, &ctx->districts);
    ctx->districtCount = 0;
}

// Runs for a finished writer as well as for one whose setup failed halfway. The archive was given
// archiveStream as its output, so it goes before the stream.
void DestroyCtx(TnQLNObject* object)
{
    WriteCtx* ctx = Ctx(object);
    if (!ctx) return;
    TnLibCtx* lib = Lib(object);
    TnDestroySecureArchiveObject(&ctx->archive);
    TarnSecureArchiveDestroyTempStream(&ctx->archiveStream);
    TnDestroyStreamObject(&ctx->header);
    TnDestroyStreamObject(&ctx->trailer);
    TnDestroyDataNodeObject(&ctx->insecure);
    TnDestroyDataNodeObject(&ctx->variables);
    TnDestroyAlgorithmObject(&ctx->encoder);
    for (char** text : {&ctx->brandName, &ctx->brandDistrict, &ctx->locale, &ctx->beginTag, &ctx->endTag,
                        &ctx->messageId, &ctx->location})
        TnFree(lib, text);
    FreeDistricts(lib, ctx);
    FreeList(lib, &ctx->primary);
    FreeList(lib, &ctx->cc);
    TarnPVBufferFree(lib, &ctx->carried);
    TarnPVBufferFree(lib, &ctx->step);
    // WriteInit stores a handle only after it has acquired a reference, so a non-null slot here
    // stands for exactly one reference to give back.
    for (void** held : {&ctx->policy, &ctx->storage, &ctx->transport, reinterpret_cast<void**>(&ctx->random)})
        if (*held) TnReleaseObjectReference(held);
    TnFree(lib, &ctx);
    object->local = nullptr;
}

// Stores a copy of the text and turns null into an empty string. For the brand and the locale that
// difference counts: null falls back to the policy, empty means none, so a caller who sets null
// switches the policy's value off.
int ReplaceText(TnLibCtx* lib, const char* text, char** slot)
{
    // Copying before freeing keeps the old value when memory runs out, and lets a caller pass back
    // the very pointer that GetParam returned for the brand or locale.
    char* copy = TarnDupText(lib, text ? text : "", __func__, __LINE__);
    if (!copy) return TN_ERROR_MEMORY;
    TnFree(lib, slot);
    *slot = copy;
    return TN_SUCCESS;
}

// Sets the text of a named child. The trees start without such children, so the 1 passed here has
// to make a missing one; setting a name again replaces its value.
int SetVariable(TnDataNodeObject* tree, const char* name, const char* value)
{
    TnDataNodeObject* node = nullptr;
    int status = TnDataNodeResolveChild(tree, name, 1, &node);
    if (status == TN_SUCCESS) status = TnDataNodeSetStringValue(node, value);
    return status;
}

int ArchiveAttribute(WriteCtx* ctx, const char* name, const char* value)
{
    TnSecureArchiveAttribute attribute{name, value};
    return TnSetSecureArchiveParam(ctx->archive, TnSecureArchiveParamArchiveAttribute, &attribute);
}

int PolicyText(void* policy, int id, void* argument, char** out, TnLibCtx* lib)
{
    return TarnQLN2PolicyText(lib, policy, id, argument, out);
}

// Compares with ASCII case folding only, so the result does not depend on the locale. The last
// line makes lengths count: "abc" against "abcd" leaves the loop with one text ended and yields
// false.
bool SameNoCase(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return *a == *b;
}

// ---- districts ----

// The QLN location and version that a district advertises (no location: null, version 1).
int LocationAndVersion(TnLibCtx* lib, TnDistrictObject* district, char** location, uint32_t* version)
{
    *location = nullptr;
    *version = 1;
    TnDistrictExtensionList* list = nullptr;
    int status = TnGetDistrictParam(district, TnDistrictParamExtensions, &list);
    // Having no extensions is a normal district, not an error: the defaults of null and version 1
    // stand.
    if (status == TN_ERROR_GET_INFO_UNAVAILABLE || (status == TN_SUCCESS && !list)) return TN_SUCCESS;
    if (status != TN_SUCCESS) return status;
    const unsigned char* value = nullptr;
    uint32_t valueLength = 0;
    bool current = false;
    for (uint32_t i = 0; i < list->count; ++i) {
        const TnDistrictExtension& e = list->entries[i];
        // The three identifiers are all 11 bytes long, so this one length check covers the
        // comparisons below.
        if (e.oidLength != sizeof kOidLocation) continue;
        // The current location identifier wins over the old one in either order: found second it
        // overwrites the value, found first it sets the flag that makes the old one be passed
        // over.
        if (std::memcmp(e.oid, kOidLocation, sizeof kOidLocation) == 0) {
            value = e.value;
            valueLength = e.valueLength;
            current = true;
        } else if (std::memcmp(e.oid, kOidOldLocation, sizeof kOidOldLocation) == 0 && !current) {
            value = e.value;
            valueLength = e.valueLength;
        } else if (std::memcmp(e.oid, kOidVersion, sizeof kOidVersion) == 0) {
            // The version must be a DER INTEGER with a single content byte, so 02 01 03 reads as
            // version 3. Any other form fails the whole query.
            if (e.valueLength != 3 || e.value[0] != 0x02 || e.value[1] != 0x01) return TN_ERROR_INVALID_QLN_VERSION;
            *version = e.value[2];
        }
    }
    if (!value) return TN_SUCCESS;
    uint32_t tag = 0, lengthField = 0, low = 0, high = 0;
    status = TarnDecodeTagAndLen(lib, value, valueLength, &tag, &lengthField, &low, &high, 4);
    if (status != TN_SUCCESS) return status;
    // The contents begin after one tag byte and the length field. The sum is done in 64 bits so
    // that a huge stated length cannot wrap past the check; passing it also means low is below
    // valueLength, so low + 1 cannot overflow.
    const uint64_t start = 1ull + lengthField;
    if (high || start + low > valueLength) return TN_ERROR_INVALID_ENCODING;
    auto* text = static_cast<char*>(TARN_ALLOC(lib, low + 1, 0));
    if (!text) return TN_ERROR_MEMORY;
    std::memcpy(text, value + start, low);
    text[low] = '\0';
    *location = text;
    return TN_SUCCESS;
}

// Encodes the identity (which settles its district and parameters), then reads what its district
// advertises; external when the district is not the address's own domain.
int DistrictInfoOf(TnQLNObject* object, TnIdentityObject* identity, DistrictInfo* info, uint32_t* version)
{
    // The caller owns whatever strings are in info, even after a failure, since the location is
    // read after commonName has been allocated.
    WriteCtx* ctx = Ctx(object);
    TnLibCtx* lib = Lib(object);
    *info = DistrictInfo{};
    *version = 1;
    uint32_t length = 0;
    // The call is made for its side effect, with no output buffer. Too small a buffer is therefore
    // the expected answer, and success, which would mean an encoding of zero bytes, is treated as
    // an error.
    int status = TnEncodeIdentity(identity, TN_IDENTITY_ENCODING_DEFAULT, static_cast<TnPolicyCtx*>(ctx->policy),
                                  static_cast<TnStorageCtx*>(ctx->storage),
                                  static_cast<TnTransportCtx*>(ctx->transport), nullptr, 0, &length);
    if (status == TN_SUCCESS) return TN_ERROR_GENERAL;
    if (status != TN_ERROR_BUFFER_TOO_SMALL) return status;
    TnIdentityCommonName* name = nullptr;
    TnDistrictObject* district = nullptr;
    const char* domain = nullptr;
    status = TnGetIdentityParam(identity, TnIdentityParamCommonName, &name);
    if (status == TN_SUCCESS) status = TnGetIdentityParam(identity, TnIdentityParamDistrict, &district);
    if (status == TN_SUCCESS)
        status =
            TnObtainIBEParams(district, static_cast<TnPolicyCtx*>(ctx->policy),
                              static_cast<TnStorageCtx*>(ctx->storage), static_cast<TnTransportCtx*>(ctx->transport));
    if (status == TN_SUCCESS) status = TnGetDistrictParam(district, TnDistrictParamDomainName, &domain);
    if (status != TN_SUCCESS) return status;
    const char *address = nullptr, *addressDomain = nullptr;
    uint32_t addressLength = 0, domainLength = 0;
    // External is the starting assumption. It is withdrawn only if the identity yields an e-mail
    // address whose domain has the district's length and matches it without regard to case, so an
    // identity that is no address counts as external.
    info->external = true;
    if (TarnGetEmailAddressParts(identity, &address, &addressLength, &addressDomain, &domainLength) == TN_SUCCESS &&
        addressDomain && std::strlen(domain) == domainLength) {
        std::string_view a(addressDomain, domainLength);
        char* copy = static_cast<char*>(TarnDupBytes(lib, a.data(), a.size() + 1, 0, __func__, __LINE__));
        if (!copy) return TN_ERROR_MEMORY;
        copy[domainLength] = '\0';
        info->external = !SameNoCase(copy, domain);
        TnFree(lib, &copy);
    }
    info->commonName = static_cast<char*>(TARN_ALLOC(lib, name->length + 1, 0));
    if (!info->commonName) return TN_ERROR_MEMORY;
    std::memcpy(info->commonName, name->name, name->length);
    info->commonName[name->length] = '\0';
    return LocationAndVersion(lib, district, &info->location, version);
}

// Fills ctx->districts with one entry for each recipient and settles ctx->version. WriteInit,
// GetParam and PrepareForOutput all call it; the queried flag makes repeated calls cheap until the
// recipient list changes.
int QueryDistricts(TnQLNObject* object)
{
    WriteCtx* ctx = Ctx(object);
    if (ctx->queried) return TN_SUCCESS;
    TnLibCtx* lib = Lib(object);
    TnIdentityList* recipients = nullptr;
    uint32_t active = 0, highest = 0;
    int status = TnGetSecureArchiveParam(ctx->archive, TnSecureArchiveParamRecipientList, &recipients);
    if (status == TN_SUCCESS) status = TnGetIdentityListCount(recipients, &active, &highest);
    if (status != TN_SUCCESS) return status;
    // A query that failed earlier, or one for a former recipient list, may have left entries
    // behind.
    FreeDistricts(lib, ctx);
    // List indices can have gaps, so highest + 1 entries is the most that can be needed.
    // Identities at indices 0 and 4 reserve five entries and fill the first two, with
    // districtCount ending at 2.
    ctx->districts = static_cast<DistrictInfo*>(TARN_ALLOC_ZERO(lib, (highest + 1) * sizeof(DistrictInfo), 0));
    if (!ctx->districts) return TN_ERROR_MEMORY;
    uint32_t lowest = 0;
    bool anyLocation = false;
    for (uint32_t i = 0; active && i <= highest; ++i) {
        TnIdentityObject* identity = nullptr;
        status = TnGetIdentityListIdentity(recipients, i, &identity);
        if (status == TN_ERROR_NO_ID_AT_INDEX) continue;
        uint32_t version = 1;
        DistrictInfo& info = ctx->districts[ctx->districtCount];
        if (status == TN_SUCCESS) status = DistrictInfoOf(object, identity, &info, &version);
        // Counted before the status is checked, so that FreeDistricts also reaches an entry that
        // DistrictInfoOf filled only in part.
        ++ctx->districtCount;
        if (status != TN_SUCCESS) return status;
        if (info.location && *info.location) anyLocation = true;
        // One older district pulls the page down for everybody: versions 3, 2 and 3 give 2. A
        // district without a version extension counts as 1, which WriteInit then refuses.
        if (lowest == 0 || version < lowest) lowest = version;
    }
    // A district that advertises a newer layout still gets the newest one we write.
    if (lowest > kHighestVersion) lowest = kHighestVersion;
    // With no location among the recipients there is nothing to link to, so the version becomes 0
    // whatever the districts advertise.
    ctx->version = anyLocation ? lowest : 0;
    ctx->queried = true;
    return TN_SUCCESS;
}

// The page's link target: the default district's when some recipient shares it, the one location
// every recipient shares, else the default, the most frequent other location, the sender's own.
int ChooseLocation(TnQLNObject* object)
{
    // Works through the recipients once, tallying locations, and stores a copy of the winner in
    // ctx->location. The locationChosen flag keeps the choice for later output passes over the
    // same archive.
    WriteCtx* ctx = Ctx(object);
    if (ctx->locationChosen) return TN_SUCCESS;
    TnLibCtx* lib = Lib(object);
    if (!ctx->policy) return TN_ERROR_INVALID_POLICY_CTX;
    char* defaultName = nullptr;
    char* defaultLocation = nullptr;
    DistrictInfo sender{};
    TnDistrictObject* district = nullptr;
    TnIdentityObject* senderId = nullptr;
    TnIdentityCommonName* senderName = nullptr;
    const char* chosen = nullptr;
    struct Tally {
        const char* location;
        uint32_t count;
    };
    Tally* tally = nullptr;
    uint32_t distinct = 0;
    int status = PolicyText(ctx->policy, TN_POLICY_INFO_QLR_LOCATION, nullptr, &defaultName, lib);
    if (status == TN_SUCCESS) status = TnGetSecureArchiveParam(ctx->archive, TnSecureArchiveParamSignerId, &senderId);
    if (status == TN_SUCCESS) status = TnGetIdentityParam(senderId, TnIdentityParamCommonName, &senderName);
    // A default district that the policy names has to resolve to a location. If it cannot be set
    // up or advertises none, the whole choice fails rather than going on without a default.
    if (status == TN_SUCCESS && defaultName && *defaultName) {
        int made = senderId->mpCtx ? TnCreateDistrictObject(lib, TnDistrictImplMpCtx, senderId->mpCtx, &district)
                                   : TnCreateDistrictObject(lib, TnDistrictImplBasic, nullptr, &district);
        uint32_t ignored = 0;
        if (made == TN_SUCCESS) made = TnSetDistrictParam(district, TnDistrictParamDomainName, defaultName);
        if (made == TN_SUCCESS)
            made = TnObtainIBEParams(district, static_cast<TnPolicyCtx*>(ctx->policy),
                                     static_cast<TnStorageCtx*>(ctx->storage),
                                     static_cast<TnTransportCtx*>(ctx->transport));
        if (made == TN_SUCCESS) made = LocationAndVersion(lib, district, &defaultLocation, &ignored);
        if (made != TN_SUCCESS || !defaultLocation || !*defaultLocation) status = TN_ERROR_INVALID_QLN_LOCATION;
    }
    uint32_t ignored = 0;
    // The sender's version is dropped; only the recipients decide the layout.
    if (status == TN_SUCCESS) status = DistrictInfoOf(object, senderId, &sender, &ignored);
    if (status == TN_SUCCESS && ctx->districtCount) {
        // There can be no more distinct locations than recipients. The tally borrows its texts
        // from ctx->districts, so it must not outlive them.
        tally = static_cast<Tally*>(TARN_ALLOC_ZERO(lib, ctx->districtCount * sizeof(Tally), 0));
        if (!tally) status = TN_ERROR_MEMORY;
    }
    const std::string_view senderText =
        status == TN_SUCCESS ? std::string_view(senderName->name, senderName->length) : std::string_view();
    const char* best = nullptr;
    uint32_t bestCount = 0;
    // Stops at the first recipient that shares the default location, since that settles the
    // choice.
    for (uint32_t i = 0; status == TN_SUCCESS && i < ctx->districtCount && !chosen; ++i) {
        const DistrictInfo& r = ctx->districts[i];
        if (!r.location || !*r.location) continue;
        // Recipients in the sender's own district are left out altogether, before the comparison
        // with the default. If all recipients are there, the tally stays empty and the default or
        // the sender's own location is used.
        if (r.commonName && senderText.size() == std::strlen(r.commonName)) {
            std::string own(senderText);
            if (SameNoCase(own.c_str(), r.commonName)) continue;
        }
        if (defaultLocation && SameNoCase(defaultLocation, r.location)) {
            chosen = defaultLocation;
            break;
        }
        uint32_t k = 0;
        while (k < distinct && !SameNoCase(tally[k].location, r.location)) ++k;
        if (k == distinct) tally[distinct++] = Tally{r.location, 0};
        ++tally[k].count;
        // The sender's location is still tallied, which matters for the "only one location" case,
        // but it may not become the most frequent other one.
        const bool other = !sender.location || !SameNoCase(sender.location, r.location);
        // The strict comparison lets the first location to reach a count keep its lead. With A, B,
        // B the best is B with 2; with A, B it stays A.
        if (other && tally[k].count > bestCount) {
            best = tally[k].location;
            bestCount = tally[k].count;
        }
    }
    if (status == TN_SUCCESS && !chosen) {
        // A single shared location beats even the policy's default. With several, the default wins
        // over the most frequent one, and the sender's own is the last resort before failing.
        if (distinct == 1)
            chosen = tally[0].location;
        else if (defaultLocation)
            chosen = defaultLocation;
        else if (best)
            chosen = best;
        else if (sender.location && *sender.location)
            chosen = sender.location;
        else
            status = TN_ERROR_NO_QLN_LOCATION;
    }
    // The choice may point into the tally's texts, defaultLocation or sender, and the latter two
    // are freed below, so the copy has to be made first.
    if (status == TN_SUCCESS) status = ReplaceText(lib, chosen, &ctx->location);
    if (status == TN_SUCCESS) ctx->locationChosen = true;
    TnFree(lib, &tally);
    TnFree(lib, &defaultName);
    TnFree(lib, &defaultLocation);
    TnFree(lib, &sender.commonName);
    TnFree(lib, &sender.location);
    TnDestroyDistrictObject(&district);
    return status;
}

// ---- attributes at the end of input ----

// One "Recipient" element with its address and flags below the "Recipients" element.
int AddRecipient(TnLibCtx* lib, TnDataNodeObject* recipients, const char* address, uint32_t flags)
{
    // An address with an empty line is refused before anything is added to the tree.
    if (TarnSecureArchiveHasEmptyLine(address)) return TN_ERROR_INVALID_END_OF_LINES;
    char digits[4];
    std::snprintf(digits, sizeof digits, "%u", flags);
    TnDataNodeObject* recipient = nullptr;
    int status = TnCreateDataNodeObject(lib, "Recipient", &recipient);
    if (status == TN_SUCCESS) {
        // Once inserted, the node belongs to the tree and must not be destroyed here; only a
        // failed insertion leaves it to this function.
        status = TnDataNodeInsertChild(recipients, recipient, -1);
        if (status != TN_SUCCESS) TnDestroyDataNodeObject(&recipient);
    }
    if (status == TN_SUCCESS) status = SetVariable(recipient, "Address", address);
    if (status == TN_SUCCESS) status = SetVariable(recipient, "Flags", digits);
    return status;
}

// Merges the two address lists into "Recipient" elements. The flags are 1 for primary, 2 for cc
// and 3 for both: primary {a, b} with cc {b, c} gives a=1, b=3, c=2. Addresses are matched
// exactly, including case, and a duplicate within one list yields two elements.
int UpdateRecipientAttributes(TnQLNObject* object)
{
    WriteCtx* ctx = Ctx(object);
    TnDataNodeObject* tree = nullptr;
    TnDataNodeObject* recipients = nullptr;
    int status = TnGetSecureArchiveParam(ctx->archive, TnSecureArchiveParamAttributesNode, &tree);
    if (status == TN_SUCCESS) status = TnDataNodeResolveChild(tree, "Recipients", 1, &recipients);
    auto in = [](const TnQLNEmailRecipientList& list, const char* address) {
        for (uint32_t i = 0; i < list.count; ++i)
            if (std::strcmp(list.addresses[i], address) == 0) return true;
        return false;
    };
    for (uint32_t i = 0; status == TN_SUCCESS && i < ctx->primary.count; ++i) {
        const char* address = ctx->primary.addresses[i];
        status = AddRecipient(Lib(object), recipients, address, in(ctx->cc, address) ? 3 : 1);
    }
    // Addresses that are also primary were already written above with flags 3.
    for (uint32_t i = 0; status == TN_SUCCESS && i < ctx->cc.count; ++i)
        if (!in(ctx->primary, ctx->cc.addresses[i]))
            status = AddRecipient(Lib(object), recipients, ctx->cc.addresses[i], 2);
    return status;
}

// Adds the attributes that are known only when input ends: sender, recipients, message identifier,
// time and version. It must run before WriteInsecureAttributes, which repeats the identifier made
// here.
int UpdateAttributes(TnQLNObject* object)
{
    WriteCtx* ctx = Ctx(object);
    TnLibCtx* lib = Lib(object);
    TnIdentityObject* signer = nullptr;
    int status = TN_SUCCESS;
    // The sender is optional at this point: without a signer identity the attribute is simply left
    // out.
    if (TnGetSecureArchiveParam(ctx->archive, TnSecureArchiveParamSignerId, &signer) == TN_SUCCESS && signer) {
        TnIdentityCommonName* name = nullptr;
        status = TnGetIdentityParam(signer, TnIdentityParamCommonName, &name);
        if (status == TN_SUCCESS) {
            // The common name comes with a length, so it is copied to gain the terminator that the
            // attribute call needs.
            std::string text(name->name, name->length);
            status = ArchiveAttribute(ctx, "Sender", text.c_str());
        }
    }
    if (status == TN_SUCCESS) status = UpdateRecipientAttributes(object);
    TnFree(lib, &ctx->messageId);
    if (status == TN_SUCCESS) status = TarnQLN2GenerateMessageID(lib, ctx->random, &ctx->messageId, nullptr);
    if (status == TN_SUCCESS) status = ArchiveAttribute(ctx, "MessageID", ctx->messageId);
    TnTime now{};
    char stamp[TARN_UTC_TIME_LENGTH + 1] = {};
    if (status == TN_SUCCESS) status = TnGetTime(lib, &now);
    if (status == TN_SUCCESS) {
        TarnTimeToUTCTimeString(&now, stamp);
        status = ArchiveAttribute(ctx, "Timestamp", stamp);
    }
    char version[12];
    std::snprintf(version, sizeof version, "%u", ctx->version);
    if (status == TN_SUCCESS) status = ArchiveAttribute(ctx, "Version", version);
    if (status == TN_SUCCESS) status = ArchiveAttribute(ctx, "CompatibleVersion", version);
    return status;
}

// One insecure attribute: the stored value, else (when none was set) the policy's, which is kept.
int InsecureValue(TnQLNObject* object, char** stored, int policyId, const char* name, bool* written)
{
    WriteCtx* ctx = Ctx(object);
    *written = false;
    // Only null asks the policy. The answer is stored in the context, so GetParam reports the
    // policy's brand or locale once input has ended.
    if (!*stored && ctx->policy) {
        int status = PolicyText(ctx->policy, policyId, nullptr, stored, Lib(object));
        if (status != TN_SUCCESS) return status;
    }
    if (!*stored || !**stored) return TN_SUCCESS;
    *written = true;
    return SetVariable(ctx->insecure, name, *stored);
}

// Turns the insecure tree into XML in a temporary stream and stores that text as an archive entry
// of its own.
int WriteInsecureAttributes(TnQLNObject* object)
{
    WriteCtx* ctx = Ctx(object);
    bool written = false, brand = false;
    int status = SetVariable(ctx->insecure, "MessageID", ctx->messageId);
    if (status == TN_SUCCESS)
        status = InsecureValue(object, &ctx->brandName, TN_POLICY_INFO_BRAND, "BrandName", &brand);
    // The brand's district has meaning only along with a brand name, so it is not even looked up
    // when no name was written.
    if (status == TN_SUCCESS && brand)
        status = InsecureValue(object, &ctx->brandDistrict, TN_POLICY_INFO_LOCAL_DOMAIN, "BrandDistrict", &written);
    if (status == TN_SUCCESS) status = InsecureValue(object, &ctx->locale, TN_POLICY_INFO_LOCALE, "Locale", &written);
    TnStreamObject* text = nullptr;
    if (status == TN_SUCCESS) status = TarnSecureArchiveCreateTempStream(Lib(object), nullptr, &text);
    if (status == TN_SUCCESS) status = TarnDataNodeWriteXMLPrivate(ctx->insecure, kXmlFlags, text);
    TnSecureArchiveEntry plain{TN_SA_ENTRY_PLAIN, 0, nullptr};
    // The entry has to be selected before its file name and its bytes are given, since both calls
    // act on the archive's current entry.
    if (status == TN_SUCCESS) status = TnSetSecureArchiveParam(ctx->archive, TnSecureArchiveParamCurrentEntry, &plain);
    if (status == TN_SUCCESS)
        status = TnSetSecureArchiveParam(ctx->archive, TnSecureArchiveParamFileName,
                                         const_cast<char*>("InsecureAttributes"));
    unsigned char* bytes = nullptr;
    TnStreamSize size = 0;
    if (status == TN_SUCCESS) status = TnStreamGetBuffer(text, &bytes, &size);
    uint32_t none = 0;
    if (status == TN_SUCCESS && size) status = TnSecureArchiveWriteUpdate(ctx->archive, bytes, size, nullptr, 0, &none);
    // The bytes written above belong to this stream, so it is released only after the write.
    TnDestroyStreamObject(&text);
    return status;
}

// Runs once, when the end entry is selected. The attributes come first, the template variables
// that depend on the version next, and the archive's end entry last, because nothing can be added
// after it.
int EndOfInput(TnQLNObject* object)
{
    WriteCtx* ctx = Ctx(object);
    TnLibCtx* lib = Lib(object);
    int status = UpdateAttributes(object);
    if (status == TN_SUCCESS) status = WriteInsecureAttributes(object);
    char version[12];
    std::snprintf(version, sizeof version, "%u", ctx->version);
    char* startTag = nullptr;
    char* endTag = nullptr;
    if (status == TN_SUCCESS) status = SetVariable(ctx->variables, "MessageType", "OrvantaQPTMsg");
    if (status == TN_SUCCESS) status = SetVariable(ctx->variables, "MessageVersion", version);
    if (status == TN_SUCCESS)
        status = TarnQLN2FormatMessageTag(lib, TARN_QLN2_MESSAGE_BEGIN_PREFIX, TARN_QLN2_TAG_SUFFIX, nullptr,
                                          ctx->version, 0, &startTag);
    if (status == TN_SUCCESS)
        status = TarnQLN2FormatMessageTag(lib, TARN_QLN2_MESSAGE_END_PREFIX, TARN_QLN2_TAG_SUFFIX, nullptr,
                                          ctx->version, 0, &endTag);
    if (status == TN_SUCCESS) status = SetVariable(ctx->variables, "MessageStartTag", startTag);
    if (status == TN_SUCCESS) status = SetVariable(ctx->variables, "MessageEndTag", endTag);
    TnFree(lib, &startTag);
    TnFree(lib, &endTag);
    if (status != TN_SUCCESS) return status;
    // From here on SelectEntry refuses further body or attachment entries, and WriteUpdate still
    // accepts calls.
    ctx->state = kOutput;
    TnSecureArchiveEntry end{TN_SA_ENTRY_END, 0, nullptr};
    return TnSetSecureArchiveParam(ctx->archive, TnSecureArchiveParamCurrentEntry, &end);
}

// Switches the archive entry that later input goes to. Body and attachments may be selected before
// WriteInit, but ending the input needs an initialised writer. Selecting the end a second time
// does nothing.
int SelectEntry(TnQLNObject* object, const TnQLNCurrentEntry* entry)
{
    WriteCtx* ctx = Ctx(object);
    int status = TN_SUCCESS;
    if (entry->entry == TN_QLN_ENTRY_END) {
        if (ctx->current == TN_QLN_ENTRY_END) return TN_SUCCESS;
        if (ctx->state != kInitialised) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
        status = EndOfInput(object);
    } else {
        if (ctx->state != kCreated && ctx->state != kInitialised) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
        TnSecureArchiveEntry select{entry->entry == TN_QLN_ENTRY_BODY ? TN_SA_ENTRY_MAIN : TN_SA_ENTRY_SECURE, 0,
                                    nullptr};
        status = TnSetSecureArchiveParam(ctx->archive, TnSecureArchiveParamCurrentEntry, &select);
    }
    if (status != TN_SUCCESS) return Pass(object, status);
    // Updated only after success, because SetParam, WriteUpdate and RemainingSize decide by this
    // field.
    ctx->current = entry->entry;
    return TN_SUCCESS;
}

// ---- parameters ----

int CopyList(TnLibCtx* lib, const TnQLNEmailRecipientList* source, TnQLNEmailRecipientList* target)
{
    // The copy is completed before the target is touched, so running out of memory leaves the
    // former list in place.
    TnQLNEmailRecipientList copy{};
    if (source->count) {
        copy.addresses = static_cast<char**>(TARN_ALLOC_ZERO(lib, source->count * sizeof(char*), 0));
        if (!copy.addresses) return TN_ERROR_MEMORY;
        // Uses copy.count as the loop counter, so at a failed copy it covers just the finished
        // addresses and FreeList frees exactly those.
        for (; copy.count < source->count; ++copy.count) {
            copy.addresses[copy.count] = TarnDupText(lib, source->addresses[copy.count], __func__, __LINE__);
            if (!copy.addresses[copy.count]) {
                FreeList(lib, &copy);
                return TN_ERROR_MEMORY;
            }
        }
    }
    FreeList(lib, target);
    *target = copy;
    return TN_SUCCESS;
}

// Chooses between page and raw index and rewinds all output progress. Stage 0 makes the next size
// request prepare again from the start of the archive, so a message can be fetched in one format
// and then in another without feeding the input again.
int SetMessageFormat(TnQLNObject* object, uint32_t format)
{
    WriteCtx* ctx = Ctx(object);
    uint32_t type = format == TN_QLN_FORMAT_RAW_INDEX ? TN_SA_OUTPUT_INDEX : TN_SA_OUTPUT_ARCHIVE;
    int status = TnSetSecureArchiveParam(ctx->archive, TnSecureArchiveParamOutputType, &type);
    if (status != TN_SUCCESS) return status;
    ctx->format = format;
    ctx->stage = 0;
    ctx->offset = 0;
    ctx->total = 0;
    ctx->fields = 0;
    ctx->fillCounted = false;
    ctx->carried.length = 0;
    // A partly used encoder may still hold pending input, so a new pass needs a new one.
    TnDestroyAlgorithmObject(&ctx->encoder);
    // WriteUpdate and WriteFinal refuse a finished writer; this makes them usable again.
    if (ctx->state == kFinished) ctx->state = kOutput;
    return TN_SUCCESS;
}

int SetParam(TnQLNObject* object, int id, void* info)
{
    WriteCtx* ctx = Ctx(object);
    TnLibCtx* lib = Lib(object);
    int status = TN_SUCCESS;
    switch (id) {
        case TARN_QLN_SUBJECT:
            status = ArchiveAttribute(ctx, "Subject", static_cast<const char*>(info));
            break;
        case TARN_QLN_SENDER_ID:
            status = TnSetSecureArchiveParam(ctx->archive, TnSecureArchiveParamSignerId, info);
            break;
        case TARN_QLN_RECIPIENT_LIST:
            status = TnSetSecureArchiveParam(ctx->archive, TnSecureArchiveParamRecipientList, info);
            if (status == TN_SUCCESS) ctx->queried = false;
            break;
        case TARN_QLN_AES128_CBC:
            status = TnSetSecureArchiveParam(ctx->archive, TnSecureArchiveParamAES128CBC, nullptr);
            break;
        case TARN_QLN_CONTENT_TYPE:
        case TARN_QLN_CHARACTER_SET:
        case TARN_QLN_ORIGINAL_CHARACTER_SET: {
            const char* name = id == TARN_QLN_CONTENT_TYPE    ? "ContentType"
                               : id == TARN_QLN_CHARACTER_SET ? "CharacterSet"
                                                              : "OriginalCharacterSet";
            TnSecureArchiveAttribute attribute{name, static_cast<const char*>(info)};
            // The same setting goes to the attachment while one is selected and to the message as
            // a whole otherwise, so the entry has to be selected before its content type or
            // character set.
            status =
                TnSetSecureArchiveParam(ctx->archive,
                                        ctx->current == TN_QLN_ENTRY_ATTACHMENT ? TnSecureArchiveParamEntryAttribute
                                                                                : TnSecureArchiveParamArchiveAttribute,
                                        &attribute);
            break;
        }
        case TARN_QLN_FILE_NAME:
            status = TnSetSecureArchiveParam(ctx->archive, TnSecureArchiveParamFileName, info);
            // Reported in the terms of this interface, whose callers know message entries rather
            // than archive entries.
            if (status == TN_ERROR_INVALID_SECURE_ARCHIVE_ENTRY) return Fail(object, TN_ERROR_INVALID_QLN_ENTRY);
            break;
        case TARN_QLN_PRIMARY_LIST:
        case TARN_QLN_CC_LIST:
            status = CopyList(lib, static_cast<TnQLNEmailRecipientList*>(info),
                              id == TARN_QLN_PRIMARY_LIST ? &ctx->primary : &ctx->cc);
            break;
        case TARN_QLN_CURRENT_ENTRY:
            return SelectEntry(object, static_cast<TnQLNCurrentEntry*>(info));
        case TARN_QLN_TEMPLATE_CHARSET:
            status = SetVariable(ctx->variables, "Charset", static_cast<const char*>(info));
            break;
        case TARN_QLN_MESSAGE_FORMAT:
            status = SetMessageFormat(object, *static_cast<uint32_t*>(info));
            break;
        case TARN_QLN_DATA_FILL: {
            auto* fill = static_cast<TnQLNDataFill*>(info);
            // A size of 0 turns the fill off, since stage 5 is then skipped.
            ctx->fillSize = fill->size;
            ctx->fillCharacter = fill->padCharacter;
            break;
        }
        case TARN_QLN_BRAND_INFO: {
            auto* brand = static_cast<TnQLNBrandInfo*>(info);
            status = ReplaceText(lib, brand->brandName, &ctx->brandName);
            if (status == TN_SUCCESS) status = ReplaceText(lib, brand->brandDistrict, &ctx->brandDistrict);
            break;
        }
        case TARN_QLN_LOCALE:
            status = ReplaceText(lib, static_cast<const char*>(info), &ctx->locale);
            break;
        default:
            return Fail(object, TN_ERROR_INVALID_SET);
    }
    return Pass(object, status);
}

int GetParam(TnQLNObject* object, int id, void* out)
{
    WriteCtx* ctx = Ctx(object);
    int status = TN_SUCCESS;
    switch (id) {
        case TARN_QLN_RECIPIENT_LIST:
            status = TnGetSecureArchiveParam(ctx->archive, TnSecureArchiveParamRecipientList, out);
            break;
        case TARN_QLN_SUPPORTED_VERSION:
            status = QueryDistricts(object);
            if (status == TN_SUCCESS) *static_cast<uint32_t*>(out) = ctx->version;
            break;
        case TARN_QLN_BODY_SIZE:
            status = TnGetSecureArchiveParam(ctx->archive, TnSecureArchiveParamIndexSize, out);
            break;
        case TARN_QLN_BRAND_INFO:
            // The returned view points at the context's own strings. It holds until the brand is
            // next set or the writer is destroyed, and shows null for values that were never set
            // or fetched.
            ctx->brandView = TnQLNBrandInfo{ctx->brandName, ctx->brandDistrict};
            *static_cast<TnQLNBrandInfo**>(out) = &ctx->brandView;
            break;
        case TARN_QLN_LOCALE:
            *static_cast<const char**>(out) = ctx->locale;
            break;
        default:
            return Fail(object, TN_ERROR_INVALID_GET);
    }
    return Pass(object, status);
}

// ---- writing ----

int WriteInit(TnQLNObject* object, void* policy, void* storage, void* transport, TnRandomObject* random)
{
    WriteCtx* ctx = Ctx(object);
    // Leaves the state at kCreated when anything fails, so the input and output calls stay closed
    // until initialisation has succeeded.
    if (ctx->state != kCreated) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    int status = TN_SUCCESS;
    void* given[] = {policy, storage, transport, random};
    void** slots[] = {&ctx->policy, &ctx->storage, &ctx->transport, reinterpret_cast<void**>(&ctx->random)};
    for (int i = 0; i < 4 && status == TN_SUCCESS; ++i) {
        // Missing contexts are allowed here and keep their null slot. A missing policy is reported
        // later, by ChooseLocation.
        if (!given[i]) continue;
        status = TnAcquireObjectReference(given[i]);
        if (status == TN_SUCCESS) *slots[i] = given[i];
    }
    // The archive needs its output stream before its own initialisation; the districts are asked
    // once that has succeeded.
    if (status == TN_SUCCESS) status = TarnSecureArchiveCreateTempStream(Lib(object), nullptr, &ctx->archiveStream);
    if (status == TN_SUCCESS)
        status = TnSetSecureArchiveParam(ctx->archive, TnSecureArchiveParamOutputStream, ctx->archiveStream);
    if (status == TN_SUCCESS) status = TnSecureArchiveWriteInit(ctx->archive, policy, storage, transport, random);
    if (status == TN_SUCCESS) status = QueryDistricts(object);
    // Catches version 1 districts as well as the 0 that stands for "no location anywhere".
    if (status == TN_SUCCESS && ctx->version < 2) status = TN_ERROR_INVALID_QLN_VERSION;
    if (status != TN_SUCCESS) return Pass(object, status);
    ctx->state = kInitialised;
    return TN_SUCCESS;
}

uint32_t Length(const char* text)
{
    return static_cast<uint32_t>(std::strlen(text));
}

// The most Base64 characters handled at a time. For version 3 it leaves room for the end tag, so
// that the last field's value stays within 2048: an end tag of 30 characters gives 2048 - 30 - 2 =
// 2016. It reads endTag, so PrepareForOutput must have made the tag first.
uint32_t StepSize(const WriteCtx* ctx)
{
    return ctx->version == 2 ? kStepV2 : kFieldLength - Length(ctx->endTag) - 2;
}

uint32_t FieldOverhead()
{
    return Length(kFieldPrefix) + Length(kFieldValue) + Length(kFieldEnd);
}

// Smallest buffer with which stage 3 is sure to advance. A version-3 field is written whole or not
// at all, so it takes 2048 + 16 + 52 = 2116 bytes, the 16 covering the digits of the field number.
uint32_t StepMinimum(const WriteCtx* ctx)
{
    return ctx->version == 2 ? kStepMinimumV2 : kFieldLength + 16 + FieldOverhead();
}

// The wrapper's header and trailer, the tags and the encoder, at the first output call.
int PrepareForOutput(TnQLNObject* object)
{
    WriteCtx* ctx = Ctx(object);
    TnLibCtx* lib = Lib(object);
    // Normally answered from WriteInit's query; it runs again if the recipient list was set since.
    int status = QueryDistricts(object);
    if (status == TN_SUCCESS) status = ChooseLocation(object);
    if (status != TN_SUCCESS) return status;
    if (!ctx->policy) return TN_ERROR_INVALID_POLICY_CTX;
    bool external = false;
    // One external recipient is enough to give the whole page the external header.
    for (uint32_t i = 0; i < ctx->districtCount; ++i) external = external || ctx->districts[i].external;
    char* headerText = nullptr;
    char* pageTemplate = nullptr;
    status = PolicyText(ctx->policy, external ? TN_POLICY_INFO_HEADER_EXTERNAL : TN_POLICY_INFO_HEADER_INTERNAL,
                        nullptr, &headerText, lib);
    if (status == TN_SUCCESS) status = SetVariable(ctx->variables, "Header", headerText ? headerText : "");
    TnDataNodeObject* designated = nullptr;
    // Only makes sure that the variable exists when the template is expanded; no value is given to
    // it.
    if (status == TN_SUCCESS) status = TnDataNodeResolveChild(ctx->variables, "DesignatedRecipient", 1, &designated);
    if (status == TN_SUCCESS) status = SetVariable(ctx->variables, "QLNLocation", ctx->location);
    if (status == TN_SUCCESS && ctx->format != TN_QLN_FORMAT_PAGE && ctx->format != TN_QLN_FORMAT_PAGE_DEFAULT)
        status = TN_ERROR_INVALID_MESSAGE_FORMAT;
    if (status == TN_SUCCESS)
        status = PolicyText(ctx->policy, TN_POLICY_INFO_QLN2_TEMPLATE, nullptr, &pageTemplate, lib);
    if (status == TN_SUCCESS && !pageTemplate) status = TN_ERROR_INVALID_QLN_TEMPLATE;
    const char *head = nullptr, *tail = nullptr;
    uint32_t headLength = 0, tailLength = 0;
    if (status == TN_SUCCESS)
        status = TarnQLN2FindMessageDataInTemplate(lib, pageTemplate, Length(pageTemplate), &head, &headLength, &tail,
                                                   &tailLength);
    // Also clears the wrapper of an earlier pass or of an attempt that failed.
    TnDestroyStreamObject(&ctx->header);
    TnDestroyStreamObject(&ctx->trailer);
    // All variables have to be set by now, because both halves are expanded here once and later
    // only copied. The template text is freed after this, since head and tail refer to parts of
    // it.
    if (status == TN_SUCCESS) status = TarnQLN2ExpandTemplate(lib, head, headLength, ctx->variables, &ctx->header);
    if (status == TN_SUCCESS) status = TarnQLN2ExpandTemplate(lib, tail, tailLength, ctx->variables, &ctx->trailer);
    TnFree(lib, &headerText);
    TnFree(lib, &pageTemplate);
    if (status == TN_SUCCESS) status = TnStreamGetSize(ctx->header, &ctx->headerSize);
    if (status == TN_SUCCESS) status = TnStreamGetSize(ctx->trailer, &ctx->trailerSize);
    if (status == TN_SUCCESS && !ctx->encoder) {
        TnBase64Info base64{64, TN_BASE64_LINE_END_LF, 1};
        status = TnCreateAlgorithmObject(lib, TnAlgorithmImplBase64, &base64, &ctx->encoder);
        if (status == TN_SUCCESS) status = TnEncodeInit(ctx->encoder);
    }
    if (status == TN_SUCCESS && !ctx->beginTag)
        status = TarnQLN2FormatMessageTag(lib, TARN_QLN2_SECURE_BEGIN_PREFIX, TARN_QLN2_TAG_SUFFIX, kLineEnd,
                                          ctx->version, 0, &ctx->beginTag);
    if (status == TN_SUCCESS && !ctx->endTag)
        status = TarnQLN2FormatMessageTag(lib, TARN_QLN2_SECURE_END_PREFIX, TARN_QLN2_TAG_SUFFIX, nullptr, ctx->version,
                                          0, &ctx->endTag);
    // The archive was written through this same stream, and an earlier pass may have read from it,
    // so reading has to start at the beginning.
    if (status == TN_SUCCESS) status = TnStreamSetPosition(ctx->archiveStream, 0, TN_STREAM_FROM_START);
    if (status == TN_SUCCESS) status = TarnPVBufferReserve(lib, &ctx->step, StepSize(ctx));
    if (status != TN_SUCCESS) return status;
    // Reached only when everything is ready. After a failure the stage stays 0 and the next call
    // repeats the preparation.
    ctx->stage = 1;
    ctx->offset = 0;
    ctx->total = 0;
    ctx->fields = 0;
    ctx->fillCounted = false;
    ctx->carried.length = 0;
    return TN_SUCCESS;
}

// Decimal digits of a number: 9 gives 1, 10 gives 2, and 0 gives 1.
uint32_t Digits(uint64_t value)
{
    uint32_t n = 1;
    while (value >= 10) {
        value /= 10;
        ++n;
    }
    return n;
}

// An upper bound of the page bytes still to come.
int RemainingSize(TnQLNObject* object, uint64_t* remaining)
{
    WriteCtx* ctx = Ctx(object);
    *remaining = 0;
    if (ctx->current != TN_QLN_ENTRY_END) return TN_ERROR_INVALID_CALL_ORDER;
    // A mere size request can thus trigger the preparation, with its policy and district lookups,
    // and can return their errors.
    int status = ctx->stage == 0 ? PrepareForOutput(object) : TN_SUCCESS;
    if (status != TN_SUCCESS) return status;
    const uint32_t stage = ctx->stage;
    uint64_t sum = 0;
    if (stage == 1) sum += ctx->headerSize - ctx->offset;
    if (stage <= 2) sum += kLineEndLength + Length(ctx->beginTag);
    TnStreamSize size = 0, position = 0;
    status = TnStreamGetSize(ctx->archiveStream, &size);
    if (status == TN_SUCCESS) status = TnStreamGetPosition(ctx->archiveStream, &position);
    if (status != TN_SUCCESS) return status;
    if (stage <= 3) {
        // Sizes only the part of the archive not yet read. The call is made without a buffer, so
        // "too small" is the good answer and success is turned into an error.
        TarnCoderSizes sizes{static_cast<uint64_t>(size - position), 0};
        status = TarnBase64GetEncodeDecodeSize(ctx->encoder, nullptr, 2, &sizes);
        if (status != TN_ERROR_BUFFER_TOO_SMALL) return status == TN_SUCCESS ? TN_ERROR_GENERAL : status;
        if (ctx->version == 2) {
            sum += sizes.output;
        } else {
            const uint64_t n = sizes.output + ctx->carried.length;
            // Counts on 30 whole lines of 65 characters in a field, 1950 in all, and charges 66
            // for each line. For 4000 characters that gives 3 fields with one-digit numbers: 3 *
            // (1982 + 52 + 1) + 400 = 6505 bytes.
            const uint64_t perField = (kFieldLength / 66 - 1) * 65;
            const uint64_t fields = n / perField + 1;
            const uint32_t d = Digits(ctx->fields + fields);
            sum += fields * ((kFieldLength / 66 - 1) * 66 + 2 + FieldOverhead() + d) + 400;
        }
    }
    if (stage <= 4) sum += Length(ctx->endTag);
    if (stage <= 5 && ctx->version == 2 && ctx->fillSize) {
        if (stage == 5 && ctx->fillCounted) {
            sum += static_cast<uint64_t>(ctx->fillLinesLeft) * kFillLine;
        } else {
            // The whole archive's Base64 text, 48 bytes to a line of 65.
            const uint64_t whole = uint64_t(size) / 48 * 65 + (size % 48 ? (size % 48 + 2) / 3 * 4 + 1 : 0);
            if (whole < ctx->fillSize) sum += ((ctx->fillSize - whole) / kFillLine + 1) * kFillLine;
        }
    }
    if (stage <= 6) sum += ctx->trailerSize - (stage == 6 ? ctx->offset : 0);
    // Adds a spare byte but keeps 0 as the sign that nothing is left.
    if (sum) ++sum;
    *remaining = sum;
    return TN_SUCCESS;
}

// Copies from a wrapper stream; true when it is exhausted.
int CopyWrapper(TnStreamObject* stream, uint32_t size, uint32_t* offset, unsigned char* out, uint32_t space,
                uint32_t* written, bool* done)
{
    // Takes whatever fits, so header and trailer can be spread over buffers of any size. An empty
    // stream is done at once without a read.
    const uint32_t n = std::min(space, size - *offset);
    TnStreamSize got = 0;
    int status = n ? TnStreamRead(stream, out, n, &got) : TN_SUCCESS;
    if (status == TN_ERROR_END_OF_STREAM) status = TN_SUCCESS;
    if (status != TN_SUCCESS) return status;
    // The size was measured when the wrapper was prepared, so a short read means that the stream
    // failed to deliver what it holds.
    if (got != n) return TN_ERROR_STREAM_READ;
    *offset += n;
    *written += n;
    *done = *offset == size;
    return TN_SUCCESS;
}

// Appends the text without its terminator and without a bounds check; each caller has made sure of
// the space beforehand.
void Put(unsigned char* out, uint32_t* written, const char* text)
{
    const uint32_t n = Length(text);
    std::memcpy(out + *written, text, n);
    *written += n;
}

// One step of Base64: reads archive bytes for `room` characters and encodes them to out.
int EncodeStep(TnQLNObject* object, uint32_t room, unsigned char* out, uint32_t* produced, bool* last)
{
    WriteCtx* ctx = Ctx(object);
    *produced = 0;
    *last = false;
    uint32_t n = 0;
    // Capping the room at StepSize keeps the input within ctx->step, which was reserved at that
    // size; Base64 makes four characters of three bytes, so the input is the shorter side.
    int status = TarnDetermineBase64InputSize(Lib(object), ctx->encoder, std::min(room, StepSize(ctx)), &n);
    if (status != TN_SUCCESS || n == 0) return status;
    TnStreamSize got = 0;
    status = TnStreamRead(ctx->archiveStream, ctx->step.data, n, &got);
    if (status == TN_ERROR_END_OF_STREAM) {
        status = TN_SUCCESS;
        *last = true;
    }
    if (status != TN_SUCCESS) return status;
    // A short read marks the end. If the archive ends exactly on a step, this step still counts as
    // an ordinary one, and the next read finds the end and lets TnEncodeFinal flush what the
    // encoder holds.
    if (got < n) *last = true;
    return (*last ? TnEncodeFinal : TnEncodeUpdate)(ctx->encoder, nullptr, ctx->step.data, got, out, room, produced);
}

// Writes the stages into the buffer as far as it allows, from where the last call stopped.
int WriteStages(TnQLNObject* object, unsigned char* out, uint32_t size, uint32_t* written)
{
    // A loop over the stages that returns success when the buffer can take no more. Stage, offset,
    // fields and carried text stay in the context, so the next call goes on at the same point with
    // a new buffer.
    WriteCtx* ctx = Ctx(object);
    TnLibCtx* lib = Lib(object);
    *written = 0;
    for (;;) {
        const uint32_t space = size - *written;
        unsigned char* at = out + *written;
        int status = TN_SUCCESS;
        bool done = false;
        switch (ctx->stage) {
            case 1:
                status = CopyWrapper(ctx->header, ctx->headerSize, &ctx->offset, at, space, written, &done);
                if (status != TN_SUCCESS) return status;
                if (!done) return TN_SUCCESS;
                ctx->stage = 2;
                // The trailer uses the same offset in stage 6, so it has to start from 0 again.
                ctx->offset = 0;
                break;
            case 2: {
                const uint32_t need = kLineEndLength + Length(ctx->beginTag);
                // Tags are not split between buffers: the line end and the tag go out together or
                // wait for the next call.
                if (space < need) return TN_SUCCESS;
                Put(out, written, kLineEnd);
                Put(out, written, ctx->beginTag);
                // The count for the fill starts here, so the header does not reduce the fill.
                ctx->total += need;
                ctx->stage = 3;
                break;
            }
            case 3: {
                uint32_t room = 0, before = *written;
                if (ctx->version == 2) {
                    // Version 2 is one run of text, so any space will do and the loop repeats
                    // until the buffer or the archive is used up.
                    room = std::min(kStepV2, space);
                } else {
                    if (space < StepMinimum(ctx)) return TN_SUCCESS;
                    ++ctx->fields;
                    if (ctx->fields == 1) {
                        // The first value already holds the line end and the begin tag, so its
                        // text is shorter by them. The markup that opens this field has to come
                        // from the template's head, just as the tail closes the last one.
                        room = StepSize(ctx) - 2 - Length(ctx->beginTag);
                    } else {
                        char number[12];
                        std::snprintf(number, sizeof number, "%u", ctx->fields);
                        Put(out, written, kFieldPrefix);
                        Put(out, written, number);
                        Put(out, written, kFieldValue);
                        std::memcpy(out + *written, ctx->carried.data, ctx->carried.length);
                        *written += ctx->carried.length;
                        // The carried text counts towards the field's length, which keeps carried
                        // and new characters together at StepSize.
                        room = StepSize(ctx) - ctx->carried.length;
                        ctx->carried.length = 0;
                    }
                }
                uint32_t produced = 0;
                bool last = false;
                status = EncodeStep(object, room, out + *written, &produced, &last);
                if (status != TN_SUCCESS) return status;
                // The space was too small to encode anything. The written count and the field
                // number go back to where they were, so the next call starts this step again.
                if (produced == 0 && !last) {
                    *written = before;
                    if (ctx->version == 3) --ctx->fields;
                    return TN_SUCCESS;
                }
                if (ctx->version == 3 && !last) {
                    // The field's value ends at its last line break; the break and what follows
                    // open the next field's value.
                    unsigned char* text = out + *written;
                    // Example: "AAAA\nBBBB\nCC" has its last break at index 9, so the value keeps
                    // the first 9 characters and "\nCC" is carried over. The second test takes a
                    // two-character line end along as one. Without any break the cut is 0 and all
                    // of the text is carried.
                    uint32_t cut = produced;
                    while (cut > 0 && text[cut - 1] != '\n' && text[cut - 1] != '\r') --cut;
                    if (cut > 0) --cut;
                    if (cut > 0 && (text[cut - 1] == '\n' || text[cut - 1] == '\r')) --cut;
                    status = TarnPVBufferAppend(lib, &ctx->carried, text + cut, produced - cut);
                    if (status != TN_SUCCESS) return status;
                    produced = cut;
                }
                *written += produced;
                ctx->total += *written - before;
                if (last) {
                    // The last field is left open here: the end tag still belongs to its value,
                    // and the trailer closes it.
                    ctx->stage = 4;
                } else if (ctx->version == 3) {
                    Put(out, written, kFieldEnd);
                }
                break;
            }
            case 4: {
                const uint32_t need = Length(ctx->endTag);
                if (space < need) return TN_SUCCESS;
                Put(out, written, ctx->endTag);
                ctx->total += need;
                ctx->stage = ctx->version == 2 && ctx->fillSize ? 5 : 6;
                break;
            }
            case 5:
                if (!ctx->fillCounted) {
                    // Fills to at least fillSize in whole lines. With 1000 bytes written and a
                    // size of 4096 it takes 3096 / 65 + 1 = 48 lines, 3120 bytes, which ends at
                    // 4120. The number is fixed once, and later calls only count it down.
                    ctx->fillLinesLeft = ctx->total < ctx->fillSize
                                             ? static_cast<uint32_t>((ctx->fillSize - ctx->total) / kFillLine + 1)
                                             : 0;
                    ctx->fillCounted = true;
                }
                while (ctx->fillLinesLeft && size - *written >= kFillLine) {
                    Put(out, written, kLineEnd);
                    std::memset(out + *written, ctx->fillCharacter, kFillLine - kLineEndLength);
                    *written += kFillLine - kLineEndLength;
                    ctx->total += kFillLine;
                    --ctx->fillLinesLeft;
                }
                // OutputUpdate asks for just one byte in this stage, so a buffer shorter than a
                // fill line gets this far. It counts as too small only if this call wrote nothing
                // at all.
                if (ctx->fillLinesLeft) return *written ? TN_SUCCESS : TN_ERROR_BUFFER_TOO_SMALL;
                ctx->stage = 6;
                break;
            case 6:
                status = CopyWrapper(ctx->trailer, ctx->trailerSize, &ctx->offset, at, space, written, &done);
                if (status != TN_SUCCESS) return status;
                if (!done) return TN_SUCCESS;
                ctx->stage = 7;
                break;
            default:
                return TN_SUCCESS;
        }
    }
}

// Hands out the next part of the output. The raw index comes straight from the archive and
// bypasses stages 1 to 6; pages go through RemainingSize and WriteStages.
int OutputUpdate(TnQLNObject* object, unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    WriteCtx* ctx = Ctx(object);
    if (ctx->format == TN_QLN_FORMAT_RAW_INDEX) {
        int status = TnSecureArchiveWriteUpdate(ctx->archive, nullptr, 0, output, outputSize, outputLength);
        if (status == TN_ERROR_END_OF_STREAM) ctx->stage = 7;
        return status;
    }
    if (ctx->stage == 7) return TN_ERROR_END_OF_STREAM;
    uint64_t remaining = 0;
    int status = RemainingSize(object, &remaining);
    if (status != TN_SUCCESS) return status;
    // The least that lets the current stage move on, or less when the rest of the page is shorter.
    const uint64_t need = std::min<uint64_t>(ctx->stage <= 3 ? StepMinimum(ctx) : 1, remaining);
    if (!output || outputSize < need) {
        // A null buffer asks for the bound of everything left, while a real but short buffer is
        // told only what one call needs. For version 3 early in the text, a 100-byte buffer is
        // answered with 2116.
        const uint64_t answer = output ? need : remaining;
        if (answer > 0xFFFFFFFFull) return TN_ERROR_MEMORY;
        *outputLength = static_cast<uint32_t>(answer);
        return TN_ERROR_BUFFER_TOO_SMALL;
    }
    status = WriteStages(object, output, outputSize, outputLength);
    // With an empty trailer the last call can finish without writing a byte; that is reported as
    // the end rather than as an empty success.
    if (status == TN_SUCCESS && *outputLength == 0 && ctx->stage == 7) return TN_ERROR_END_OF_STREAM;
    return status;
}

// Serves both phases. Before the end entry is selected it feeds input to the archive and produces
// no output; afterwards it takes no input and only hands out the result. The random object passed
// here goes unused, as the archive received its own in WriteInit.
int WriteUpdate(TnQLNObject* object, TnRandomObject*, const unsigned char* input, uint32_t inputLength,
                unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    WriteCtx* ctx = Ctx(object);
    if (ctx->state != kInitialised && ctx->state != kOutput) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    if (ctx->version < 2) return Fail(object, TN_ERROR_INVALID_QLN_VERSION);
    if (ctx->current != TN_QLN_ENTRY_END) {
        uint32_t none = 0;
        return Pass(object, TnSecureArchiveWriteUpdate(ctx->archive, input, inputLength, nullptr, 0, &none));
    }
    if (input) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    return Pass(object, OutputUpdate(object, output, outputSize, outputLength));
}

// Ends the input if the caller has not done so and then writes all that is left in a single call.
// Too small a buffer gets the needed size back and changes no output progress, so the call can be
// repeated with a larger one.
int WriteFinal(TnQLNObject* object, TnRandomObject* random, const unsigned char* input, uint32_t, unsigned char* output,
               uint32_t outputSize, uint32_t* outputLength)
{
    WriteCtx* ctx = Ctx(object);
    if (input) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    if (ctx->state != kInitialised && ctx->state != kOutput) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    if (ctx->current != TN_QLN_ENTRY_END) {
        TnQLNCurrentEntry end{TN_QLN_ENTRY_END, 0};
        int status = SelectEntry(object, &end);
        if (status != TN_SUCCESS) return status;
    }
    // The raw index has no final step: it is read with updates until they report the end of the
    // stream.
    if (ctx->format == TN_QLN_FORMAT_RAW_INDEX) return Fail(object, TN_ERROR_INVALID_MESSAGE_FORMAT);
    uint64_t remaining = 0;
    int status = RemainingSize(object, &remaining);
    if (status != TN_SUCCESS) return Pass(object, status);
    if (remaining > 0xFFFFFFFFull) return Fail(object, TN_ERROR_MEMORY);
    // Compared with the upper bound rather than the exact length, so the buffer may have to be
    // somewhat larger than the page turns out to be.
    if (outputSize < remaining) {
        *outputLength = static_cast<uint32_t>(remaining);
        return TN_ERROR_BUFFER_TOO_SMALL;
    }
    *outputLength = 0;
    // Earlier updates may already have fetched the whole page; then this call succeeds with zero
    // bytes.
    if (ctx->stage != 7) {
        status = WriteUpdate(object, random, nullptr, 0, output, outputSize, outputLength);
        if (status == TN_SUCCESS && ctx->stage != 7) status = TN_ERROR_GENERAL;  // the bound was short
        if (status != TN_SUCCESS) return Pass(object, status);
    }
    ctx->state = kFinished;
    return TN_SUCCESS;
}

}  // namespace

// Sets up a writer inside an existing object, with a text/plain message in utf-8, the default page
// format and a fill of spaces. SetParam can override these before output begins.
int TnQLN2ImplWrite(void* handleAddress, void* info, int code)
{
    int status = TN_SUCCESS;
    TnQLNObject* object = TarnQLNImplCheck(handleAddress, code, &status);
    if (!object) return status;
    if (info) return Fail(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    TnLibCtx* lib = Lib(object);
    auto* ctx = static_cast<WriteCtx*>(TARN_ALLOC_ZERO(lib, sizeof(WriteCtx), 0));
    if (!ctx) return Fail(object, TN_ERROR_MEMORY);
    // Attached before anything else is created, so that after a later failure the object's own
    // destruction frees the partly built context.
    object->local = ctx;
    object->destroyCtx = DestroyCtx;
    ctx->state = kCreated;
    ctx->format = TN_QLN_FORMAT_PAGE_DEFAULT;
    ctx->fillSize = kDefaultFill;
    ctx->fillCharacter = ' ';
    status = TnCreateSecureArchiveObject(lib, TnSecureArchiveImplWrite, nullptr, &ctx->archive);
    if (status == TN_SUCCESS) status = ArchiveAttribute(ctx, "CharacterSet", "utf-8");
    if (status == TN_SUCCESS) status = ArchiveAttribute(ctx, "OriginalCharacterSet", "utf-8");
    if (status == TN_SUCCESS) status = ArchiveAttribute(ctx, "ContentType", "text/plain");
    if (status == TN_SUCCESS) status = TnCreateDataNodeObject(lib, "", &ctx->variables);
    if (status == TN_SUCCESS) status = SetVariable(ctx->variables, "Charset", "utf-8");
    // The root name becomes the outer element of the XML that WriteInsecureAttributes stores.
    if (status == TN_SUCCESS) status = TnCreateDataNodeObject(lib, "QLNInsecureAttributes", &ctx->insecure);
    if (status != TN_SUCCESS) return Pass(object, status);
    // The methods are installed last, so an object whose setup failed never gets them or the
    // configured mark.
    object->setParam = SetParam;
    object->getParam = GetParam;
    object->writeInit = WriteInit;
    object->writeUpdate = WriteUpdate;
    object->writeFinal = WriteFinal;
    TarnSetConfigured(object);
    return TN_SUCCESS;
}
