// The secure-archive reader: collects the archive, opens it as a zip, decrypts the index when
// first needed (asking for the recipient), and hands out the main data, the secure entries
// (decrypted, checked against the index, inflated) and the plain entries one at a time.
//
// The index is what binds the entries to the message: a secure entry is accepted only when it is
// signed by the index's signer and its stored and inflated sizes are those the index gives it, so
// that an entry taken from another message of the same sender, or one that inflates past its
// size, is refused.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/pkcs7/envelope/p7env.h"
#include "ibe/pkcs7/sign/p7sign.h"
#include "ibe/postvane/common/readinfo.h"
#include "ibe/postvane/common/sacommon.h"
#include "ibe/postvane/common/sapieces.h"
#include "tn/archive.h"
#include "tn/compress.h"
#include "tn/datanode.h"
#include "tn/identity.h"
#include "tn/idlist.h"

// Reads a secure archive in two phases that share one ReadCtx. ReadUpdateOp first collects the
// archive bytes in a stream; once an entry is selected through SetParam, the same call hands out
// that entry's bytes instead. Protected data passes from the zip through the enveloped-data reader
// and the signed-data reader into a PlainSink, with the index decrypted before any secure entry
// because it supplies the sizes and the signer to compare with. A decryption that needs a
// recipient stops with TN_ERROR_CHOOSE_RECIPIENT and is started afresh after the choice has been
// set. Finished signed readers are kept so that VerifyOp can check their signatures later.
static constexpr const char* kTarnModule = "ibe/postvane/read/saread";

#include "ibe/postvane/common/pvstatus.h"

