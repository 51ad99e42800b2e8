// Recognising a PDF container and taking the protected file out of it.
#include <zlib.h>

#include <cstring>
#include <new>

#include "baselib/KrBase.h"
#include "baselib/KrBasePDF.h"

namespace KrBasePDF {

namespace {

// SkipToTrailer refuses a subsection whose last object number reaches this bound, while
// ChecksumByReference refuses only numbers above it.
constexpr std::int64_t kMaxObjectNumber = 8388607;
// Upper size of one read or write when file data is copied or inflated, so memory use doesn't grow
// with the file.
constexpr std::size_t kCopyBlock = 64 * 1024;

// Takes an int so that a negative result from Get can be passed in and is simply no digit.
bool IsDigit(int c)
{
    return c >= '0' && c <= '9';
}

// Walks the subsections of the section at `sectionOffset` to its "trailer" keyword: 0 with the
// stream after it, or the number of the failing step. At most 20 subsections are skipped.
int SkipToTrailer(InputStream& stream, std::int64_t sectionOffset, HRESULT* hr)
{
    // The results 4 to 17 fill the gap between steps 3 and 18 of IsEncryptedDataAttachmentInPDF,
    // which passes them on unchanged, so the two numberings must be kept in step.
    if (!TrySeekTo(stream, sectionOffset, hr)) return 4;
    try {
        SeekForwardToString(stream, "xref", 50);
    } catch (const AnyException&) {
        return 5;
    }
    for (int subsection = 0; subsection < 20; ++subsection) {
        std::int64_t first = 0, count = 0;
        try {
            first = ReadNumber(stream);
        } catch (const AnyException&) {
            return 6;
        }
        try {
            count = ReadNumber(stream);
        } catch (const AnyException&) {
            return 7;
        }
        // The header gives the first object number and the count: "0 6" covers objects 0 to 5. The
        // bound is tested before count is multiplied below.
        if (first + count - 1 >= kMaxObjectNumber) return 8;
        if (count < 1) return 11;
        try {
            SkipLineEnds(stream);
        } catch (const AnyException&) {
            return 9;
        }
        try {
            // An entry of a classic cross-reference table takes exactly 20 bytes with its line
            // end, so six entries are passed over by skipping 120 bytes without reading them.
            SkipInStream(stream, count * 20);
        } catch (const AnyException&) {
            return 10;
        }
        try {
            SkipLineEnds(stream);
        } catch (const AnyException&) {
            return 12;
        }
        HRESULT readResult = S_OK;
        // One byte decides what follows: a digit opens another subsection, a 't' can only be the
        // start of "trailer". Both branches step back by one byte, so that the next reader sees
        // the token whole.
        int c = stream.Get(&readResult);
        if (c < 0) {
            if (hr) *hr = readResult;
            return 13;
        }
        if (IsDigit(c)) {
            try {
                SkipInStream(stream, -1);
            } catch (const AnyException&) {
                return 14;
            }
            continue;
        }
        if (c != 't') return 15;
        try {
            SkipInStream(stream, -1);
        } catch (const AnyException&) {
            return 16;
        }
        break;
    }
    try {
        // Also reached when the loop ends after its twentieth subsection without having met a 't';
        // then this bounded search alone decides between success and 17.
        SeekForwardToString(stream, "trailer", 50);
    } catch (const AnyException&) {
        return 17;
    }
    return 0;
}

// Returns the text between `from` and `end`, without `end` itself. If the terminator is missing
// the result is empty, so a cut-off comment is never returned as a whole one.
std::u16string TextAfter(const std::string& bytes, std::size_t from, char end)
{
    std::size_t stop = bytes.find(end, from);
    if (stop == std::string::npos) return {};
    return KrBase::WStringFromA(bytes.substr(from, stop - from));
}

std::u16string CommentFromHeader(InputStream& stream)
{
    try {
        SeekTo(stream, 0);
        SeekForwardToString(stream, "%PDF", 2000);
        // Everything from the start of the file to the point where the search stopped is read
        // again in one piece, since the marker is looked for in those bytes.
        std::int64_t end = stream.Position();
        std::string head(static_cast<std::size_t>(end), '\0');
        std::size_t got = 0;
        SeekTo(stream, 0);
        if (!stream.Read(head.data(), head.size(), &got) || got != head.size()) return {};
        std::size_t marker = head.find("%Orvanta");
        if (marker == std::string::npos) return {};
        // Only the percent sign is skipped, so the returned text begins with the marker word
        // itself and runs to the carriage return. CommentFromInformation, by contrast, returns
        // just what stands in the brackets.
        return TextAfter(head, marker + 1, '\r');
    } catch (const AnyException&) {
        return {};
    }
}

std::u16string CommentFromInformation(InputStream& stream)
{
    try {
        std::int64_t section = ReadStartXref(stream);
        if (SkipToTrailer(stream, section, nullptr) != 0) return {};
        std::int64_t trailer = stream.Position();
        std::int64_t info = GetNumberForKey(stream, "Info", true);
        // Keys of a dictionary may stand in any order, so the search for "Size" starts again from
        // the trailer instead of from where "Info" was found.
        SeekTo(stream, trailer);
        std::int64_t size = GetNumberForKey(stream, "Size", true);
        SeekToObject(stream, info, size, section);
        std::string dictionary = ReadDictionary(stream);
        std::size_t entry = dictionary.find("/Orvanta(");
        if (entry == std::string::npos) return {};
        // The 9 is the length of "/Orvanta(", so the text starts right after the opening bracket.
        return TextAfter(dictionary, entry + 9, ')');
    } catch (const AnyException&) {
        return {};
    }
}

// The number after `key` inside a dictionary's text when the key stands there as a whole name.
bool DeclaredNumber(const std::string& dictionary, const std::string& key, std::uint64_t& value)
{
    // Tries each occurrence of the key until a number follows it. In "/DLx 5 /DL 20" the first
    // match is passed over because a letter follows, and the second gives 20. A digit directly
    // after the key is accepted as the value, so "/DL20" gives 20 as well.
    for (std::size_t at = dictionary.find(key); at != std::string::npos; at = dictionary.find(key, at + 1)) {
        std::size_t i = at + key.size();
        if (i < dictionary.size() && (std::isalnum(static_cast<unsigned char>(dictionary[i])) != 0) &&
            !IsDigit(dictionary[i])) {
            continue;  // a longer name
        }
        while (i < dictionary.size() && (dictionary[i] == ' ' || dictionary[i] == '\r' || dictionary[i] == '\n')) ++i;
        if (i >= dictionary.size() || !IsDigit(dictionary[i])) continue;
        std::uint64_t v = 0;
        for (; i < dictionary.size() && IsDigit(dictionary[i]); ++i) {
            // Checked before multiplying, so that v * 10 + 9 still fits into 64 bits; the largest
            // number accepted is 18446744073709551609. A longer one ends the search with false,
            // and `value` stays untouched, as on any other failure.
            if (v > (UINT64_MAX - 9) / 10) return false;
            v = v * 10 + static_cast<std::uint64_t>(dictionary[i] - '0');
        }
        value = v;
        return true;
    }
    return false;
}

// A short write counts as a failure just like an error code. The size is narrowed to ULONG, which
// holds because callers pass at most one block of kCopyBlock bytes.
void WriteAll(IStream* destination, const char* data, std::size_t size)
{
    ULONG written = 0;
    if (FAILED(destination->Write(data, static_cast<ULONG>(size), &written)) || written != size) {
        throw UnexpectedException();
    }
}

// Inflates at most `length` bytes of the source; fails on damaged or cut data and when the output
// passes `limit` (when given). Stops without failing once `prefix` bytes have been written.
void Inflate(InputStream& source, IStream* destination, std::int64_t length, const std::uint64_t* limit,
             std::uint64_t prefix)
{
    // Frees zlib's state on every way out, including the throws below. `ready` stays false if
    // inflateInit fails, so inflateEnd runs only on a state that was set up.
    struct Inflater {
        z_stream z{};
        bool ready = false;
        ~Inflater()
        {
            if (ready) inflateEnd(&z);
        }
    } inflater;
    if (inflateInit(&inflater.z) != Z_OK) throw UnexpectedException();
    inflater.ready = true;
    std::vector<unsigned char> in(kCopyBlock), out(kCopyBlock);
    std::int64_t remaining = length;
    std::uint64_t produced = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        // Input is refilled only when zlib has used up the last block, and `remaining` counts the
        // source bytes not yet read.
        if (inflater.z.avail_in == 0) {
            if (remaining == 0) throw UnexpectedException();  // the data stops before its end
            std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(remaining, in.size()));
            std::size_t got = 0;
            if (!source.Read(in.data(), want, &got) || got != want) throw UnexpectedException();
            remaining -= static_cast<std::int64_t>(got);
            inflater.z.next_in = in.data();
            inflater.z.avail_in = static_cast<uInt>(got);
        }
        inflater.z.next_out = out.data();
        inflater.z.avail_out = static_cast<uInt>(out.size());
        status = inflate(&inflater.z, Z_NO_FLUSH);
        // Z_BUF_ERROR only says that no progress was possible this time, which can happen when the
        // input block is exhausted; the next turn refills it.
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) throw UnexpectedException();
        std::size_t made = out.size() - inflater.z.avail_out;
        // The prefix is tested before the limit, so a turn that reaches it ends the work even if
        // the output would pass the limit. With a prefix of 100 and a first turn that makes 65536
        // bytes, 100 are written and the rest is dropped. As `produced` stays below `prefix` up to
        // here, the subtraction can't wrap.
        if (produced + made >= prefix) {
            WriteAll(destination, reinterpret_cast<const char*>(out.data()),
                     static_cast<std::size_t>(prefix - produced));
            return;
        }
        produced += made;
        // Tested before the write, so the block that passes the limit never reaches the
        // destination. Output of exactly the limit is accepted.
        if (limit && produced > *limit) throw UnexpectedException();
        if (made) WriteAll(destination, reinterpret_cast<const char*>(out.data()), made);
        // With input left and a whole empty output block on offer, no progress now means none
        // later, so the loop would not end without this.
        if (status == Z_BUF_ERROR && inflater.z.avail_in != 0) throw UnexpectedException();
    }
}

}  // namespace

