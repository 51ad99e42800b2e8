// The version-2 and version-3 page reader: as the page is fed, the Base64 text between the secure
// block's tags is found (also when it is spread over hidden form fields) and decoded into a
// secure-archive reader, which then gives out the body, the attachments and the attributes. Only a
// window of the page is held, never the page itself: the archive (whose directory is at its end)
// is the one copy of the content.
#include <algorithm>
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/identity/idobj.h"
#include "ibe/postvane/common/pvobj.h"
#include "ibe/postvane/common/qln2common.h"
#include "ibe/postvane/common/qlnobj.h"
#include "ibe/postvane/common/sacommon.h"
#include "tn/crypto.h"
#include "tn/identity.h"
#include "tn/idlist.h"
#include "tn/memory.h"
#include "tn/securearchive.h"
#include "tn/symmetric.h"

// Unwraps a secure archive from a page in two phases, told apart by ctx->current. While it is
// zero, ReadUpdate passes page bytes to FeedPage, which fills a fixed window that UnwrapWindow
// walks and Decode turns into archive bytes. The first entry selection or attribute request calls
// InitSecureArchive, which walks the last window and loads the insecure attributes, so the whole
// page must have been fed by then. After an entry is selected, ReadUpdate takes no input and gives
// out that entry's content. Errors in the page are kept in feedStatus and surface at that switch.
static constexpr const char* kTarnModule = "ibe/postvane/read/qln2read";

#include "ibe/postvane/common/pvstatus.h"