namespace {

// Also the measure for the end of an entry: DecryptData takes a read shorter than this as the last
// one.
constexpr uint32_t kDecryptPiece = 4096;
constexpr uint32_t kSplitPiece = 1000;
constexpr uint32_t kInflateOut = 4096;
constexpr char kIndexName[] = "QLNv2Headers";

// Allocated zeroed, so a null pointer means "not made yet" throughout, and DestroyCtx can run on a
// context that was only partly filled.
struct ReadCtx {
    TarnFormatReadInfo readInfo;
    TnBufferTypeInfo buffer;
    TnStreamObject* input;
    // True only when ReadInitOp created the input stream itself; DestroyCtx leaves the stream
    // alone otherwise.
    bool ownsInput;
    TnArchiveObject* zip;
    // Stays in place after a decryption stopped for the recipient question, because the recipient
    // list is read from it.
    TnPkcs7Object* envReader;     // of the decryption in progress or last made
    TnPkcs7Object* signedReader;  // of the decryption in progress
    TnPkcs7Object* indexSigned;   // the index's, once decrypted
    // Indexed by entry number and sparse: entries that were not decrypted have null slots.
    TnPkcs7Object** entrySigned;  // per secure entry decrypted, for verification
    uint32_t entrySignedCount;
    // Borrowed from indexSigned or an entrySigned slot, so it is never destroyed through this
    // pointer.
    TnPkcs7Object* lastSigned;  // the last decryption's (one of the above)
    // Holds the main data. Non-null is the mark that the index has been decrypted, split and its
    // signed reader kept.
    TnStreamObject* indexData;
    TnDataNodeObject* tree;
    TnStreamObject* entryOut;
    // Zero while the archive is still being collected, afterwards the kind of the selected entry.
    uint32_t current;
    uint32_t number;
    // Held with its own reference; policy, storage and transport below are plain pointers that
    // must stay valid for as long as decryptions may use them.
    TnIdentityObject* chosen;
    void* policy;
    void* storage;
    void* transport;
    bool recipientChosen;
};

ReadCtx* Ctx(TnSecureArchiveObject* object)
{
    return static_cast<ReadCtx*>(object->local);
}

TnLibCtx* Lib(TnSecureArchiveObject* object)
{
    return object->header.libCtx;
}

// Returns the status as it came. The recipient question and the end of a stream are ordinary
// answers to a reader, so neither is logged.
int Append(TnSecureArchiveObject* object, int status)
{
    if (status != TN_SUCCESS && status != TN_ERROR_CHOOSE_RECIPIENT && status != TN_ERROR_END_OF_STREAM)
        TARN_LOG_APPEND(nullptr, object, status);
    return status;
}

void DestroyCtx(TnSecureArchiveObject* object)
{
    ReadCtx* ctx = Ctx(object);
    if (!ctx) return;
    TnLibCtx* lib = Lib(object);
    TnReleaseObjectReference(&ctx->chosen);
    TarnFreeFormatReadInfo(lib, &ctx->readInfo);
    TnDestroyPkcs7Object(&ctx->envReader);
    TnDestroyPkcs7Object(&ctx->signedReader);
    TnDestroyPkcs7Object(&ctx->indexSigned);
    // The kept readers have to go before the array that holds their pointers; null slots are
    // passed along too.
    for (uint32_t i = 0; i < ctx->entrySignedCount; ++i) TnDestroyPkcs7Object(&ctx->entrySigned[i]);
    TnFree(lib, &ctx->entrySigned);
    // The zip object reads from the input stream, so it is destroyed ahead of it.
    TnDestroyArchiveObject(&ctx->zip);
    TnDestroyDataNodeObject(&ctx->tree);
    TarnSecureArchiveDestroyTempStream(&ctx->entryOut);
    TarnSecureArchiveDestroyTempStream(&ctx->indexData);
    if (ctx->ownsInput) TarnSecureArchiveDestroyTempStream(&ctx->input);
    TnFree(lib, &ctx);
    object->local = nullptr;
}

// ---- zip and decryption ----

int OpenZip(TnSecureArchiveObject* object)
{
    ReadCtx* ctx = Ctx(object);
    // Opening happens once, at the first need. From then on ReadUpdateOp refuses further archive
    // bytes, so the whole archive must have been supplied by this time.
    if (ctx->zip) return TN_SUCCESS;
    if (!ctx->input) return TN_ERROR_INVALID_CALL_ORDER;
    TnBufferTypeInfo buffer{TN_ARCHIVE_BUFFER_STREAM, ctx->input, nullptr};
    // Collecting left the stream positioned at its end, and the zip reader has to start from the
    // first byte.
    int status = TnStreamSetPosition(ctx->input, 0, TN_STREAM_FROM_START);
    if (status == TN_SUCCESS) status = TnCreateArchiveObject(Lib(object), TnArchiveImplZipRead, &buffer, &ctx->zip);
    if (status == TN_SUCCESS) status = TnArchiveReadInit(ctx->zip);
    // A zip object that failed to initialise must not stay in ctx, or the test at the top would
    // take it for an open archive.
    if (status != TN_SUCCESS) TnDestroyArchiveObject(&ctx->zip);
    return status;
}

int PrepareDecryption(TnSecureArchiveObject* object, const char* path)
{
    ReadCtx* ctx = Ctx(object);
    int status = OpenZip(object);
    // Each decryption gets fresh readers, as the old ones may have finished or stopped partway. A
    // signed reader worth keeping has already been moved away by KeepSigned.
    TnDestroyPkcs7Object(&ctx->envReader);
    TnDestroyPkcs7Object(&ctx->signedReader);
    TnPkcs7ReadInfo info = TarnFormatReadInfoView(&ctx->readInfo);
    TnLibCtx* lib = Lib(object);
    if (status == TN_SUCCESS) status = TnCreatePkcs7Object(lib, TnPkcs7ImplReadEnvelopedData, &info, &ctx->envReader);
    if (status == TN_SUCCESS) status = TnCreatePkcs7Object(lib, TnPkcs7ImplReadSignedData, &info, &ctx->signedReader);
    if (status == TN_SUCCESS && object->header.surrender) {
        // The surrender context belongs to the archive object, so both new readers are given it
        // before they start; long decryptions then report through the same callback.
        status = TarnSetObjectSurrenderCtx(ctx->envReader, object->header.surrender);
        if (status == TN_SUCCESS) status = TarnSetObjectSurrenderCtx(ctx->signedReader, object->header.surrender);
    }
    if (status == TN_SUCCESS) status = TnPkcs7ReadInit(ctx->envReader);
    if (status == TN_SUCCESS) status = TnPkcs7ReadInit(ctx->signedReader);
    // Selects what the following TnArchiveReadUpdate calls in DecryptData deliver.
    if (status == TN_SUCCESS) status = TnSetArchiveParam(ctx->zip, TnArchiveParamCurrentEntryPath, (void*)path);
    return status;
}

// Where a decryption's plaintext goes, piece by piece as the signed-data reader gives it out.
class PlainSink {
public:
    // Called with non-empty pieces in order; any status but success stops the decryption and is
    // returned from it.
    virtual int Take(const unsigned char* data, uint32_t length) = 0;

protected:
    // Protected and not virtual: sinks live on the stack of the decrypting method and cannot be
    // deleted through this base.
    ~PlainSink() = default;
};

// Writes the plaintext through unchanged, as needed for the index, which is split afterwards. The
// stream is borrowed.
class StreamSink final : public PlainSink {
public:
    explicit StreamSink(TnStreamObject* stream) : stream_(stream) {}
    int Take(const unsigned char* data, uint32_t length) override { return TnStreamWrite(stream_, data, length); }

private:
    TnStreamObject* stream_;
};

// Feeds one piece to a PKCS#7 reader until it has taken all of it, appending the output to collect
// or handing it to target. The enveloped reader's recipient question is answered with the chosen
// recipient, once.
int FeedReader(TnSecureArchiveObject* object, TnPkcs7Object* reader, const unsigned char* data, uint32_t length,
               bool last, TarnSaBlock& buffer, TarnSaBlock* collect, uint32_t* collected, PlainSink* target)
{
    ReadCtx* ctx = Ctx(object);
    // Every repeat within this call must use the same operation, since the last piece belongs to
    // the final call even when it takes several rounds.
    auto call = last ? TnPkcs7ReadFinal : TnPkcs7ReadUpdate;
    uint32_t pos = 0;
    bool answered = false;
    // Bounds the rounds for one piece, so a reader that keeps returning without finishing ends in
    // an error rather than a hang.
    for (int guard = 0; guard < 1000; ++guard) {
        uint32_t consumed = 0, produced = 0;
        int status =
            call(reader, data ? data + pos : nullptr, length - pos, &consumed, buffer.data(), buffer.size(), &produced);
        // Here produced is the size needed, not bytes written. With a 4160-byte buffer and an
        // answer of 5000, the buffer grows to 5000 and the same input is offered again, since pos
        // has not moved. An answer that already fits would repeat forever, so it is an error.
        if (status == TN_ERROR_BUFFER_TOO_SMALL) {
            if (produced <= buffer.size()) return TN_ERROR_GENERAL;
            status = buffer.Reserve(produced);
            if (status != TN_SUCCESS) return status;
            continue;
        }
        // Added before the recipient question is looked at: the input taken up to the question
        // must not be fed a second time.
        pos += consumed;
        if (status == TN_ERROR_CHOOSE_RECIPIENT) {
            // With no choice made, the question goes up to the caller. If it comes again after an
            // answer in this call it goes up as well, since giving the same answer again would get
            // no further.
            if (!ctx->recipientChosen || answered) return status;
            answered = true;
            TarnP7RecipientId choice{ctx->chosen, ctx->policy, ctx->storage, ctx->transport};
            status = TnSetPkcs7Param(reader, TarnPkcs7ParamRecipientId, &choice);
            if (status != TN_SUCCESS) return status;
            continue;
        }
        if (status != TN_SUCCESS) return status;
        if (produced) {
            if (target) {
                status = target->Take(buffer.data(), produced);
            } else {
                // Output is added behind what earlier rounds collected, so Reserve has to preserve
                // those bytes when it grows the block.
                status = collect->Reserve(*collected + produced);
                if (status == TN_SUCCESS) std::memcpy(collect->data() + *collected, buffer.data(), produced);
                if (status == TN_SUCCESS) *collected += produced;
            }
            if (status != TN_SUCCESS) return status;
        }
        // Tested after the call, so an empty last piece still reaches the reader once and lets it
        // finish.
        if (pos == length) return TN_SUCCESS;
        // Input is left but nothing moved in either direction, so another round would not help.
        if (consumed == 0 && produced == 0) return TN_ERROR_INVALID_INPUT_LENGTH;
    }
    return TN_ERROR_GENERAL;
}

// Decrypts the zip entry selected for the decryption into the target: enveloped data around signed
// data around the plaintext.
int DecryptData(TnSecureArchiveObject* object, PlainSink& target)
{
    ReadCtx* ctx = Ctx(object);
    TnLibCtx* lib = Lib(object);
    TarnSaBlock piece(lib), envOut(lib), signedIn(lib), signedOut(lib);
    int status = piece.Reserve(kDecryptPiece);
    // The extra 64 bytes are just room to spare; FeedReader enlarges an output buffer when a
    // reader asks for more.
    if (status == TN_SUCCESS) status = envOut.Reserve(kDecryptPiece + 64);
    if (status == TN_SUCCESS) status = signedIn.Reserve(kDecryptPiece + 64);
    if (status == TN_SUCCESS) status = signedOut.Reserve(kDecryptPiece + 64);
    for (bool last = false; status == TN_SUCCESS && !last;) {
        uint32_t got = 0;
        status = TnArchiveReadUpdate(ctx->zip, nullptr, 0, piece.data(), kDecryptPiece, &got);
        // The end of the entry is no failure here: the bytes counted in got, possibly none, still
        // have to be passed on as the last piece.
        if (status == TN_ERROR_END_OF_STREAM) status = TN_SUCCESS;
        if (status != TN_SUCCESS) break;
        // A 10000-byte entry comes as 4096, 4096 and 1808 bytes, the third being last. An entry of
        // exactly 8192 bytes needs a third, empty read before the readers are finished.
        last = got < kDecryptPiece;
        // Starts at zero for each piece, so signedIn is refilled from its beginning and holds the
        // enveloped reader's output for one piece at a time.
        uint32_t envelopedPlain = 0;
        status =
            FeedReader(object, ctx->envReader, piece.data(), got, last, envOut, &signedIn, &envelopedPlain, nullptr);
        if (status == TN_SUCCESS)
            status = FeedReader(object, ctx->signedReader, signedIn.data(), envelopedPlain, last, signedOut, nullptr,
                                nullptr, &target);
    }
    return status;
}

// Keeps a finished signed reader for verification: the index's, or that of secure entry number.
int KeepSigned(TnSecureArchiveObject* object, bool isIndex, uint32_t number)
{
    ReadCtx* ctx = Ctx(object);
    TnPkcs7Object** slot = &ctx->indexSigned;
    if (!isIndex) {
        if (number >= ctx->entrySignedCount) {
            // Caps the table at 65536 slots and keeps number + 1 from overflowing, however large a
            // number the caller selected.
            if (number > 0xFFFF) return TN_ERROR_INVALID_SECURE_ARCHIVE_ENTRY;
            uint32_t count = number + 1;
            int status = TnRealloc(Lib(object), count * sizeof(TnPkcs7Object*), 0, &ctx->entrySigned);
            if (status != TN_SUCCESS) return status;
            // Reallocation leaves the new slots undefined, while DestroyCtx and VerifyOp look at
            // all of them. Keeping entry 3 in an empty table makes four slots, of which 0 to 2
            // stay null.
            for (uint32_t i = ctx->entrySignedCount; i < count; ++i) ctx->entrySigned[i] = nullptr;
            ctx->entrySignedCount = count;
        }
        slot = &ctx->entrySigned[number];
    }
    // An entry that is selected and decrypted again replaces its earlier reader.
    TnDestroyPkcs7Object(slot);
    *slot = ctx->signedReader;
    // Ownership has moved to the slot; left here, the reader would be destroyed by the next
    // PrepareDecryption.
    ctx->signedReader = nullptr;
    ctx->lastSigned = *slot;
    return TN_SUCCESS;
}

// True when every signer of the entry carries a certificate that one of the index's signers carries.
bool SignedByIndexSigner(TnPkcs7Object* index, TnPkcs7Object* entry)
{
    uint32_t entrySigners = 0, indexSigners = 0;
    // An entry without signers is refused explicitly, because the loop below would otherwise find
    // nothing wrong with it. An index without signers fails in the loop, where no match can be
    // found.
    if (TarnGetSignerInfoCount(entry, &entrySigners) != TN_SUCCESS || entrySigners == 0 ||
        TarnGetSignerInfoCount(index, &indexSigners) != TN_SUCCESS)
        return false;
    for (uint32_t i = 0; i < entrySigners; ++i) {
        const unsigned char* der = nullptr;
        uint32_t length = 0;
        if (TarnP7GetSignerCertDer(entry, i, &der, &length) != TN_SUCCESS) return false;
        bool found = false;
        for (uint32_t j = 0; j < indexSigners && !found; ++j) {
            const unsigned char* other = nullptr;
            uint32_t otherLength = 0;
            // Certificates are compared by their full encoded bytes, so equal names or keys in
            // different certificates do not match. An index certificate that cannot be fetched
            // simply counts as no match.
            found = TarnP7GetSignerCertDer(index, j, &other, &otherLength) == TN_SUCCESS && otherLength == length &&
                    std::memcmp(other, der, length) == 0;
        }
        if (!found) return false;
    }
    return true;
}

// ---- the index ----

bool StartsWithName(const char* text, size_t length, size_t* after)
{
    // Leading blanks are skipped and the name is matched without regard to ASCII case. For "
    // qlnv2headers:<" p becomes 2, and *after is 2 + 12 + 1 = 15, the position of the "<".
    size_t p = 0;
    while (p < length && (text[p] == ' ' || text[p] == '\t')) ++p;
    const size_t nameLength = sizeof kIndexName - 1;
    // Ensures that the name and its colon both fit, so the indexing below stays within length; p
    // never exceeds length, so the subtraction cannot wrap.
    if (length - p < nameLength + 1) return false;
    for (size_t i = 0; i < nameLength; ++i) {
        char c = text[p + i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        char k = kIndexName[i];
        if (k >= 'A' && k <= 'Z') k = char(k - 'A' + 'a');
        if (c != k) return false;
    }
    if (text[p + nameLength] != ':') return false;
    *after = p + nameLength + 1;
    return true;
}

// Splits the plaintext at its first empty line: the header is parsed into the attributes tree,
// the rest becomes the main data.
int SplitIndex(TnSecureArchiveObject* object, TnStreamObject* plain)
{
    ReadCtx* ctx = Ctx(object);
    TnLibCtx* lib = Lib(object);
    TnStreamSize size = 0;
    int status = TnStreamGetSize(plain, &size);
    if (status == TN_SUCCESS) status = TnStreamSetPosition(plain, 0, TN_STREAM_FROM_START);
    TarnSaBlock piece(lib);
    if (status == TN_SUCCESS) status = piece.Reserve(kSplitPiece);
    TarnSaLineCounter counter;
    // The full size stands for "no empty line found". If that remains so, the whole plaintext is
    // header and the main data is empty.
    TnStreamSize headerLength = size;
    for (TnStreamSize pos = 0; status == TN_SUCCESS && pos < size && headerLength == size;) {
        TnStreamSize got = 0;
        status = TnStreamRead(plain, piece.data(), kSplitPiece, &got);
        for (TnStreamSize i = 0; status == TN_SUCCESS && i < got; ++i) {
            // Feed answers true at the first byte behind the empty line, so this byte already
            // belongs to the main data. Found at i = 37 in the piece starting at 1000, it gives a
            // header of 1037 bytes, and both loops end.
            if (counter.Feed(piece.data()[i])) {
                headerLength = pos + i;
                break;
            }
        }
        pos += got;
    }
    TarnSaBlock header(lib);
    if (status == TN_SUCCESS) status = header.Reserve(headerLength + 1);
    if (status == TN_SUCCESS) status = TnStreamSetPosition(plain, 0, TN_STREAM_FROM_START);
    for (TnStreamSize done = 0; status == TN_SUCCESS && done < headerLength;) {
        TnStreamSize got = 0;
        status = TnStreamRead(plain, header.data() + done, headerLength - done, &got);
        done += got;
    }
    size_t after = 0;
    // Checked before parsing, so plaintext that does not open with the expected name is refused
    // without being treated as XML.
    if (status == TN_SUCCESS && !StartsWithName(reinterpret_cast<const char*>(header.data()), headerLength, &after))
        status = TN_ERROR_ARCHIVE_READ;
    TnDataNodeObject* tree = nullptr;
    // The XML begins right behind the colon and its length is passed explicitly, so the header
    // block needs no terminator.
    if (status == TN_SUCCESS)
        status = TnCreateDataNodeObjectFromXMLBuffer(lib, reinterpret_cast<const char*>(header.data()) + after,
                                                     uint32_t(headerLength - after), &tree);
    TnStreamObject* main = nullptr;
    if (status == TN_SUCCESS) status = TarnSecureArchiveCreateTempStream(lib, &ctx->buffer, &main);
    if (status == TN_SUCCESS && headerLength < size)
        status = TnStreamCopySection(plain, headerLength, size, main, nullptr);
    // Copying leaves the position at the end, and StreamOut reads from the current position.
    if (status == TN_SUCCESS) status = TnStreamSetPosition(main, 0, TN_STREAM_FROM_START);
    // Nothing has been stored in ctx yet, so a failed split leaves indexData null and the next
    // request decrypts the index again.
    if (status != TN_SUCCESS) {
        TnDestroyDataNodeObject(&tree);
        TarnSecureArchiveDestroyTempStream(&main);
        return status;
    }
    TnDestroyDataNodeObject(&ctx->tree);
    ctx->tree = tree;
    ctx->indexData = main;
    return TN_SUCCESS;
}

int DecryptIndex(TnSecureArchiveObject* object)
{
    ReadCtx* ctx = Ctx(object);
    // Every method that needs the index calls this first, and the work is done once. A recipient
    // question leaves indexData null, so the call after the choice repeats the whole decryption.
    if (ctx->indexData) return TN_SUCCESS;
    TnStreamObject* plain = nullptr;
    int status = PrepareDecryption(object, "Index");
    if (status == TN_SUCCESS) status = TarnSecureArchiveCreateTempStream(Lib(object), &ctx->buffer, &plain);
    if (status == TN_SUCCESS) {
        StreamSink sink(plain);
        status = DecryptData(object, sink);
    }
    if (status == TN_SUCCESS) status = SplitIndex(object, plain);
    // Kept only after the split has succeeded, since it takes the signed reader out of the working
    // slot.
    if (status == TN_SUCCESS) status = KeepSigned(object, true, 0);
    TarnSecureArchiveDestroyTempStream(&plain);
    // Reached when the split succeeded but the signed reader could not be kept. Undoing the split
    // upholds the rule that a decrypted index comes with its signed reader, which the signer check
    // on entries relies on.
    if (status != TN_SUCCESS && ctx->indexData) {
        TarnSecureArchiveDestroyTempStream(&ctx->indexData);
        TnDestroyDataNodeObject(&ctx->tree);
    }
    return status;
}

// ---- secure entries ----

int EntryAttribute(TnSecureArchiveObject* object, uint32_t number, const char* name, const char** value)
{
    // Needs the tree, so DecryptIndex must have succeeded before. The value returned belongs to
    // the tree and must not be freed. A missing node comes back as TN_ERROR_DATA_NODE_NOT_FOUND,
    // which callers tell apart from real failures.
    ReadCtx* ctx = Ctx(object);
    char expression[TARN_SA_EXPRESSION_SIZE];
    TnDataNodeObject* node = nullptr;
    int status = TarnSecureArchiveFormatEntryExpression(number, name, expression, sizeof expression);
    if (status == TN_SUCCESS) status = TnDataNodeResolveChild(ctx->tree, expression, 0, &node);
    if (status == TN_SUCCESS) status = TnDataNodeGetStringValue(node, value);
    return status;
}

int EntryNumber(TnSecureArchiveObject* object, uint32_t number, const char* name, uint32_t* value)
{
    const char* text = nullptr;
    int status = EntryAttribute(object, number, name, &text);
    // The index stores numbers as decimal text, so a value that does not parse fails the lookup.
    if (status == TN_SUCCESS) status = TarnSecureArchiveParseDecimal(text, value);
    return status;
}

// A secure entry's plaintext as it is decrypted: the header (its lines up to the first empty one)
// is passed over and the stored bytes after it go into the entry stream, inflated on the way when
// the entry is compressed, so that the plaintext is never held beside what it inflates to. The
// sizes the index gives bound it as it comes: a plaintext longer than the stored size (a stored
// entry longer than its size) fails at once, and inflation stops at the size.
class EntrySink final : public PlainSink {
public:
    EntrySink(TnLibCtx* lib, TnStreamObject* out, bool compressed, uint32_t storedSize, uint32_t size)
        : lib_(lib), out_(out), compressed_(compressed), storedSize_(storedSize), size_(size), piece_(lib)
    {
    }
    ~EntrySink() { TnDestroyCompressObject(&inflater_); }
    // The sink owns its inflater, and a copy would destroy it twice.
    EntrySink(const EntrySink&) = delete;
    EntrySink& operator=(const EntrySink&) = delete;

    int Init()
    {
        // A stored entry needs no inflater, so inflater_ stays null and Take writes directly. For
        // a compressed entry this must succeed before the first Take.
        if (!compressed_) return TN_SUCCESS;
        int status = TnCreateCompressObject(lib_, TnCompressImplZlib, nullptr, &inflater_);
        // Never more than the index announces (a limit of 0 would mean the default).
        uint64_t limit = size_ ? size_ : 1;
        // For an announced size of 0 the limit is 1, so one byte could still come out; Finish then
        // refuses it because inflated_ has to equal size_.
        if (status == TN_SUCCESS) status = TnSetCompressParam(inflater_, TnCompressParamDecompressLimit, &limit);
        if (status == TN_SUCCESS) status = TnDecompressInit(inflater_);
        if (status == TN_SUCCESS) status = piece_.Reserve(kInflateOut);
        return status;
    }

    int Take(const unsigned char* data, uint32_t length) override
    {
        // Counts the header as well, so the index's compressed size covers header and compressed
        // bytes together. With 500 announced, pieces of 300 and 250 fail on the second, before any
        // of it is inflated.
        plainSize_ += length;
        if (compressed_ && plainSize_ > storedSize_) return TN_ERROR_ARCHIVE_READ;
        uint32_t at = 0;
        // The header can span several pieces or end within one. The byte at which Feed answers
        // true is not skipped: a 40-byte header in a first piece of 4096 leaves at = 40 and 4056
        // bytes to store. Once past the header, at stays 0.
        while (inHeader_ && at < length) {
            if (counter_.Feed(data[at]))
                inHeader_ = false;
            else
                ++at;
        }
        if (at == length) return TN_SUCCESS;
        data += at;
        length -= at;
        if (!compressed_) {
            // Unlike plainSize_, this excludes the header, because for a stored entry the index's
            // size means the content alone.
            stored_ += length;
            if (stored_ > size_) return TN_ERROR_ARCHIVE_READ;
            return TnStreamWrite(out_, data, length);
        }
        int status = TN_SUCCESS;
        // One piece may inflate to far more than the output block, so it is offered in rounds,
        // each written out before the next overwrites piece_.
        for (uint32_t done = 0; status == TN_SUCCESS && done < length;) {
            uint32_t consumed = 0, produced = 0;
            status = TnDecompressUpdate(inflater_, 0, data + done, length - done, &consumed, piece_.data(), kInflateOut,
                                        &produced);
            if (status != TN_SUCCESS) break;
            done += consumed;
            status = Put(produced);
            // Input is left but the inflater neither takes nor gives anything, so the loop would
            // never end.
            if (consumed == 0 && produced == 0) status = TN_ERROR_DECOMPRESS;
        }
        return status;
    }

    // The plaintext has all come: its header must have ended, its sizes be those of the index, and
    // its inflation be complete.
    int Finish()
    {
        // When the empty line is the very end of the plaintext, no further byte arrives to make
        // Feed answer true and inHeader_ is still set. The counter then tells a complete header
        // with empty content from one that was cut short.
        if (inHeader_ && counter_.count < 2) return TN_ERROR_ARCHIVE_READ;
        if (!compressed_) return stored_ == size_ ? TN_SUCCESS : TN_ERROR_ARCHIVE_READ;
        if (plainSize_ != storedSize_) return TN_ERROR_ARCHIVE_READ;
        // What zlib still holds once the input is all taken.
        int status = TN_SUCCESS;
        // Asks for output without giving input until a round yields nothing.
        while (status == TN_SUCCESS) {
            uint32_t consumed = 0, produced = 0;
            status = TnDecompressUpdate(inflater_, 0, nullptr, 0, &consumed, piece_.data(), kInflateOut, &produced);
            if (status != TN_SUCCESS || produced == 0) break;
            status = Put(produced);
        }
        uint32_t none = 0;
        if (status == TN_SUCCESS) status = TnDecompressFinal(inflater_, piece_.data(), kInflateOut, &none);
        // The limit set in Init stops an entry that is too long; this catches one that ends too
        // early.
        if (status == TN_SUCCESS && inflated_ != size_) status = TN_ERROR_ARCHIVE_READ;
        return status;
    }

private:
    int Put(uint32_t produced)
    {
        // The counters are 64 bits wide, so sums of 32-bit lengths do not wrap around and slip
        // under the sizes they are compared with.
        inflated_ += produced;
        return produced ? TnStreamWrite(out_, piece_.data(), produced) : TN_SUCCESS;
    }

    TnLibCtx* lib_;
    TnStreamObject* out_;
    bool compressed_;
    uint32_t storedSize_;
    uint32_t size_;
    TnCompressObject* inflater_ = nullptr;
    TarnSaBlock piece_;
    TarnSaLineCounter counter_;
    bool inHeader_ = true;
    uint64_t plainSize_ = 0;
    uint64_t stored_ = 0;
    uint64_t inflated_ = 0;
};

// A temporary stream for an entry of about `expected` bytes. In memory its buffer is taken at that
// size at once and written in place, where growing it step by step would copy a large entry over
// and over into ever new memory. The size comes from the index, so it is never taken beyond the
// archive that is held: an index announcing a huge entry costs no more than the archive did.
int CreateEntryStream(TnSecureArchiveObject* object, uint64_t expected, TnStreamObject** out)
{
    ReadCtx* ctx = Ctx(object);
    TnLibCtx* lib = Lib(object);
    TnStreamSize held = 0;
    // Other buffer kinds do not profit from a size known in advance, and without the archive's
    // size there is no bound to apply, so both take the ordinary route.
    if (ctx->buffer.bufferType != TN_SA_BUFFER_MEMORY || TnStreamGetSize(ctx->input, &held) != TN_SUCCESS)
        return TarnSecureArchiveCreateTempStream(lib, &ctx->buffer, out);
    // An entry announced at 3000000 bytes in an archive of 200000 gets a first buffer of 200000.
    const TnStreamSize room = static_cast<TnStreamSize>(expected < held ? expected : held);
    // An empty entry still needs a stream, but there is no block to allocate for it.
    if (room == 0) return TarnSecureArchiveCreateTempStream(lib, &ctx->buffer, out);
    unsigned char* block = nullptr;
    int status = TnMalloc(lib, room, 0, &block);
    if (status != TN_SUCCESS) return status;
    // With TN_STREAM_FREE_BUFFER the stream takes over the block once it has been created. Only a
    // failed creation leaves the block to be freed here; afterwards destroying the stream is
    // enough.
    TnStreamImplMemoryInfo memory{block, room, TN_STREAM_OPEN_READ_WRITE,
                                  TN_STREAM_FREE_BUFFER | TN_STREAM_OPEN_ON_USE};
    status = TnCreateStreamObject(lib, TnStreamImplMemory, &memory, out);
    if (status != TN_SUCCESS) {
        TnFree(lib, &block);
        return status;
    }
    // Opened for writing only, the stream starts empty with the buffer as its room.
    status = TnStreamOpen(*out, TN_STREAM_OPEN_WRITE);
    if (status != TN_SUCCESS) TarnSecureArchiveDestroyTempStream(out);
    return status;
}

// An entry stream once written: open for reading and writing, at its start, with what was written.
int RewindEntryStream(TnSecureArchiveObject* object, TnStreamObject* stream)
{
    int status = TN_SUCCESS;
    // CreateEntryStream opened the memory stream for writing only, so it has to be closed and
    // reopened before it can be read. Streams of other kinds just go back to their start.
    if (Ctx(object)->buffer.bufferType == TN_SA_BUFFER_MEMORY) {
        status = TnStreamClose(stream);
        if (status == TN_SUCCESS) status = TnStreamOpen(stream, TN_STREAM_OPEN_READ_WRITE);
    }
    if (status == TN_SUCCESS) status = TnStreamSetPosition(stream, 0, TN_STREAM_FROM_START);
    return status;
}

int DecryptSecureEntry(TnSecureArchiveObject* object)
{
    ReadCtx* ctx = Ctx(object);
    // SelectEntry drops this stream, so while it exists it belongs to the current selection and
    // repeated reads continue in it.
    if (ctx->entryOut) return TN_SUCCESS;
    TnLibCtx* lib = Lib(object);
    const uint32_t number = ctx->number;
    uint32_t compression = 0, size = 0, storedSize = 0;
    // The index tells what the entry must be; a selection answered with the recipient question
    // left it undecrypted.
    int status = DecryptIndex(object);
    if (status == TN_SUCCESS) status = EntryNumber(object, number, "Compression", &compression);
    // An entry without this attribute is a stored one. Size has no such default, and neither has
    // CompressedSize for a compressed entry: their absence fails the read.
    if (status == TN_ERROR_DATA_NODE_NOT_FOUND) {
        compression = 0;
        status = TN_SUCCESS;
    }
    // The two accepted values are 0 for stored and 1 for zlib.
    if (status == TN_SUCCESS && compression > 1) status = TN_ERROR_INVALID_COMPRESSION_ALG;
    if (status == TN_SUCCESS) status = EntryNumber(object, number, "Size", &size);
    if (status == TN_SUCCESS && compression) status = EntryNumber(object, number, "CompressedSize", &storedSize);
    char path[TARN_SA_ENTRY_PATH_SIZE];
    TarnSecureArchiveEntryPath(number, path);
    TnStreamObject* out = nullptr;
    // Must come after DecryptIndex, which uses the same pair of readers and the same current zip
    // entry for itself.
    if (status == TN_SUCCESS) status = PrepareDecryption(object, path);
    if (status == TN_SUCCESS) status = CreateEntryStream(object, size, &out);
    // Built even when an earlier step failed and out is still null; it is not used then, as each
    // later step tests status.
    EntrySink sink(lib, out, compression != 0, storedSize, size);
    if (status == TN_SUCCESS) status = sink.Init();
    if (status == TN_SUCCESS) status = DecryptData(object, sink);
    // Compared while the entry's reader is still in the working slot. This matches certificates;
    // the signatures themselves are verified in VerifyOp.
    if (status == TN_SUCCESS && !SignedByIndexSigner(ctx->indexSigned, ctx->signedReader))
        status = TN_ERROR_ARCHIVE_READ;
    if (status == TN_SUCCESS) status = sink.Finish();
    if (status == TN_SUCCESS) status = RewindEntryStream(object, out);
    if (status == TN_SUCCESS) status = KeepSigned(object, false, number);
    if (status != TN_SUCCESS) {
        TarnSecureArchiveDestroyTempStream(&out);
        return status;
    }
    // Published last, so output that failed a size, signer or inflation check is destroyed and
    // never reaches StreamOut.
    ctx->entryOut = out;
    return TN_SUCCESS;
}

// ---- reading out ----

int StreamOut(TnStreamObject* stream, unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    TnStreamSize size = 0, position = 0;
    int status = TnStreamGetSize(stream, &size);
    if (status == TN_SUCCESS) status = TnStreamGetPosition(stream, &position);
    if (status != TN_SUCCESS) return status;
    // An empty entry therefore reports the end of the stream on its first read.
    if (position >= size) return TN_ERROR_END_OF_STREAM;
    // A zero-sized buffer asks for the length: at position 2000 of 5000 the answer is 3000, and
    // the position does not move.
    if (outputSize == 0) {
        *outputLength = size - position;
        return TN_ERROR_BUFFER_TOO_SMALL;
    }
    TnStreamSize got = 0;
    status = TnStreamRead(stream, output, outputSize, &got);
    *outputLength = got;
    return status;
}

int ReadInitOp(TnSecureArchiveObject* object)
{
    ReadCtx* ctx = Ctx(object);
    // Calling this again keeps the archive bytes collected so far.
    if (ctx->input) return TN_SUCCESS;
    int status = TarnSecureArchiveCreateTempStream(Lib(object), &ctx->buffer, &ctx->input);
    ctx->ownsInput = status == TN_SUCCESS;
    return Append(object, status);
}

int ReadUpdateOp(TnSecureArchiveObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* consumed,
                 unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    ReadCtx* ctx = Ctx(object);
    if (ctx->current == 0) {
        if (!inputLength) return Fail(object, TN_ERROR_INVALID_SECURE_ARCHIVE_ENTRY);
        // Bytes can be added neither before ReadInitOp nor after the zip has been opened over the
        // stream, as the zip reader would not expect its source to change.
        if (!ctx->input || ctx->zip) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
        int status = TnStreamWrite(ctx->input, input, inputLength);
        if (status == TN_SUCCESS && consumed) *consumed = inputLength;
        return Append(object, status);
    }
    if (inputLength) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    if (!outputLength) return Fail(object, TN_ERROR_NULL_ARG);
    int status = TN_SUCCESS;
    switch (ctx->current) {
        case TN_SA_ENTRY_SECURE:
            // Decrypts on demand, so after a recipient question the caller can set the choice and
            // simply repeat this read.
            status = DecryptSecureEntry(object);
            if (status == TN_SUCCESS) status = StreamOut(ctx->entryOut, output, outputSize, outputLength);
            break;
        case TN_SA_ENTRY_PLAIN:
            // Plain entries are inflated straight from the zip and their remaining length is not
            // known here, so the length query that StreamOut answers is refused.
            if (outputSize == 0) return Fail(object, TN_ERROR_BUFFER_TOO_SMALL);
            status = TnArchiveReadUpdate(ctx->zip, nullptr, 0, output, outputSize, outputLength);
            // The zip reader may signal the end by an empty success; it is turned into the same
            // end status as for the other kinds.
            if (status == TN_SUCCESS && *outputLength == 0) status = TN_ERROR_END_OF_STREAM;
            break;
        case TN_SA_ENTRY_MAIN:
            status = DecryptIndex(object);
            if (status == TN_SUCCESS) status = StreamOut(ctx->indexData, output, outputSize, outputLength);
            break;
        default:
            return Fail(object, TN_ERROR_INVALID_SECURE_ARCHIVE_ENTRY);
    }
    return Append(object, status);
}

// ---- parameters ----

int ChooseRecipient(TnSecureArchiveObject* object, const TnPkcs7RecipientIndex* choice)
{
    ReadCtx* ctx = Ctx(object);
    // A null choice withdraws the answer, so the next recipient question reaches the caller again.
    // The old identity stays referenced until it is replaced or the object is destroyed.
    if (!choice) {
        ctx->recipientChosen = false;
        return TN_SUCCESS;
    }
    // The index in the choice refers to the recipient list of a decryption already tried, so there
    // must have been one.
    if (!ctx->envReader) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    TnIdentityList* recipients = nullptr;
    TnIdentityObject* identity = nullptr;
    int status = TnGetPkcs7Param(ctx->envReader, TnPkcs7ParamRecipientList, &recipients);
    if (status == TN_SUCCESS) status = TnGetIdentityListIdentity(recipients, choice->index, &identity);
    // The list belongs to the enveloped reader, which the next PrepareDecryption destroys, so the
    // identity needs its own reference. It is taken before the old one is released, in case the
    // same identity is chosen again.
    if (status == TN_SUCCESS) status = TnAcquireObjectReference(identity);
    if (status != TN_SUCCESS) return Append(object, status);
    TnReleaseObjectReference(&ctx->chosen);
    ctx->chosen = identity;
    ctx->policy = choice->policy;
    ctx->storage = choice->storage;
    ctx->transport = choice->transport;
    // The choice stays in force for later decryptions too, so the secure entries do not raise the
    // question again if it suits them.
    ctx->recipientChosen = true;
    return TN_SUCCESS;
}

int SelectEntry(TnSecureArchiveObject* object, const TnSecureArchiveEntry* entry)
{
    ReadCtx* ctx = Ctx(object);
    int status = TN_SUCCESS;
    switch (entry->kind) {
        case TN_SA_ENTRY_SECURE:
        case TN_SA_ENTRY_MAIN:
            // Done at selection so that the recipient question comes up here, before the caller
            // starts reading.
            status = DecryptIndex(object);
            break;
        case TN_SA_ENTRY_PLAIN:
            if (!entry->path) return Fail(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
            status = OpenZip(object);
            if (status == TN_SUCCESS)
                status = TnSetArchiveParam(ctx->zip, TnArchiveParamCurrentEntryPath, (void*)entry->path);
            if (status != TN_SUCCESS) return Append(object, status);
            break;
        case TN_SA_ENTRY_END:
            break;
        default:
            return Fail(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
    }
    // Any other failure leaves the previous selection and its decrypted stream in place.
    if (status != TN_SUCCESS && status != TN_ERROR_CHOOSE_RECIPIENT) return Append(object, status);
    // After the recipient question the selection stands, so that reading (or selecting) again
    // repeats the decryption with the chosen recipient.
    TarnSecureArchiveDestroyTempStream(&ctx->entryOut);
    ctx->current = entry->kind;
    // Left unchanged by the other kinds, so the entry parameters in GetParam go on referring to
    // the secure entry selected last.
    if (entry->kind == TN_SA_ENTRY_SECURE) ctx->number = entry->number;
    return status;
}

int SetParam(TnSecureArchiveObject* object, int id, void* info)
{
    ReadCtx* ctx = Ctx(object);
    switch (id) {
        case TARN_SA_RECIPIENT_INDEX:
            return ChooseRecipient(object, static_cast<TnPkcs7RecipientIndex*>(info));
        case TARN_SA_BUFFER_TYPE:
            // Copied by value, null meaning memory. It affects temporary streams created from now
            // on; those that exist keep their kind.
            ctx->buffer =
                info ? *static_cast<TnBufferTypeInfo*>(info) : TnBufferTypeInfo{TN_SA_BUFFER_MEMORY, nullptr, nullptr};
            // Temporary streams are created by the reader itself, so a stream given by the caller
            // is not kept.
            ctx->buffer.stream = nullptr;
            return TN_SUCCESS;
        case TARN_SA_CURRENT_ENTRY:
            return SelectEntry(object, static_cast<TnSecureArchiveEntry*>(info));
        case TARN_SA_SURRENDER:
            // Stored on the archive object and handed to the PKCS#7 readers by PrepareDecryption,
            // so it takes effect from the next decryption.
            return Append(object, TarnSetObjectSurrender(object, static_cast<TnSurrenderInfo*>(info),
                                                         TN_CODE_SECURE_ARCHIVE_SET, TN_CODE_SECURE_ARCHIVE_SET, 0));
        default:
            return Fail(object, TN_ERROR_INVALID_SET);
    }
}

int Remaining(TnStreamObject* stream, uint32_t* out)
{
    TnStreamSize size = 0, position = 0;
    int status = TnStreamGetSize(stream, &size);
    if (status == TN_SUCCESS) status = TnStreamGetPosition(stream, &position);
    // A position at or past the end gives 0 instead of wrapping round in the unsigned subtraction.
    if (status == TN_SUCCESS) *out = position < size ? size - position : 0;
    return status;
}

int GetParam(TnSecureArchiveObject* object, int id, void* out)
{
    ReadCtx* ctx = Ctx(object);
    int status = TN_SUCCESS;
    switch (id) {
        case TARN_SA_RECIPIENT_LIST:
        case TARN_SA_RECIPIENT_INFO_LIST:
            // Available even when the decryption stopped at the recipient question, which is when
            // the caller needs the list to choose from.
            if (!ctx->envReader) return Fail(object, TN_ERROR_GET_INFO_UNAVAILABLE);
            status = TnGetPkcs7Param(
                ctx->envReader,
                id == TARN_SA_RECIPIENT_LIST ? TnPkcs7ParamRecipientList : TnPkcs7ParamRecipientInfoList, out);
            break;
        case TARN_SA_MESSAGE_TIME:
        case TARN_SA_SIGNER_LIST:
            // Describes whichever decryption was completed last, the index or a secure entry, and
            // not necessarily the entry now selected.
            if (!ctx->lastSigned) return Fail(object, TN_ERROR_GET_INFO_UNAVAILABLE);
            status = TnGetPkcs7Param(
                ctx->lastSigned, id == TARN_SA_MESSAGE_TIME ? TnPkcs7ParamSigningTime : TnPkcs7ParamSignerList, out);
            break;
        case TARN_SA_FILE_NAME:
        case TARN_SA_FILE_SIZE:
        case TARN_SA_ARCHIVE_ATTRIBUTE:
        case TARN_SA_ENTRY_ATTRIBUTE:
        case TARN_SA_ATTRIBUTES_NODE:
        case TARN_SA_ENTRY_COUNT: {
            // Even a query may decrypt, and so may return the recipient question like a read.
            status = DecryptIndex(object);
            if (status != TN_SUCCESS) break;
            if (id == TARN_SA_FILE_NAME) {
                status = EntryAttribute(object, ctx->number, "Name", static_cast<const char**>(out));
            } else if (id == TARN_SA_FILE_SIZE) {
                status = EntryNumber(object, ctx->number, "Size", static_cast<uint32_t*>(out));
            } else if (id == TARN_SA_ENTRY_ATTRIBUTE) {
                auto* attribute = static_cast<TnSecureArchiveAttribute*>(out);
                if (!attribute->name) return Fail(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
                status = EntryAttribute(object, ctx->number, attribute->name, &attribute->value);
            } else if (id == TARN_SA_ARCHIVE_ATTRIBUTE) {
                auto* attribute = static_cast<TnSecureArchiveAttribute*>(out);
                if (!attribute->name) return Fail(object, TN_ERROR_INVALID_ASSOCIATED_INFO);
                TnDataNodeObject* node = nullptr;
                status = TnDataNodeResolveChild(ctx->tree, attribute->name, 0, &node);
                if (status == TN_SUCCESS) status = TnDataNodeGetStringValue(node, &attribute->value);
            } else if (id == TARN_SA_ATTRIBUTES_NODE) {
                *static_cast<TnDataNodeObject**>(out) = ctx->tree;
            } else {
                TnDataNodeObject* list = nullptr;
                int count = 0;
                // A missing list means there are no secure entries: count stays 0 and the call
                // succeeds.
                if (TnDataNodeLookupChild(ctx->tree, "Attachments", &list) == TN_SUCCESS)
                    status = TnDataNodeGetChildCount(list, &count);
                *static_cast<uint32_t*>(out) = uint32_t(count);
            }
            break;
        }
        case TARN_SA_REMAINING_OUTPUT:
            if (ctx->current == TN_SA_ENTRY_MAIN) {
                status = DecryptIndex(object);
                if (status == TN_SUCCESS) status = Remaining(ctx->indexData, static_cast<uint32_t*>(out));
            } else if (ctx->current == TN_SA_ENTRY_SECURE) {
                // The length is known only once the entry has been decrypted in full, so this does
                // all the work that the first read would do.
                status = DecryptSecureEntry(object);
                if (status == TN_SUCCESS) status = Remaining(ctx->entryOut, static_cast<uint32_t*>(out));
            } else if (ctx->current == TN_SA_ENTRY_PLAIN) {
                return Fail(object, TN_ERROR_UNSUPPORTED);
            } else {
                return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
            }
            break;
        default:
            return Fail(object, TN_ERROR_INVALID_GET);
    }
    // Asking for an attribute that the index lacks is a normal query, so its answer is returned
    // without a log entry.
    if (status == TN_ERROR_DATA_NODE_NOT_FOUND) return status;
    return Append(object, status);
}

// Every entry decrypted so far, the index first, must verify; the entries' signers were checked
// against the index's when they were decrypted.
int VerifyOp(TnSecureArchiveObject* object, const TarnSaVerifyArgs* args, int* verified)
{
    ReadCtx* ctx = Ctx(object);
    *verified = 0;
    // Without a decrypted index there is no signer to measure the entries against.
    if (!ctx->indexSigned) return Fail(object, TN_ERROR_INVALID_CALL_ORDER);
    // Position 0 is the index and position i is entry i - 1, hence the inclusive bound. With four
    // slots of which only entry 3 is filled, positions 0 and 4 are verified. Entries decrypted
    // later need another call.
    for (uint32_t i = 0; i <= ctx->entrySignedCount; ++i) {
        TnPkcs7Object* reader = i == 0 ? ctx->indexSigned : ctx->entrySigned[i - 1];
        if (!reader) continue;
        // A mismatch is a negative result and not a failure: the call succeeds with *verified
        // still 0. Errors are returned only when the check itself could not be carried out.
        if (i > 0 && !SignedByIndexSigner(ctx->indexSigned, reader)) return TN_SUCCESS;
        int one = 0;
        int status = TnPkcs7VerifyAll(reader, args->policy, args->storage, args->transport, args->certVerifyCtx,
                                      args->verifyArg, args->verifyFailList, &one);
        if (status != TN_SUCCESS) return Append(object, status);
        // The failure list keeps the reasons of this entry.
        if (!one) return TN_SUCCESS;
    }
    *verified = 1;
    return TN_SUCCESS;
}

int ReadFinalOp(TnSecureArchiveObject*)
{
    // Nothing is left to do at the end of input, because the archive is opened when an entry or
    // the index is first needed.
    return TN_SUCCESS;
}

}  // namespace

int TnSecureArchiveImplRead(void* handleAddress, void* info, int code)
{
    int status = TN_SUCCESS;
    TnSecureArchiveObject* object = TarnSecureArchiveImplCheck(handleAddress, code, &status);
    if (!object) return status;
    TnLibCtx* lib = Lib(object);
    auto* ctx = static_cast<ReadCtx*>(TARN_ALLOC_ZERO(lib, sizeof(ReadCtx), 0));
    if (!ctx) return Fail(object, TN_ERROR_MEMORY);
    // Attached before the read info is parsed, so that DestroyCtx can release whatever a failed
    // setup leaves behind.
    object->local = ctx;
    object->destroyCtx = DestroyCtx;
    // Memory is the default until TARN_SA_BUFFER_TYPE is set, which has to happen before
    // ReadInitOp if the collected archive is to use another kind.
    ctx->buffer = TnBufferTypeInfo{TN_SA_BUFFER_MEMORY, nullptr, nullptr};
    status = TarnMakeFormatReadInfo(lib, static_cast<const TnPkcs7ReadInfo*>(info), &ctx->readInfo, nullptr);
    if (status != TN_SUCCESS) return Append(object, status);
    object->setParam = SetParam;
    object->getParam = GetParam;
    object->readInit = ReadInitOp;
    object->readUpdate = ReadUpdateOp;
    object->readFinal = ReadFinalOp;
    object->verify = VerifyOp;
    // Marked as configured last, once all the operations are in place.
    TarnSetConfigured(object);
    return TN_SUCCESS;
}