// Prefers the comment from the file's header and walks the cross-reference table only if that
// gives nothing. Every failure ends in an empty string, so a caller can't tell it from a file
// without a comment.
std::u16string GetPDFOrvantaComment(const std::u16string& path)
{
    if (KrBase::LoweredExtensionFromFilepath(path) != u"pdf" || KrBase::IsWPXPDFReaderDisabled()) return {};
    std::unique_ptr<InputStream> stream = InputStream::Open(path);
    if (!stream) return {};
    std::u16string comment = CommentFromHeader(*stream);
    if (!comment.empty()) return comment;
    return CommentFromInformation(*stream);
}

// Returns 0, or the number of the step that failed. `comment` is emptied first and assigned only
// after a complete read, so it is empty after any failure.
int GetPDFOrvantaComment2(const std::u16string& path, std::u16string& comment)
{
    comment.clear();
    if (path.empty()) return 1;
    if (KrBase::LoweredExtensionFromFilepath(path) != u"pdf") return 2;
    if (KrBase::IsWPXPDFReaderDisabled()) return 3;
    std::unique_ptr<InputStream> stream = InputStream::Open(path);
    if (!stream) return 4;
    static const std::string open = "<pdfx:Orvanta>", close = "</pdfx:Orvanta>";
    std::int64_t start = 0, end = 0;
    if (!FindString(stream.get(), open.c_str(), &start)) return 5;
    if (!FindString(stream.get(), close.c_str(), &end)) return 6;
    if (end < start) return 7;
    // FindString reports where a match begins, so the tag's own 14 characters are added. With the
    // opening tag at 1000 and the closing one at 1020, the text is the six bytes from 1014.
    std::int64_t textStart = start + static_cast<std::int64_t>(open.size());
    if (end < textStart) return 8;
    // The searches leave the stream elsewhere, so it has to be placed on the text before the read.
    if (!TrySeekTo(*stream, textStart)) return 9;
    std::string text;
    try {
        text.resize(static_cast<std::size_t>(end - textStart));
    } catch (const std::bad_alloc&) {
        return 10;
    }
    std::size_t got = 0;
    if (!stream->Read(text.data(), text.size(), &got)) return 11;
    if (got != text.size()) return 12;
    comment = KrBase::WStringFromA(text);
    return 0;
}