namespace {

// Both the capacity reserved for the window and the fill level at which it is walked. It has to
// stay well above the few bytes carried over from one window to the next.
constexpr uint32_t kWindow = 4096;
constexpr uint32_t kValueLength = 7;  // value= and a double quote
constexpr uint32_t kInsecurePiece = 1000;
// Key-request attributes taken from the page's unauthenticated part stay short, printable text.
constexpr uint32_t kLongestRequestAttribute = 256;

// Allocated zeroed, so the flags start false, current starts at 0 and the decoder is absent until
// the first piece is decoded.
struct ReadCtx {
    TnSecureArchiveObject* archive;
    uint32_t format;
    // Zero until SelectEntry stores an entry; ReadUpdate takes zero to mean that the page is still
    // being fed.
    uint32_t current;
    // Starts as an empty tree and is replaced once the page's InsecureAttributes entry has been
    // parsed. Strings given out for brand and locale are borrowed from it.
    TnDataNodeObject* insecure;
    // The page's unwrapping as it is fed: the unread part of the window, where the secure block
    // stands, and the first failure, answered when the archive is first asked for.
    TarnPVBuffer window;
    // True from ReadInit until UnwrapMessage takes over; page input is accepted only in between.
    bool feeding;
    bool begun;
    // Whether the walk is inside Base64 text. If so, the text not yet decoded begins at runStart.
    bool inRun;
    bool blockEnded;
    // An offset into the window, so it has to be set again whenever the window's bytes are moved.
    uint32_t runStart;
    int feedStatus;
    bool initDone;
    // Kept apart from ready: when the page was unwrapped but its attributes could not be read, a
    // later call tries only the attributes again.
    bool unwrapped;
    bool ready;
    bool listsBuilt;
    // The two address arrays belong to this context, but the strings in them are borrowed from the
    // archive's attribute tree and are not freed with the arrays.
    TnQLNEmailRecipientList primary;
    TnQLNEmailRecipientList cc;
    // GetParam gives out a pointer to this member, so a later brand request writes over what an
    // earlier caller was given.
    TnQLNBrandInfo brand;
    TnAlgorithmObject* decoder;
    // Scratch space written from its start for each piece; nothing in it has to outlast one Decode
    // call.
    TarnPVBuffer decoded;
};

ReadCtx* Ctx(TnQLNObject* object)
{
    return static_cast<ReadCtx*>(object->local);
}

TnLibCtx* Lib(TnQLNObject* object)
{
    return object->header.libCtx;
}

// Statuses that answer the caller rather than report a failure.
int Pass(TnQLNObject* object, int status)
{
    if (status != TN_SUCCESS && status != TN_ERROR_END_OF_STREAM && status != TN_ERROR_CHOOSE_RECIPIENT &&
        status != TN_ERROR_BUFFER_TOO_SMALL && status != TN_ERROR_ATTRIBUTE_NOT_SET)
        TARN_LOG_APPEND(nullptr, object, status);
    return status;
}

void DestroyCtx(TnQLNObject* object)
{
    // Also runs for an object whose set-up failed part way, because the context is attached before
    // its parts are made. Clearing local at the end makes a second call return at once.
    ReadCtx* ctx = Ctx(object);
    if (!ctx) return;
    TnLibCtx* lib = Lib(object);
    TnDestroySecureArchiveObject(&ctx->archive);
    TnDestroyDataNodeObject(&ctx->insecure);
    TarnPVBufferFree(lib, &ctx->window);
    TnDestroyAlgorithmObject(&ctx->decoder);
    TnFree(lib, &ctx->primary.addresses);
    TnFree(lib, &ctx->cc.addresses);
    TarnPVBufferFree(lib, &ctx->decoded);
    TnFree(lib, &ctx);
    object->local = nullptr;
}

// ---- unwrapping ----

bool IsValueOpening(const unsigned char* p)
{
    // The caller must have seven readable bytes at p. Capital letters are folded by adding 32, so
    // 'V' (0x56) becomes 'v' (0x76) and VALUE=" matches as well.
    static const char kValue[] = "value=\"";
    for (uint32_t i = 0; i < kValueLength; ++i) {
        unsigned char c = p[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
        if (c != static_cast<unsigned char>(kValue[i])) return false;
    }
    return true;
}

// Decodes a piece of Base64 text (the last one with the decoder's final) into the archive reader.
int Decode(TnQLNObject* object, const unsigned char* text, uint32_t length, bool final)
{
    ReadCtx* ctx = Ctx(object);
    TnLibCtx* lib = Lib(object);
    int status = TN_SUCCESS;
    // One decoder serves the whole block: a group of four characters may be split between form
    // fields or windows, so its state has to carry over from piece to piece.
    if (!ctx->decoder) {
        TnBase64Info base64{64, TN_BASE64_LINE_END_LF, 1};
        status = TnCreateAlgorithmObject(lib, TnAlgorithmImplBase64, &base64, &ctx->decoder);
        if (status == TN_SUCCESS) status = TnDecodeInit(ctx->decoder);
        if (status != TN_SUCCESS) return status;
    }
    // An empty piece is normal, for instance when a quote stands directly at the start of a run. A
    // final call goes on even without text, as the decoder still has to be closed.
    if (!length && !final) return TN_SUCCESS;
    TarnCoderSizes sizes{length, 0};
    status = TarnBase64GetEncodeDecodeSize(ctx->decoder, nullptr, final ? 4 : 3, &sizes);
    // The size query has no output buffer, so the expected answer is TN_ERROR_BUFFER_TOO_SMALL
    // with the size filled in; plain success is treated as an error.
    if (status != TN_ERROR_BUFFER_TOO_SMALL) return status == TN_SUCCESS ? TN_ERROR_GENERAL : status;
    // At least one byte is reserved, so the decode call has a buffer even when the size comes out
    // as zero.
    status = TarnPVBufferReserve(lib, &ctx->decoded, sizes.output ? sizes.output : 1);
    if (status != TN_SUCCESS) return status;
    uint32_t produced = 0;
    status = (final ? TnDecodeFinal : TnDecodeUpdate)(ctx->decoder, nullptr, text, length, ctx->decoded.data,
                                                      ctx->decoded.capacity, &produced);
    // Too few characters for a whole group may give no bytes yet; then there is nothing to pass on
    // to the archive.
    if (status != TN_SUCCESS || produced == 0) return status;
    uint32_t consumed = 0, none = 0;
    status = TnSecureArchiveReadUpdate(ctx->archive, ctx->decoded.data, produced, &consumed, nullptr, 0, &none);
    // The buffer is overwritten by the next piece, so bytes the archive did not take would be
    // lost. A partial take is therefore an error.
    if (status == TN_SUCCESS && consumed != produced) status = TN_ERROR_INVALID_INPUT_LENGTH;
    return status;
}

// Walks the window (ctx->window.length bytes of the page; ended when the page stops there), finds
// the secure block and feeds its decoded archive to the archive reader. A run of Base64 text ends
// at a double quote (the end of a hidden field's value) and goes on after the next value=", so
// both page layouts read alike. What the next window must see again stays at the window's start.
int UnwrapWindow(TnQLNObject* object, bool ended)
{
    ReadCtx* ctx = Ctx(object);
    TnLibCtx* lib = Lib(object);
    // The tag's length less one: a tag that straddles two windows is found in the second.
    const uint32_t tagKeep =
        static_cast<uint32_t>(std::strlen(TARN_QLN2_SECURE_BEGIN_PREFIX) + 1 + std::strlen(TARN_QLN2_TAG_SUFFIX) - 1);
    unsigned char* w = ctx->window.data;
    // Windows that are not the last come here only when full, with kWindow bytes, so taking
    // kValueLength from the length below cannot wrap.
    const uint32_t length = ctx->window.length;
    uint32_t pos = 0;
    if (!ctx->begun) {
        uint32_t version = 0, start = 0, end = 0;
        // Until the begin tag has been found, everything in front of it is passed over.
        if (!TarnQLN2FindVersionedTag(lib, TARN_QLN2_SECURE_BEGIN_PREFIX, TARN_QLN2_TAG_SUFFIX, w, length, 2, 3,
                                      &version, &start, &end)) {
            // The page ended without a secure block.
            if (ended) return TN_ERROR_INVALID_QLN_MSG;
            const uint32_t kept = std::min(tagKeep, length);
            std::memmove(w, w + length - kept, kept);
            // The kept tail moves to the front and new page bytes are added behind it, so a tag
            // cut by the window's edge is whole at the next search.
            ctx->window.length = kept;
            return TN_SUCCESS;
        }
        ctx->begun = true;
        pos = end;
        // ReadInit has already set inRun, so the text directly behind the tag counts as Base64.
        // That covers the layout without form fields.
        ctx->runStart = end;
    }
    // The last characters are walked again with the next window, where the seven that a value="
    // needs are there to compare.
    const uint32_t limit = ended ? length : length - kValueLength;
    // May already lie past limit when the tag ends in the window's last seven bytes. The loop is
    // then skipped, and the bytes behind the tag are kept for the next window.
    uint32_t i = pos;
    int status = TN_SUCCESS;
    while (status == TN_SUCCESS && !ctx->blockEnded && i < limit) {
        const unsigned char c = w[i];
        if (ctx->inRun) {
            // The quote closes a field's value but not the block, so the decoder stays open and
            // the markup up to the next value is skipped.
            if (c == '"') {
                status = Decode(object, w + ctx->runStart, i - ctx->runStart, false);
                ctx->inRun = false;
            } else if (c == '-') {
                // '-' is not in the standard Base64 alphabet, so inside a run it marks the start
                // of the closing tag. The text before it is the last, and the decoder is finished
                // with it.
                status = Decode(object, w + ctx->runStart, i - ctx->runStart, true);
                ctx->blockEnded = true;
            }
            ++i;
        } else if (length - i > kValueLength && IsValueOpening(w + i)) {
            ctx->inRun = true;
            i += kValueLength;
            // The run starts behind the quote just matched; otherwise that same quote would be
            // seen as the end of the value.
            ctx->runStart = i;
        } else {
            ++i;
        }
    }
    // In both cases FeedPage will not walk the window again, so its bytes need not be moved.
    if (status != TN_SUCCESS || ctx->blockEnded) return status;
    // The page stopped before a '-' closed the block, so the archive is cut short.
    if (ended) return TN_ERROR_INVALID_QLN_MSG;
    // Everything before this offset has been walked. If an opening value=" was matched at 4088 in
    // a full window, i is 4095 and a single byte is kept.
    uint32_t keepFrom = i;
    if (ctx->inRun && ctx->runStart > keepFrom) keepFrom = ctx->runStart;
    // The part of an open run already walked is decoded now, because the move below overwrites it.
    // With a run from 0 in a full window, bytes 0 to 4088 are decoded and the last 7 are kept.
    if (ctx->inRun && ctx->runStart < keepFrom)
        status = Decode(object, w + ctx->runStart, keepFrom - ctx->runStart, false);
    std::memmove(w, w + keepFrom, length - keepFrom);
    ctx->window.length = length - keepFrom;
    // An open run continues with the first kept byte, which now stands at offset 0.
    ctx->runStart = 0;
    return status;
}

// Takes fed page bytes into the window, unwrapping each full window. After the secure block's end
// the rest of the page is passed over; after a failure nothing more is looked at.
void FeedPage(TnQLNObject* object, const unsigned char* input, uint32_t inputLength)
{
    ReadCtx* ctx = Ctx(object);
    // No status is returned; a failure stays in feedStatus and ends this loop for later calls too.
    // For a 10000-byte page that is inside a run at each window's edge, the first fill takes 4096
    // bytes and the second 4089, and 1815 wait behind the 7 kept.
    while (inputLength && ctx->feedStatus == TN_SUCCESS && !ctx->blockEnded) {
        const uint32_t take = std::min(inputLength, kWindow - ctx->window.length);
        std::memcpy(ctx->window.data + ctx->window.length, input, take);
        ctx->window.length += take;
        input += take;
        inputLength -= take;
        // A window that is only partly filled waits for the next call, or for UnwrapMessage at the
        // end of the page.
        if (ctx->window.length == kWindow) ctx->feedStatus = UnwrapWindow(object, false);
    }
}

// The page has all come: the last window is walked to the block's end.
int UnwrapMessage(TnQLNObject* object)
{
    ReadCtx* ctx = Ctx(object);
    // Cleared before the work starts, so after a failure another InitSecureArchive call is turned
    // away instead of walking a window that has been freed.
    ctx->feeding = false;
    int status = ctx->feedStatus;
    // Skipped when the closing '-' was already seen during feeding, since the decoder has been
    // finished by then.
    if (status == TN_SUCCESS && !ctx->blockEnded) status = UnwrapWindow(object, true);
    TarnPVBufferFree(Lib(object), &ctx->window);
    if (status != TN_SUCCESS) return status;
    ctx->unwrapped = true;
    return TN_SUCCESS;
}

int ReadInsecureAttributes(TnQLNObject* object)
{
    ReadCtx* ctx = Ctx(object);
    TnLibCtx* lib = Lib(object);
    // A plain entry, chosen by name and not by index; it is read before any recipient has to be
    // chosen.
    TnSecureArchiveEntry entry{TN_SA_ENTRY_PLAIN, 0, "InsecureAttributes"};
    TnStreamObject* text = nullptr;
    TarnPVBuffer piece{};
    int status = TnSetSecureArchiveParam(ctx->archive, TnSecureArchiveParamCurrentEntry, &entry);
    if (status == TN_SUCCESS) status = TarnSecureArchiveCreateTempStream(lib, nullptr, &text);
    if (status == TN_SUCCESS) status = TarnPVBufferReserve(lib, &piece, kInsecurePiece);
    while (status == TN_SUCCESS) {
        uint32_t got = 0;
        status = TnSecureArchiveReadUpdate(ctx->archive, nullptr, 0, nullptr, piece.data, kInsecurePiece, &got);
        // The end of the entry may show as an end-of-stream status or as a success that brings no
        // bytes; both end the loop as success.
        if (status == TN_ERROR_END_OF_STREAM || (status == TN_SUCCESS && got == 0)) {
            status = TN_SUCCESS;
            break;
        }
        if (status == TN_SUCCESS) status = TnStreamWrite(text, piece.data, got);
    }
    // The XML parser takes a C string without a length, so the collected text needs a terminator.
    const unsigned char nul = 0;
    if (status == TN_SUCCESS) status = TnStreamWrite(text, &nul, 1);
    unsigned char* bytes = nullptr;
    TnStreamSize size = 0;
    if (status == TN_SUCCESS) status = TnStreamGetBuffer(text, &bytes, &size);
    TnDataNodeObject* tree = nullptr;
    if (status == TN_SUCCESS)
        status = TnCreateDataNodeObjectFromXMLString(lib, reinterpret_cast<const char*>(bytes), &tree);
    if (status == TN_SUCCESS) {
        // The old tree is given up only once the new one has been parsed, so a failure leaves the
        // attributes as they were.
        TnDestroyDataNodeObject(&ctx->insecure);
        ctx->insecure = tree;
    }
    // Comes after parsing, because bytes points into this stream's own buffer.
    TnDestroyStreamObject(&text);
    TarnPVBufferFree(lib, &piece);
    return status;
}

int InitSecureArchive(TnQLNObject* object)
{
    ReadCtx* ctx = Ctx(object);
    // Attribute requests and entry selections both pass through here, so the first of them does
    // the work and later ones return at once.
    if (ctx->ready) return TN_SUCCESS;
    int status = TN_SUCCESS;
    if (!ctx->unwrapped) {
        // Not unwrapped and not being fed: either ReadInit has not run or an earlier unwrap has
        // failed.
        if (!ctx->feeding) return TN_ERROR_INVALID_CALL_ORDER;
        // A failed unwrap cannot be repeated: the caller starts again with a new object.
        status = UnwrapMessage(object);
    }
    if (status == TN_SUCCESS) status = ReadInsecureAttributes(object);
    if (status == TN_SUCCESS) ctx->ready = true;
    return status;
}

// ---- attributes ----

int InsecureAttribute(ReadCtx* ctx, const char* name, const char** value)
{
    TnDataNodeObject* node = nullptr;
    // A failed lookup is reported as an attribute that is not set, which Pass does not log and
    // callers can treat as optional.
    if (!ctx->insecure || TnDataNodeLookupChild(ctx->insecure, name, &node) != TN_SUCCESS)
        return TN_ERROR_ATTRIBUTE_NOT_SET;
    return TnDataNodeGetStringValue(node, value);
}

int BuildEmailLists(TnQLNObject* object)
{
    ReadCtx* ctx = Ctx(object);
    if (ctx->listsBuilt) return TN_SUCCESS;
    TnLibCtx* lib = Lib(object);
    TnDataNodeObject* tree = nullptr;
    TnDataNodeObject* recipients = nullptr;
    int count = 0;
    int status = TnGetSecureArchiveParam(ctx->archive, TnSecureArchiveParamAttributesNode, &tree);
    if (status == TN_SUCCESS) status = TnDataNodeResolveChild(tree, "Recipients", 0, &recipients);
    if (status == TN_SUCCESS) status = TnDataNodeGetChildCount(recipients, &count);
    if (status != TN_SUCCESS) return status;
    // An earlier attempt may have stopped after allocating, so its arrays are released and the
    // counts go back to zero before the lists are built again.
    TnFree(lib, &ctx->primary.addresses);
    TnFree(lib, &ctx->cc.addresses);
    ctx->primary = ctx->cc = TnQLNEmailRecipientList{};
    if (count) {
        // Either list can hold every recipient, so both arrays have room for count entries: 3
        // recipients give two arrays of 3 pointers, however the flags divide them. With no
        // recipients, addresses stays null and count 0.
        ctx->primary.addresses = static_cast<char**>(TARN_ALLOC_ZERO(lib, count * sizeof(char*), 0));
        ctx->cc.addresses = static_cast<char**>(TARN_ALLOC_ZERO(lib, count * sizeof(char*), 0));
        if (!ctx->primary.addresses || !ctx->cc.addresses) return TN_ERROR_MEMORY;
    }
    for (int i = 0; i < count; ++i) {
        TnDataNodeObject* recipient = nullptr;
        TnDataNodeObject* address = nullptr;
        TnDataNodeObject* flagsNode = nullptr;
        const char* text = nullptr;
        int32_t flags = 0;
        status = TnDataNodeGetChild(recipients, i, &recipient);
        if (status == TN_SUCCESS) status = TnDataNodeResolveChild(recipient, "Address", 0, &address);
        if (status == TN_SUCCESS) status = TnDataNodeGetStringValue(address, &text);
        if (status == TN_SUCCESS) status = TnDataNodeResolveChild(recipient, "Flags", 0, &flagsNode);
        if (status == TN_SUCCESS) status = TnDataNodeGetIntegerValue(flagsNode, &flags);
        if (status != TN_SUCCESS) return status;
        // Bit 1 puts a recipient on the primary list and bit 2 on the cc list. Flags of 3 put the
        // address on both, and 0 on neither.
        if (flags & 1) ctx->primary.addresses[ctx->primary.count++] = const_cast<char*>(text);
        if (flags & 2) ctx->cc.addresses[ctx->cc.count++] = const_cast<char*>(text);
    }
    // Set only after the last recipient; if one could not be read, the next request starts over
    // instead of giving out a partial list.
    ctx->listsBuilt = true;
    return TN_SUCCESS;
}

// A value from the page's unauthenticated part that may go to the key server: not too long, no
// control characters.
bool UsableRequestValue(const char* value)
{
    const size_t length = std::strlen(value);
    if (length == 0 || length > kLongestRequestAttribute) return false;
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would otherwise
    // be negative and be refused as control characters.
    for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(value[i]) < 0x20 || value[i] == 0x7F) return false;
    return true;
}

int AddRequestAttribute(TnIdentityObject* identity, const char* name, const char* value)
{
    // A missing or unusable value is left out without an error, so text in the page cannot stop
    // the recipient choice.
    if (!value || !UsableRequestValue(value)) return TN_SUCCESS;
    for (TarnKeyRequestAttr* a = identity->attributes; a; a = a->next)
        if (std::strcmp(a->name, name) == 0) return TN_SUCCESS;  // a choice made again
    // The length leaves out the terminator, so only the characters themselves are passed on.
    TarnKeyRequestAttrInfo info{name, reinterpret_cast<const unsigned char*>(value),
                                static_cast<uint32_t>(std::strlen(value))};
    return TnSetIdentityParam(identity, TarnIdentityParamKeyRequestAttr, &info);
}

int ChooseRecipient(TnQLNObject* object, TnPkcs7RecipientIndex* choice)
{
    ReadCtx* ctx = Ctx(object);
    if (!ctx->initDone) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    TnIdentityList* recipients = nullptr;
    TnIdentityObject* identity = nullptr;
    int status = TnGetSecureArchiveParam(ctx->archive, TnSecureArchiveParamRecipientList, &recipients);
    if (status == TN_SUCCESS) status = TnGetIdentityListIdentity(recipients, choice->index, &identity);
    if (status != TN_SUCCESS) return Pass(object, status);
    const char* brand = nullptr;
    const char* locale = nullptr;
    // Brand and locale are optional: a failed lookup skips the attribute and leaves status alone,
    // while a failure to add a value that was found ends the choice.
    if (InsecureAttribute(ctx, "BrandName", &brand) == TN_SUCCESS)
        status = AddRequestAttribute(identity, "brand", brand);
    if (status == TN_SUCCESS && InsecureAttribute(ctx, "Locale", &locale) == TN_SUCCESS)
        status = AddRequestAttribute(identity, "locale", locale);
    if (status == TN_SUCCESS)
        status = TnSetSecureArchiveParam(ctx->archive, TnSecureArchiveParamRecipientIndex, choice);
    return Pass(object, status);
}

int SelectEntry(TnQLNObject* object, const TnQLNCurrentEntry* entry)
{
    ReadCtx* ctx = Ctx(object);
    // The first selection ends page feeding, so it must wait until the whole page has been passed
    // in.
    int status = InitSecureArchive(object);
    if (status != TN_SUCCESS) return Pass(object, status);
    TnSecureArchiveEntry select{};
    switch (entry->entry) {
        case TN_QLN_ENTRY_BODY:
            select = TnSecureArchiveEntry{TN_SA_ENTRY_MAIN, 0, nullptr};
            break;
        case TN_QLN_ENTRY_ATTACHMENT:
            select = TnSecureArchiveEntry{TN_SA_ENTRY_SECURE, entry->index, nullptr};
            break;
        case TN_QLN_ENTRY_END:
            select = TnSecureArchiveEntry{TN_SA_ENTRY_END, 0, nullptr};
            break;
        // An unknown entry is refused before the archive is touched, and the earlier selection
        // remains in force.
        default:
            return Fail(object, TN_ERROR_INVALID_QLN_ENTRY);
    }
    status = TnSetSecureArchiveParam(ctx->archive, TnSecureArchiveParamCurrentEntry, &select);
    // After the recipient question the selection stands: reading goes on once the choice is made.
    if (status == TN_SUCCESS || status == TN_ERROR_CHOOSE_RECIPIENT) ctx->current = entry->entry;
    return Pass(object, status);
}

int SetParam(TnQLNObject* object, int id, void* info)
{
    ReadCtx* ctx = Ctx(object);
    switch (id) {
        case TARN_QLN_RECIPIENT_INDEX:
            return ChooseRecipient(object, static_cast<TnPkcs7RecipientIndex*>(info));
        case TARN_QLN_CURRENT_ENTRY:
            return SelectEntry(object, static_cast<TnQLNCurrentEntry*>(info));
        case TARN_QLN_MESSAGE_FORMAT:
            ctx->format = *static_cast<uint32_t*>(info);
            return TN_SUCCESS;
        default:
            return Fail(object, TN_ERROR_INVALID_QLN_OBJ);
    }
}

int Attribute(ReadCtx* ctx, const char* name, bool ofEntry, void* out)
{
    TnSecureArchiveAttribute attribute{name, nullptr};
    int status = TnGetSecureArchiveParam(
        ctx->archive, ofEntry ? TnSecureArchiveParamEntryAttribute : TnSecureArchiveParamArchiveAttribute, &attribute);
    // The archive's "no such node" becomes the status callers know for an absent attribute, and
    // one that Pass leaves out of the error log. On any failure, out is not written.
    if (status == TN_ERROR_DATA_NODE_NOT_FOUND) return TN_ERROR_ATTRIBUTE_NOT_SET;
    if (status == TN_SUCCESS) *static_cast<const char**>(out) = attribute.value;
    return status;
}

int GetParam(TnQLNObject* object, int id, void* out)
{
    ReadCtx* ctx = Ctx(object);
    // Ids are checked before the archive is opened, so an unsupported request does not end page
    // feeding. A new id has to be added both here and in the second switch.
    switch (id) {
        case TARN_QLN_SUBJECT:
        case TARN_QLN_RECIPIENT_LIST:
        case TARN_QLN_MESSAGE_TIME:
        case TARN_QLN_CONTENT_TYPE:
        case TARN_QLN_CHARACTER_SET:
        case TARN_QLN_ORIGINAL_CHARACTER_SET:
        case TARN_QLN_FILE_NAME:
        case TARN_QLN_SIGNER_LIST:
        case TARN_QLN_PRIMARY_LIST:
        case TARN_QLN_CC_LIST:
        case TARN_QLN_ATTACHMENT_COUNT:
        case TARN_QLN_BRAND_INFO:
        case TARN_QLN_LOCALE:
            break;
        default:
            return Fail(object, TN_ERROR_INVALID_GET);
    }
    int status = InitSecureArchive(object);
    // The real cause goes to the log, and the caller gets one general status. A wrong call order
    // is the exception, since the caller can correct that.
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, object, status);
        return status == TN_ERROR_INVALID_CALL_ORDER ? status : TN_ERROR_GET_INFO_UNAVAILABLE;
    }
    switch (id) {
        case TARN_QLN_SUBJECT:
            status = Attribute(ctx, "Subject", false, out);
            break;
        case TARN_QLN_RECIPIENT_LIST:
            status = TnGetSecureArchiveParam(ctx->archive, TnSecureArchiveParamRecipientList, out);
            break;
        case TARN_QLN_MESSAGE_TIME:
            status = TnGetSecureArchiveParam(ctx->archive, TnSecureArchiveParamMessageTime, out);
            break;
        case TARN_QLN_CONTENT_TYPE:
        case TARN_QLN_CHARACTER_SET:
        case TARN_QLN_ORIGINAL_CHARACTER_SET: {
            const char* name = id == TARN_QLN_CONTENT_TYPE    ? "ContentType"
                               : id == TARN_QLN_CHARACTER_SET ? "CharacterSet"
                                                              : "OriginalCharacterSet";
            // While an attachment is selected, these describe that attachment; otherwise they are
            // read from the archive's own attributes.
            status = Attribute(ctx, name, ctx->current == TN_QLN_ENTRY_ATTACHMENT, out);
            break;
        }
        case TARN_QLN_FILE_NAME:
            status = TnGetSecureArchiveParam(ctx->archive, TnSecureArchiveParamFileName, out);
            break;
        case TARN_QLN_SIGNER_LIST:
            status = TnGetSecureArchiveParam(ctx->archive, TnSecureArchiveParamSignerList, out);
            break;
        case TARN_QLN_PRIMARY_LIST:
        case TARN_QLN_CC_LIST:
            status = BuildEmailLists(object);
            if (status == TN_SUCCESS)
                *static_cast<TnQLNEmailRecipientList**>(out) = id == TARN_QLN_PRIMARY_LIST ? &ctx->primary : &ctx->cc;
            break;
        case TARN_QLN_ATTACHMENT_COUNT:
            status = TnGetSecureArchiveParam(ctx->archive, TnSecureArchiveParamEntryCount, out);
            break;
        case TARN_QLN_BRAND_INFO: {
            const char* name = nullptr;
            const char* district = nullptr;
            status = InsecureAttribute(ctx, "BrandName", &name);
            // The district is optional and becomes null when absent, but without a brand name the
            // whole request fails.
            if (status == TN_SUCCESS && InsecureAttribute(ctx, "BrandDistrict", &district) != TN_SUCCESS)
                district = nullptr;
            if (status == TN_SUCCESS) {
                ctx->brand = TnQLNBrandInfo{name, district};
                *static_cast<TnQLNBrandInfo**>(out) = &ctx->brand;
            }
            break;
        }
        case TARN_QLN_LOCALE:
            status = InsecureAttribute(ctx, "Locale", static_cast<const char**>(out));
            break;
    }
    return Pass(object, status);
}

