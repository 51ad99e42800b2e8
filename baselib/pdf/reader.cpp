// The PDF container's byte source and the scanning primitives the container operations are made
// of. Every search here answers exactly as a byte-at-a-time scan would, but works on blocks.
#include <algorithm>
#include <cstring>
#include <limits>
#include <ostream>

#include "baselib/KrBasePDF.h"

namespace KrBasePDF {

namespace {

// Blocks start small, so that the many short looks into small files stay cheap, and grow while
// the reads run on sequentially, so that long scans go at the speed of large reads.
constexpr std::size_t kBlock = 256 * 1024;

// Being noreturn, it lets a function that returns a value, such as FindObjectOffset, end in Fail()
// without a return statement. FindStringOffset catches this exception type to turn a missing text
// into -1.
[[noreturn]] void Fail()
{
    throw UnexpectedException();
}

// Takes an int so that the -1 which Get gives at the end of the data can be tested like a byte; it
// is simply not a digit.
bool IsDigit(int c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// InputStream
// ---------------------------------------------------------------------------------------------

InputStream::InputStream(IStream* stream) : stream_(stream)
{
    if (stream_) {
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        ULARGE_INTEGER here;
        // A move of zero from the current place only asks where the stream stands. Reading starts
        // there, not at offset 0, and since the stream and reader positions agree, the first Fill
        // needs no seek.
        if (SUCCEEDED(stream_->Seek(zero, STREAM_SEEK_CUR, &here))) {
            position_ = streamPosition_ = bufferStart_ = static_cast<std::int64_t>(here.QuadPart);
        }
    }
}

InputStream::~InputStream() = default;

std::unique_ptr<InputStream> InputStream::Open(const std::u16string& path, HRESULT* hr)
{
    platform::com::ComPtr<IStream> stream;
    HRESULT result =
        path.empty() ? E_INVALIDARG
                     : SHCreateStreamOnFileEx(path.c_str(), STGM_READ, FILE_ATTRIBUTE_NORMAL, FALSE, nullptr, &stream);
    // Success without a stream becomes a failure, so a non-null result always wraps a real stream.
    if (SUCCEEDED(result) && !stream) result = E_FAIL;
    if (hr) *hr = result;
    if (FAILED(result)) return nullptr;
    return std::make_unique<InputStream>(stream.Get());
}

// Only the reader's own position changes here. The stream itself is moved by the next Fill, and
// only if the wanted byte lies outside the loaded block, which makes small steps back cheap.
bool InputStream::Seek(std::int64_t position, HRESULT* hr)
{
    if (!stream_ || position < 0) {
        if (hr) *hr = STG_E_INVALIDFUNCTION;
        return false;
    }
    // Positions past the end are allowed, as for the stream itself; the next read finds no data.
    position_ = position;
    if (hr) *hr = S_OK;
    return true;
}

// Unlike Seek, this has to move the stream, because only the stream knows its length;
// streamPosition_ is therefore updated together with position_.
bool InputStream::SeekEnd(HRESULT* hr)
{
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    ULARGE_INTEGER end;
    HRESULT result = stream_ ? stream_->Seek(zero, STREAM_SEEK_END, &end) : E_POINTER;
    if (hr) *hr = result;
    if (FAILED(result)) return false;
    position_ = streamPosition_ = static_cast<std::int64_t>(end.QuadPart);
    return true;
}

// Loads the block that starts at the current position.
bool InputStream::Fill(HRESULT* hr)
{
    if (!stream_) {
        if (hr) *hr = E_POINTER;
        return false;
    }
    // Sequential means that the new block starts exactly where the last one ended. Only then does
    // the block size double, so a jump elsewhere does not enlarge the reads.
    const bool sequential = bufferLength_ > 0 && position_ == bufferStart_ + static_cast<std::int64_t>(bufferLength_);
    if (sequential && blockSize_ < kBlock) blockSize_ *= 2;
    if (buffer_.size() < blockSize_) buffer_.resize(blockSize_);
    // The block is emptied before anything can fail, so after an error the old bytes are never
    // taken for those at the new start.
    bufferStart_ = position_;
    bufferLength_ = 0;
    atEnd_ = false;
    if (streamPosition_ != position_) {
        LARGE_INTEGER to;
        to.QuadPart = position_;
        HRESULT result = stream_->Seek(to, STREAM_SEEK_SET, nullptr);
        if (FAILED(result)) {
            if (hr) *hr = result;
            return false;
        }
        streamPosition_ = position_;
    }
    // A stream may hand out fewer bytes than asked for, so reading goes on until the block is
    // full. Only a read of zero bytes marks the end, so a block filled by the file's very last
    // bytes still leaves atEnd_ false.
    while (bufferLength_ < blockSize_) {
        ULONG got = 0;
        const auto asked = static_cast<ULONG>(blockSize_ - bufferLength_);
        HRESULT result = stream_->Read(buffer_.data() + bufferLength_, asked, &got);
        // A stream that claims more than it was asked for would have the reader look past its block.
        if (SUCCEEDED(result) && got > asked) result = STG_E_READFAULT;
        if (FAILED(result)) {
            bufferLength_ = 0;
            streamPosition_ = -1;  // unknown: seek before the next read
            if (hr) *hr = result;
            return false;
        }
        streamPosition_ += got;
        bufferLength_ += got;
        if (got == 0) {
            atEnd_ = true;
            break;
        }
    }
    return true;
}

// Reaching the end of the data is not an error: the result is true and *got is smaller than size.
// False means a failed read, with *got counting the bytes copied before it.
bool InputStream::Read(void* buffer, std::size_t size, std::size_t* got, HRESULT* hr)
{
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    if (hr) *hr = S_OK;
    while (done < size) {
        std::int64_t end = bufferStart_ + static_cast<std::int64_t>(bufferLength_);
        if (position_ < bufferStart_ || position_ >= end) {
            if (!Fill(hr)) {
                if (got) *got = done;
                return false;
            }
            if (bufferLength_ == 0) break;
            end = bufferStart_ + static_cast<std::int64_t>(bufferLength_);
        }
        std::size_t n = std::min<std::size_t>(size - done, static_cast<std::size_t>(end - position_));
        std::memcpy(out + done, buffer_.data() + (position_ - bufferStart_), n);
        done += n;
        position_ += static_cast<std::int64_t>(n);
    }
    if (got) *got = done;
    return true;
}

// Gives -1 both at the end of the data and on a failed read. As hr is written only on failure, a
// caller that must tell them apart sets it to S_OK first, as SkipLineEnds does.
int InputStream::Get(HRESULT* hr)
{
    if (position_ < bufferStart_ || position_ >= bufferStart_ + static_cast<std::int64_t>(bufferLength_)) {
        if (!Fill(hr) || bufferLength_ == 0) return -1;
    }
    // The cast to unsigned char keeps a byte 0xFF at 255, apart from the -1 that means no byte.
    return static_cast<unsigned char>(buffer_[static_cast<std::size_t>(position_++ - bufferStart_)]);
}

// Returns the absolute offset of the first match at or after the current position, or -1, and
// leaves the position as it was. A match must start before last; a negative last sets no bound.
std::int64_t InputStream::Find(const std::string& text, std::int64_t last)
{
    const std::size_t length = text.size();
    if (length == 0 || length > kBlock) return -1;
    while (blockSize_ < 2 * length) blockSize_ *= 2;
    std::int64_t p = position_;
    const std::int64_t saved = position_;
    for (;;) {
        if (last >= 0 && p >= last) break;
        std::int64_t end = bufferStart_ + static_cast<std::int64_t>(bufferLength_);
        // A new block is needed when p lies outside the loaded one, or when too few bytes are left
        // in it to hold the text and the end has not been seen.
        if (p < bufferStart_ || p >= end || (end - p < static_cast<std::int64_t>(length) && !atEnd_)) {
            position_ = p;
            if (!Fill(nullptr)) break;
            end = bufferStart_ + static_cast<std::int64_t>(bufferLength_);
        }
        std::size_t available = static_cast<std::size_t>(end - p);
        if (available < length) break;
        const char* from = buffer_.data() + (p - bufferStart_);
        const void* hit = memmem(from, available, text.data(), length);
        if (hit) {
            std::int64_t at = p + (static_cast<const char*>(hit) - from);
            if (last >= 0 && at >= last) break;
            position_ = saved;
            return at;
        }
        if (atEnd_) break;  // nothing more to read
        // The last length - 1 bytes are searched again, since a match may begin in them and end in
        // the next block. With a 9-byte text and a block ending at 65536, the search resumes at
        // 65528.
        p = end - static_cast<std::int64_t>(length) + 1;
    }
    position_ = saved;
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Primitives
// ---------------------------------------------------------------------------------------------

void SeekTo(InputStream& stream, std::int64_t offset)
{
    if (!stream.Seek(offset) || stream.Position() != offset) Fail();
}

// Reports failure through the result instead of throwing; a seek that succeeds but lands elsewhere
// becomes E_FAIL.
bool TrySeekTo(InputStream& stream, std::int64_t offset, HRESULT* hr)
{
    HRESULT result = S_OK;
    bool ok = stream.Seek(offset, &result) && stream.Position() == offset;
    if (hr) *hr = ok ? S_OK : (FAILED(result) ? result : E_FAIL);
    return ok;
}

void SeekToEnd(InputStream& stream)
{
    if (!stream.SeekEnd()) Fail();
}

void SkipInStream(InputStream& stream, std::int64_t count)
{
    std::int64_t here = stream.Position();
    // The overflow test comes before the addition, because a signed sum that overflows is
    // undefined. A negative count steps back, but never to before offset 0: from 4, a count of -5
    // fails.
    if ((count > 0 && here > std::numeric_limits<std::int64_t>::max() - count) || here + count < 0) Fail();
    if (!stream.Seek(here + count)) Fail();
}

std::int64_t StreamPosition(InputStream& stream)
{
    return stream.Position();
}

std::int64_t StreamPosition(std::ostream& stream)
{
    if (!stream.good()) return -1;
    return static_cast<std::int64_t>(stream.tellp());
}

void SkipLineEnds(InputStream& stream)
{
    for (;;) {
        HRESULT hr = S_OK;
        int c = stream.Get(&hr);
        if (c < 0) {
            if (FAILED(hr)) Fail();
            return;
        }
        if (c != '\r' && c != '\n') {
            // Puts back the first byte that is not a line end, so the caller reads it next.
            SkipInStream(stream, -1);
            return;
        }
    }
}

bool FindString(InputStream* stream, const char* text, std::int64_t* position)
{
    if (!stream || !text || !*text) return false;
    std::int64_t at = stream->Find(text);
    if (at < 0) return false;
    // Leaves the stream at the first byte of the match, whereas SeekForwardToString goes past it.
    // When nothing is found, the position is unchanged.
    if (!stream->Seek(at)) return false;
    if (position) *position = at;
    return true;
}

void SeekForwardToString(InputStream& stream, const std::string& text, std::int64_t limit)
{
    if (text.empty()) Fail();
    std::int64_t last = -1;
    // Find's bound is exclusive, hence the + 1: from position 0, a limit of 2 gives last = 3 and
    // accepts matches starting at 0, 1 or 2.
    if (limit >= 0) last = stream.Position() + limit + 1;
    std::int64_t at = stream.Find(text, last);
    if (at < 0) Fail();
    SeekTo(stream, at + static_cast<std::int64_t>(text.size()));
}

// Skips whatever precedes the first digit, a minus sign included, so the result is never negative.
// On "12 0 R" a first call gives 12 and a second gives 0.
std::int64_t ReadNumber(InputStream& stream)
{
    int c;
    do {
        c = stream.Get();
        if (c < 0) Fail();
    } while (!IsDigit(c));
    std::int64_t value = 0;
    while (IsDigit(c)) {
        // Checked before multiplying, so that value * 10 + 9 still fits into 64 bits.
        if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) Fail();
        value = value * 10 + (c - '0');
        c = stream.Get();
        if (c < 0) Fail();  // the data ends before the number does
    }
    SkipInStream(stream, -1);
    return value;
}

// For a reference such as "/Root 1 0 R" the result is the object number, 1. With limited set, "<<"
// must start within 30 bytes and the key within 300 bytes after it.
std::int64_t GetNumberForKey(InputStream& stream, const std::string& key, bool limited)
{
    SeekForwardToString(stream, "<<", limited ? 30 : -1);
    SeekForwardToString(stream, "/" + key, limited ? 300 : -1);
    return ReadNumber(stream);
}

void SeekPastKey(InputStream& stream, const std::string& key)
{
    SeekForwardToString(stream, "<<");
    SeekForwardToString(stream, "/" + key);
}

// For "<</Names[(EncryptedData.wpx)10 0 R]>>" the result is 10. The name is skipped by counting
// parentheses, so that digits inside it are not taken for the reference.
std::int64_t GetFirstNameReference(InputStream& stream, std::int64_t limit)
{
    SeekForwardToString(stream, "<<");
    SeekForwardToString(stream, "(");
    std::int64_t depth = 1;
    for (std::int64_t read = 0; depth > 0; ++read) {
        if (limit >= 0 && read > limit) Fail();
        int c = stream.Get();
        if (c < 0) Fail();
        if (c == '(') ++depth;
        if (c == ')') --depth;
    }
    return ReadNumber(stream);
}

std::string ReadDictionary(InputStream& stream)
{
    SeekForwardToString(stream, "<<");
    std::string text = "<<";
    // Single brackets are counted, so the opening "<<" makes 2. Nested dictionaries and hex
    // strings in <...> both balance out, and the loop ends at the outer dictionary's last '>'.
    std::int64_t depth = 2;
    while (depth > 0) {
        int c = stream.Get();
        if (c < 0) Fail();
        text.push_back(static_cast<char>(c));
        if (c == '<') ++depth;
        if (c == '>') --depth;
    }
    return text;
}

// Only the last 100 bytes are searched; data shorter than that fails in SkipInStream.
std::int64_t ReadStartXref(InputStream& stream)
{
    SeekToEnd(stream);
    SkipInStream(stream, -100);
    SeekForwardToString(stream, "startxref");
    return ReadNumber(stream);
}

// Returns the offset as the table states it, without adding bytes that may stand before the PDF
// header. Callers search forward from it for their keyword, so a marker line in front does not
// disturb them.
std::int64_t FindObjectOffset(InputStream& stream, std::int64_t object, std::int64_t size, std::int64_t sectionOffset)
{
    const bool limited = size >= 0 && sectionOffset >= 0;
    const std::int64_t keywordSteps = limited ? 50 : -1;
    if (sectionOffset < 0) sectionOffset = ReadStartXref(stream);
    SeekTo(stream, sectionOffset);
    if (size < 0) {
        SeekForwardToString(stream, "trailer");
        size = GetNumberForKey(stream, "Size");
        SeekTo(stream, sectionOffset);
    }
    // Valid object numbers run from 0 to size - 1, where size is the trailer's /Size unless the
    // caller gave it.
    if (object < 0 || object >= size) Fail();
    SeekForwardToString(stream, "xref", keywordSteps);
    // Bounded, so that a /Prev chain that loops or a damaged table ends with a failure.
    for (int subsection = 0; subsection < 100; ++subsection) {
        std::int64_t first = ReadNumber(stream);
        std::int64_t count = ReadNumber(stream);
        if (first + count - 1 >= 8388607) Fail();
        // An empty subsection never matches, as its last number is below its first.
        if (first <= object && object <= first + count - 1) {
            SkipLineEnds(stream);
            // Entries are 20 bytes each and begin with the offset. In a subsection "0 12", object
            // 10 is reached by skipping 200 bytes.
            SkipInStream(stream, (object - first) * 20);
            return ReadNumber(stream);
        }
        SkipLineEnds(stream);
        SkipInStream(stream, count * 20);
        SkipLineEnds(stream);
        // The byte after the entries decides: a digit starts another subsection, a 't' the
        // trailer. Both are put back, since the reads that follow need the whole number or word.
        int c = stream.Get();
        if (IsDigit(c)) {
            SkipInStream(stream, -1);
        } else if (c == 't') {
            SkipInStream(stream, -1);
            SeekForwardToString(stream, "trailer", keywordSteps);
            // Sections are searched from the newest to the oldest, so an updated object hides its
            // earlier version. Without a /Prev, the object is in no section and the lookup fails.
            std::int64_t previous = GetNumberForKey(stream, "Prev", limited);
            SeekTo(stream, previous);
            SeekForwardToString(stream, "xref", keywordSteps);
        } else {
            Fail();
        }
    }
    Fail();
}

std::int64_t FindObjectOffset(const std::u16string& path, std::int64_t object)
{
    std::unique_ptr<InputStream> stream = InputStream::Open(path);
    if (!stream) throw FileOpenException(path);
    return FindObjectOffset(*stream, object);
}

void SeekToObject(InputStream& stream, std::int64_t object, std::int64_t size, std::int64_t sectionOffset)
{
    SeekTo(stream, FindObjectOffset(stream, object, size, sectionOffset));
}

// Follows the references from the trailer down to the file's stream: for example Root 1, Names 7,
// EmbeddedFiles 9, first name 10 and F 11, whose offset is returned.
std::int64_t FindEmbeddedFileOffset(InputStream& stream)
{
    SeekTo(stream, ReadStartXref(stream));
    SeekForwardToString(stream, "trailer");
    std::int64_t root = GetNumberForKey(stream, "Root");
    SeekToObject(stream, root);
    std::int64_t names = GetNumberForKey(stream, "Names");
    SeekToObject(stream, names);
    std::int64_t tree = GetNumberForKey(stream, "EmbeddedFiles");
    SeekToObject(stream, tree);
    std::int64_t fileRef = GetFirstNameReference(stream);
    SeekToObject(stream, fileRef);
    // The file specification can hold an /F of its own with the file's name, as in
    // "<</F(EncryptedData.wpx)/EF<</F 11 0 R>>". Going past /EF first makes the next lookup find
    // the stream's reference.
    SeekPastKey(stream, "EF");
    std::int64_t file = GetNumberForKey(stream, "F");
    return FindObjectOffset(stream, file);
}

std::int64_t FindEmbeddedFileOffset(const std::u16string& path)
{
    std::unique_ptr<InputStream> stream = InputStream::Open(path);
    if (!stream) throw FileOpenException(path);
    return FindEmbeddedFileOffset(*stream);
}

std::int64_t FindStringOffset(const std::u16string& path, const std::string& text)
{
    std::unique_ptr<InputStream> stream = InputStream::Open(path);
    if (!stream) throw FileOpenException(path);
    try {
        SeekForwardToString(*stream, text);
    } catch (const UnexpectedException&) {
        return -1;
    }
    // The position is just behind the text, not at its start: "R>>" found at 14 gives 17.
    return stream->Position();
}

}  // namespace KrBasePDF