bool IsEncryptedDataAttachmentInPDF(const std::u16string& path, int* error, HRESULT* hr)
{
    // Holds the number to report if a call throws, so it must be set before the call it stands
    // for. One step may cover several calls, as 22 does for reaching the root object and reading
    // its "Names".
    int step = 0;
    HRESULT status = S_OK;
    // Captures `status` by reference, so `hr` gets whatever Open or SkipToTrailer stored there
    // last.
    auto result = [&](int number) {
        if (error) *error = number;
        if (hr) *hr = status;
        return number == 0;
    };
    if (error) *error = 0;
    if (hr) *hr = S_OK;
    try {
        if (KrBase::IsWPXPDFReaderDisabled()) return result(1);
        std::unique_ptr<InputStream> stream = InputStream::Open(path, &status);
        if (!stream) return result(2);
        InputStream& s = *stream;
        step = 3;
        std::int64_t section = ReadStartXref(s);
        if (int e = SkipToTrailer(s, section, &status)) return result(e);
        step = 18;
        std::int64_t trailer = StreamPosition(s);
        step = 19;
        std::int64_t root = GetNumberForKey(s, "Root", true);
        step = 20;
        SeekTo(s, trailer);
        step = 21;
        std::int64_t size = GetNumberForKey(s, "Size", true);
        step = 22;
        // From here the walk follows object references: the root leads to "Names", that to
        // "EmbeddedFiles", and the first reference in this tree to the dictionary of the attached
        // file.
        SeekToObject(s, root, size, section);
        std::int64_t names = GetNumberForKey(s, "Names");
        step = 23;
        SeekToObject(s, names, size, section);
        std::int64_t tree = GetNumberForKey(s, "EmbeddedFiles");
        step = 24;
        SeekToObject(s, tree, size, section);
        std::int64_t fileRef = GetFirstNameReference(s, 200);
        step = 25;
        SeekToObject(s, fileRef, size, section);
        step = 26;
        std::string text = ReadDictionary(s);
        // Only the first attachment is examined; a file whose first entry has another name gives
        // 27.
        if (text.find("EncryptedData.wpx") == std::string::npos) return result(27);
        return result(0);
    } catch (...) {
        // `step` is still 0 when the exception comes from the reader check or from opening the
        // file; that is reported as 2.
        return result(step ? step : 2);
    }
}