// ---- reading ----

int ReadInit(TnQLNObject* object)
{
    ReadCtx* ctx = Ctx(object);
    int status = TN_SUCCESS;
    // A repeated call during feeding, or after unwrapping, keeps the window and the walk as they
    // are and only starts the archive reader again.
    if (!ctx->feeding && !ctx->unwrapped) {
        // The full capacity is reserved once, because FeedPage copies into the window without
        // checking or growing it.
        status = TarnPVBufferReserve(Lib(object), &ctx->window, kWindow);
        ctx->window.length = 0;
        ctx->begun = ctx->blockEnded = false;
        // The walk counts as inside a run from the start. The begin tag is searched for first, and
        // the text behind it may be Base64 without any field around it.
        ctx->inRun = true;
        ctx->runStart = 0;
        ctx->feedStatus = TN_SUCCESS;
        // Without a window there is nothing to feed into, so page input stays refused if the
        // reservation failed.
        ctx->feeding = status == TN_SUCCESS;
    }
    if (status == TN_SUCCESS) status = TnSecureArchiveReadInit(ctx->archive);
    if (status != TN_SUCCESS) return Pass(object, status);
    ctx->initDone = true;
    return TN_SUCCESS;
}

int ReadUpdate(TnQLNObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* consumed,
               unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    ReadCtx* ctx = Ctx(object);
    if (!ctx->initDone) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    // No entry has been selected, so this call must bring page bytes.
    if (ctx->current == 0) {
        if (!inputLength) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
        // An attribute request may have ended the feeding already, even though no entry is
        // selected yet; more page bytes are then refused.
        if (!ctx->feeding) return Fail(object, TN_ERROR_NULL_ARG);
        FeedPage(object, input, inputLength);
        // The whole input counts as taken, including bytes passed over behind the block or after a
        // failure. Success here says nothing about the page's content, which is judged when the
        // archive is opened.
        if (consumed) *consumed = inputLength;
        return TN_SUCCESS;
    }
    // An end entry can be selected, but it has no content to read.
    if (ctx->current != TN_QLN_ENTRY_BODY && ctx->current != TN_QLN_ENTRY_ATTACHMENT)
        return Fail(object, TN_ERROR_INVALID_QLN_ENTRY);
    // From the first selection on, the archive has all its input, and calls only draw output.
    if (inputLength) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    if (!outputLength) return Fail(object, TN_ERROR_NULL_ARG);
    return Pass(object, TnSecureArchiveReadUpdate(ctx->archive, nullptr, 0, nullptr, output, outputSize, outputLength));
}