// Accepts a "version: " only if the word "stream" begins within the eight bytes before it, which
// leaves room for the six letters and a line end of two bytes. For a match at 508 the search
// starts at 500: "stream" at 500 or 501 is accepted, while one at 700 refuses the match and the
// scan goes on at 517.
bool FindEncryptedDataStart(InputStream& stream, std::int64_t* position)
{
    // The first "stream" at or after the last candidate's start minus 8: still the first one for
    // a later candidate as long as it does not lie before that candidate's start minus 8, which
    // keeps the scan linear however many candidates the data holds.
    std::int64_t keyword = -1;
    for (;;) {
        std::int64_t version = 0;
        if (!FindString(&stream, "version: ", &version)) return false;
        if (version < 8 || !stream.Seek(version - 8)) return false;
        if (keyword < version - 8) {
            if (!FindString(&stream, "stream", &keyword)) return false;
        }
        if (keyword < version) {
            // The stream is left at the start of the data, because FindEncryptedDataEnd searches
            // on from there; callers that pass no `position` depend on it.
            if (!stream.Seek(version)) return false;
            if (position) *position = version;
            return true;
        }
        if (!stream.Seek(version + 9)) return false;
    }
}

// Must be called with the stream at the data's start. The two bytes before "endstream" are taken
// as the line end and not as data: with the keyword at 9002 the data ends at 9000, and the stream
// is left there.
bool FindEncryptedDataEnd(InputStream& stream, std::int64_t* position)
{
    std::int64_t end = 0;
    if (!FindString(&stream, "endstream", &end)) return false;
    if (!TrySeekTo(stream, end - 2)) return false;
    if (position) *position = end - 2;
    return true;
}

namespace {

// Places the stream where the raw scan begins: at the embedded file that the cross-reference walk
// leads to, so that streams of the cover that begin like protected data are passed over; at the
// start of the file only when the walk leads nowhere.
bool SeekToRawScanStart(InputStream& stream)
{
    std::int64_t start = 0;
    try {
        start = FindEmbeddedFileOffset(stream);
    } catch (const AnyException&) {
        start = 0;
    }
    return TrySeekTo(stream, start);
}

}  // namespace

// Unlike IsEncryptedDataAttachmentInPDF it takes `hr` before `error`, has its own numbers 1 to 4,
// and checks no attachment name; it only asks whether the raw scan finds a start and an end.
bool IsEncryptedDataAttachmentInPDF2(const std::u16string& path, HRESULT* hr, int* error)
{
    if (hr) *hr = S_OK;
    if (error) *error = 0;
    auto fail = [&](int number) {
        if (error) *error = number;
        return false;
    };
    if (path.empty()) return fail(1);
    std::unique_ptr<InputStream> stream = InputStream::Open(path, hr);
    if (!stream) return fail(2);
    if (!SeekToRawScanStart(*stream) || !FindEncryptedDataStart(*stream, nullptr)) return fail(3);
    if (!FindEncryptedDataEnd(*stream, nullptr)) return fail(4);
    return true;
}