int ReadFinal(TnQLNObject*, const unsigned char*, uint32_t, uint32_t*, unsigned char*, uint32_t, uint32_t*)
{
    // The end of the page is not handled here; InitSecureArchive walks the last window when an
    // entry or attribute is first asked for.
    return TN_SUCCESS;
}

int Verify(TnQLNObject* object, void* policy, void* storage, void* transport, void* certVerifyCtx, void* verifyArgument,
           void* verifyFailureList, int* result)
{
    return Pass(object, TnSecureArchiveVerify(Ctx(object)->archive, policy, storage, transport, certVerifyCtx,
                                              verifyArgument, verifyFailureList, result));
}

}  // namespace

int TnQLN2ImplRead(void* handleAddress, void* info, int code)
{
    int status = TN_SUCCESS;
    TnQLNObject* object = TarnQLNImplCheck(handleAddress, code, &status);
    if (!object) return status;
    TnLibCtx* lib = Lib(object);
    auto* ctx = static_cast<ReadCtx*>(TARN_ALLOC_ZERO(lib, sizeof(ReadCtx), 0));
    if (!ctx) return Fail(object, TN_ERROR_MEMORY);
    object->local = ctx;
    // The context and its destroy function are attached before the steps that can fail, so a
    // half-built object is still cleaned up in DestroyCtx.
    object->destroyCtx = DestroyCtx;
    status = TnCreateSecureArchiveObject(lib, TnSecureArchiveImplRead, info, &ctx->archive);
    // An empty tree stands in until the page has been read, so lookups before then find no
    // attribute.
    if (status == TN_SUCCESS) status = TnCreateDataNodeObject(lib, "QLNInsecureAttributes", &ctx->insecure);
    if (status != TN_SUCCESS) return Pass(object, status);
    object->setParam = SetParam;
    object->getParam = GetParam;
    object->readInit = ReadInit;
    object->readUpdate = ReadUpdate;
    object->readFinal = ReadFinal;
    object->verify = Verify;
    // Marked as configured last, when the archive reader, the tree and the function pointers are
    // all in place.
    TarnSetConfigured(object);
    return TN_SUCCESS;
}