// The destination is opened only after the data has been located, so results 1 to 5 leave an
// existing file alone. From then on STGM_CREATE replaces it, and after 7 or 8 it may hold only
// part of the data.
int ExtractEncryptedDataAttachment(const std::u16string& source, const std::u16string& destination)
{
    if (source.empty() || destination.empty()) return 1;
    std::unique_ptr<InputStream> stream = InputStream::Open(source);
    if (!stream) return 2;
    std::int64_t start = 0, end = 0;
    if (!SeekToRawScanStart(*stream) || !FindEncryptedDataStart(*stream, &start)) return 3;
    if (!FindEncryptedDataEnd(*stream, &end) || end < start) return 4;
    // The search for the end has moved the stream, so it goes back before copying.
    if (!TrySeekTo(*stream, start)) return 5;
    platform::com::ComPtr<IStream> out;
    if (FAILED(SHCreateStreamOnFileEx(destination.c_str(), STGM_WRITE | STGM_CREATE, FILE_ATTRIBUTE_NORMAL, FALSE,
                                      nullptr, &out)) ||
        !out) {
        return 6;
    }
    std::vector<char> block(kCopyBlock);
    // 150000 bytes, for example, are copied as 65536, 65536 and 18928.
    for (std::int64_t remaining = end - start; remaining > 0;) {
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(remaining, block.size()));
        std::size_t got = 0;
        // A short read means the data is not all there: never report a partial copy as the file.
        if (!stream->Read(block.data(), want, &got) || got != want) return 7;
        ULONG written = 0;
        if (FAILED(out->Write(block.data(), static_cast<ULONG>(got), &written)) || written != got) return 8;
        remaining -= static_cast<std::int64_t>(got);
    }
    if (FAILED(out->Commit(STGC_DEFAULT))) return 8;
    return 0;
}

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The digest string at text[at] (blanks before it skipped): "<", 32 hexadecimal digits, ">".
StatedChecksum DigestString(const std::string& text, std::size_t at, std::array<unsigned char, 16>& md5)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\r' || text[at] == '\n')) ++at;
    if (at >= text.size() || text[at] != '<') return StatedChecksum::kMalformed;
    const std::size_t end = text.find('>', at);
    // Exactly 32 characters must stand between the brackets, two for each byte of `md5`, which
    // also keeps the indexes below in front of the closing bracket.
    if (end == std::string::npos || end - at - 1 != 2 * md5.size()) return StatedChecksum::kMalformed;
    for (std::size_t i = 0; i < md5.size(); ++i) {
        const int high = HexValue(text[at + 1 + 2 * i]), low = HexValue(text[at + 2 + 2 * i]);
        if (high < 0 || low < 0) return StatedChecksum::kMalformed;
        // "4a" gives 4 * 16 + 10 = 74. Bytes are stored as they are decoded, so a bad digit later
        // on leaves `md5` partly changed; it is meaningful only with kFound.
        md5[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return StatedChecksum::kFound;
}

// The /CheckSum of the embedded file stream's dictionary, reached through the cross-reference
// tables; throws where the walk fails.
StatedChecksum ChecksumByReference(InputStream& stream, std::array<unsigned char, 16>& md5)
{
    const std::string key = "/CheckSum";
    SeekTo(stream, FindEmbeddedFileOffset(stream));
    const std::string dictionary = ReadDictionary(stream);
    const std::size_t at = dictionary.find(key);
    if (at == std::string::npos) return StatedChecksum::kNone;
    std::uint64_t object = 0;
    // The value may stand in place as "<...>" or be a reference. For "/CheckSum 12 0 R" the number
    // 12 is read and object 12 looked up, whose dictionary must again hold the key; without a
    // number the digest is parsed right here.
    if (!DeclaredNumber(dictionary.substr(at), key, object)) return DigestString(dictionary, at + key.size(), md5);
    if (object > static_cast<std::uint64_t>(kMaxObjectNumber)) return StatedChecksum::kNone;
    SeekToObject(stream, static_cast<std::int64_t>(object));
    const std::string holder = ReadDictionary(stream);
    const std::size_t inner = holder.find(key);
    if (inner == std::string::npos) return StatedChecksum::kNone;
    return DigestString(holder, inner + key.size(), md5);
}

}  // namespace

StatedChecksum ReadEmbeddedFileChecksum(const std::u16string& path, std::array<unsigned char, 16>& md5)
{
    std::unique_ptr<InputStream> stream = InputStream::Open(path);
    if (!stream) return StatedChecksum::kNone;
    try {
        // Only an exception leads on to the raw scan. A walk that succeeds but finds no checksum,
        // or a malformed one, gives the final answer.
        return ChecksumByReference(*stream, md5);
    } catch (const AnyException&) {
    }
    // The tables lead nowhere: the checksum object stands after the protected data the raw scan
    // finds, as the container's writer places it.
    const std::string marker = "<</CheckSum";
    std::int64_t at = 0;
    if (!SeekToRawScanStart(*stream) || !FindEncryptedDataStart(*stream, nullptr) ||
        !FindEncryptedDataEnd(*stream, nullptr) || !FindString(stream.get(), marker.c_str(), &at) ||
        !stream->Seek(at)) {
        return StatedChecksum::kNone;
    }
    // Room for the marker, 32 digits, both brackets and two blanks: 11 + 32 + 4 = 47 bytes.
    std::string text(marker.size() + 2 * md5.size() + 4, '\0');
    std::size_t got = 0;
    if (!stream->Read(text.data(), text.size(), &got)) return StatedChecksum::kNone;
    // Near the end of the file fewer bytes may arrive; the text is cut to them, and DigestString
    // reports kMalformed if the closing bracket is then missing.
    text.resize(got);
    return DigestString(text, marker.size(), md5);
}

void InflateStreamObject(const std::u16string& source, const std::u16string& destination)
{
    // As a prefix, the largest value means the whole stream.
    InflateStreamObject(source, destination, UINT64_MAX);
}

void InflateStreamObject(const std::u16string& source, const std::u16string& destination, std::uint64_t prefix)
{
    std::unique_ptr<InputStream> stream = InputStream::Open(source);
    if (!stream) throw FileOpenException(source);
    // Located before the destination is created, so a failing walk throws without touching an
    // existing file there.
    std::int64_t object = FindEmbeddedFileOffset(*stream);
    platform::com::ComPtr<IStream> out;
    if (FAILED(SHCreateStreamOnFileEx(destination.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE,
                                      FILE_ATTRIBUTE_NORMAL, TRUE, nullptr, &out)) ||
        !out) {
        throw FileCreateException(destination);
    }
    SeekTo(*stream, object);
    std::string dictionary = ReadDictionary(*stream);
    bool compressed = dictionary.find("FlateDecode") != std::string::npos;
    // Reading the dictionary moved the stream past its keys, so it returns to the object to look
    // up "Length".
    SeekTo(*stream, object);
    std::int64_t length = GetNumberForKey(*stream, "Length");
    // The data begins after the "stream" keyword and its line end; `length` counts from there, so
    // neither may be left unread.
    SeekForwardToString(*stream, "stream");
    SkipLineEnds(*stream);
    if (compressed) {
        // The declared size of the embedded file bounds what the inflater may produce.
        std::uint64_t declared = 0;
        // "/DL" is tried first and "/Size" only if that gives no number. With neither, the
        // inflater gets no limit and runs to the end of the data or to the prefix.
        bool bounded = DeclaredNumber(dictionary, "/DL", declared) || DeclaredNumber(dictionary, "/Size", declared);
        Inflate(*stream, out.Get(), length, bounded ? &declared : nullptr, prefix);
    } else {
        std::vector<char> block(kCopyBlock);
        // A negative length becomes 0 before the cast, which would otherwise turn it into a huge
        // count. The prefix is applied after that: a length of 100000 with a prefix of 4096 copies
        // 4096 bytes.
        for (std::int64_t remaining = static_cast<std::int64_t>(
                 std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(length, 0)), prefix));
             remaining > 0;) {
            std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(remaining, block.size()));
            std::size_t got = 0;
            if (!stream->Read(block.data(), want, &got) || got != want) throw UnexpectedException();
            WriteAll(out.Get(), block.data(), got);
            remaining -= static_cast<std::int64_t>(got);
        }
    }
    if (FAILED(out->Commit(STGC_DEFAULT))) throw UnexpectedException();
}

}  // namespace KrBasePDF
