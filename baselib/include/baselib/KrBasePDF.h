// KrBasePDF: the PDF container, an ordinary PDF (the cover) that carries a protected file as its
// embedded file "EncryptedData.wpx" and is marked by a "%Orvanta:1.0:<extension>" line before
// its header.
//
// The reader is a tolerant byte scanner, not a PDF parser: it looks for keywords and numbers in
// the order in which the container writer places them, reads classic cross-reference tables only,
// and searches forward from every offset it is given, since the container's own offsets point a
// marker line's length before their targets. Keywords are compared byte for byte.
//
// Primitives throw UnexpectedException where a keyword, number or byte they need is missing or a
// seek or read fails; the container operations that answer with an error number or a boolean
// never throw.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "platform/com_ptr.h"
#include "platform/com_stream.h"

namespace KrBasePDF {

class AnyException : public std::exception {
public:
    ~AnyException() override = default;
    const char* what() const noexcept override { return std::exception::what(); }
};

class UnexpectedException : public AnyException {};

class FileOpenException : public AnyException {
public:
    explicit FileOpenException(std::u16string path) : path_(std::move(path)) {}
    const std::u16string& Path() const { return path_; }

private:
    std::u16string path_;
};

class FileCreateException : public AnyException {
public:
    explicit FileCreateException(std::u16string path) : path_(std::move(path)) {}
    const std::u16string& Path() const { return path_; }

private:
    std::u16string path_;
};

// A byte source over a COM stream, buffered so that scans run over blocks rather than single
// reads. It holds its own reference to the stream. Positions are 64-bit offsets from the start.
class InputStream {
public:
    explicit InputStream(IStream* stream);
    ~InputStream();
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    // Opens a file read-only (no sharing restriction); null with the failure in `hr`.
    static std::unique_ptr<InputStream> Open(const std::u16string& path, HRESULT* hr = nullptr);

    std::int64_t Position() const { return position_; }
    // False (with the HRESULT) when the stream refuses the position.
    bool Seek(std::int64_t position, HRESULT* hr = nullptr);
    bool SeekEnd(HRESULT* hr = nullptr);
    // Up to `size` bytes from the current position; false on a read error (with its HRESULT).
    bool Read(void* buffer, std::size_t size, std::size_t* got, HRESULT* hr = nullptr);
    // The next byte, or -1 at the end of the data or on a read error (then `hr` is set).
    int Get(HRESULT* hr = nullptr);
    // The first position >= the current one, and below `last` (exclusive bound on where a match
    // may start; -1 for none), where `text` lies wholly in the data; -1 when there is none or a
    // read fails. The position is left unchanged.
    std::int64_t Find(const std::string& text, std::int64_t last = -1);
    IStream* Stream() const { return stream_.Get(); }

private:
    bool Fill(HRESULT* hr);

    platform::com::ComPtr<IStream> stream_;
    std::vector<char> buffer_;
    std::int64_t bufferStart_ = 0;  // file offset of buffer_[0]
    std::size_t bufferLength_ = 0;
    std::int64_t position_ = 0;
    std::int64_t streamPosition_ = 0;  // where the underlying stream stands
    std::size_t blockSize_ = 8 * 1024;
    bool atEnd_ = false;  // the last block reached the end of the data
};

// ---------------------------------------------------------------------------------------------
// Stream primitives (throw UnexpectedException where they fail)
// ---------------------------------------------------------------------------------------------
void SeekTo(InputStream& stream, std::int64_t offset);
bool TrySeekTo(InputStream& stream, std::int64_t offset, HRESULT* hr = nullptr);
void SeekToEnd(InputStream& stream);
void SkipInStream(InputStream& stream, std::int64_t count);
std::int64_t StreamPosition(InputStream& stream);
// The write position of an output stream; -1 when the stream is in a failed state.
std::int64_t StreamPosition(std::ostream& stream);
// Reads CR and LF bytes and stops before the first other byte (or at the end of the data).
void SkipLineEnds(InputStream& stream);
// True with the stream at the first byte of the next match (at or after the current position);
// false at the end of the data, on a read error, for an empty text or a null stream.
bool FindString(InputStream* stream, const char* text, std::int64_t* position = nullptr);
// Places the stream just after the next occurrence; with a limit (>= 0) only the current position
// and the next `limit` positions are tried.
void SeekForwardToString(InputStream& stream, const std::string& text, std::int64_t limit = -1);
// The next unsigned decimal number: bytes that are not digits are skipped, the byte after the
// digits is left unread. Fails when the data ends before the number does or it does not fit.
std::int64_t ReadNumber(InputStream& stream);
// "<<", then "/" and the key, then the number after it. With `limited`, 30 steps for "<<" and
// 300 for the key.
std::int64_t GetNumberForKey(InputStream& stream, const std::string& key, bool limited = false);
void SeekPastKey(InputStream& stream, const std::string& key);
// "<<", "(", the balanced name string (at most limit + 1 bytes with a limit) and the number after
// it: the object number after the first name of a names array.
std::int64_t GetFirstNameReference(InputStream& stream, std::int64_t limit = -1);
// "<<" and the dictionary's text up to the ">" that balances it, "<<" included.
std::string ReadDictionary(InputStream& stream);
// The offset after the "startxref" within the last 100 bytes.
std::int64_t ReadStartXref(InputStream& stream);
// The byte offset of an object from the classic cross-reference sections, newest first. Given
// /Size and the last section's offset (>= 0) the searches are limited in steps.
std::int64_t FindObjectOffset(InputStream& stream, std::int64_t object, std::int64_t size = -1,
                              std::int64_t sectionOffset = -1);
std::int64_t FindObjectOffset(const std::u16string& path, std::int64_t object);
void SeekToObject(InputStream& stream, std::int64_t object, std::int64_t size = -1, std::int64_t sectionOffset = -1);
// The offset of the embedded file stream: trailer /Root, /Names, /EmbeddedFiles, the first name's
// file dictionary (/Type /Filespec), its /EF /F.
std::int64_t FindEmbeddedFileOffset(InputStream& stream);
std::int64_t FindEmbeddedFileOffset(const std::u16string& path);
// The position after the first occurrence of the text; -1 when it is missing. Throws
// FileOpenException when the file cannot be opened.
std::int64_t FindStringOffset(const std::u16string& path, const std::string& text);

// ---------------------------------------------------------------------------------------------
// Container operations
// ---------------------------------------------------------------------------------------------
// The marker text ("Orvanta:1.0:docx") from the marker line or the document information; empty
// when neither holds it, for a path not ending in .pdf, or while the reader is switched off.
std::u16string GetPDFOrvantaComment(const std::u16string& path);
// 0 with the text of the "<pdfx:Orvanta>" metadata element, or the number of the first failure
// (1 empty path ... 12 short read).
int GetPDFOrvantaComment2(const std::u16string& path, std::u16string& comment);
// True when the file dictionary reached from the last trailer names "EncryptedData.wpx";
// otherwise false with the number of the failing step (1 to 27) and, where one exists, the
// failing call's HRESULT. Never throws.
bool IsEncryptedDataAttachmentInPDF(const std::u16string& path, int* error, HRESULT* hr);
// True when a raw scan finds protected data ("version: " just after a "stream" keyword, followed
// by an "endstream"): error 1 empty path, 2 cannot open, 3 no start, 4 no end. The scan begins at
// the embedded file the cross-reference walk leads to, and at the start of the file only when the
// walk leads nowhere, so a cover's own streams are never taken for the protected file.
bool IsEncryptedDataAttachmentInPDF2(const std::u16string& path, HRESULT* hr, int* error);
bool FindEncryptedDataStart(InputStream& stream, std::int64_t* position);
bool FindEncryptedDataEnd(InputStream& stream, std::int64_t* position);
// Copies the raw-scanned protected data (the scan above) to a new file: 0, or 1 empty path, 2 cannot open,
// 3 no start, 4 no end, 5 seek, 6 cannot create, 7 read failed or data cut short, 8 write failed.
int ExtractEncryptedDataAttachment(const std::u16string& source, const std::u16string& destination);
// What a container states about its embedded file's MD5 checksum.
enum class StatedChecksum {
    kFound,      // the 16 bytes of the digest
    kNone,       // no checksum can be found for the embedded file
    kMalformed,  // a checksum is there, but it is not 32 hexadecimal digits
};
// The checksum the container states for its embedded file: the /CheckSum of the embedded file
// stream's parameters (an indirect reference to the object that holds "<</CheckSum<...>>>", as
// the container's writer makes it, or the digest string itself), found through the cross-reference
// tables; when they lead nowhere, the first "<</CheckSum<" after the raw-scanned protected data.
StatedChecksum ReadEmbeddedFileChecksum(const std::u16string& path, std::array<unsigned char, 16>& md5);
// Writes the embedded file reached through the cross-reference tables, inflated when it is
// Flate-compressed. Throws FileOpenException, FileCreateException, or UnexpectedException when
// the data is damaged, cut short or larger than the file declares; a failed destination is left
// for the caller to delete.
void InflateStreamObject(const std::u16string& source, const std::u16string& destination);
// The same for the first `prefix` bytes of the embedded file only (all of it when shorter), for
// readers that need no more than its beginning; the rest of the container is not read.
void InflateStreamObject(const std::u16string& source, const std::u16string& destination, std::uint64_t prefix);

// ---------------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------------
// "N G obj", CR LF, body, CR LF, "endobj", CR LF.
void WriteObject(std::ostream& stream, std::int64_t number, std::uint32_t generation, const std::string& body);
void WriteObject(IStream* stream, std::int64_t number, const std::string& body);
// A one-entry subsection: "N 1", CR LF, then the 20-byte entry "oooooooooo ggggg n", CR LF.
void WriteXrefEntry(std::ostream& stream, std::int64_t number, std::uint32_t generation, std::int64_t offset);
void WriteLineEnd(std::ostream& stream);
void WriteLineEnd(IStream* stream);
// "D:YYYYMMDDHHmmSS" of the local time, the offset's sign, "HH'mm'". `utcSeconds` is the instant
// (seconds since 1970 UTC); the fields shown are those of the instant shifted by the offset.
std::string FormatPDFDate(std::int64_t utcSeconds, int offsetHours, int offsetMinutes);
// The platform clock's time in the local time zone, with the offset in force at that moment.
std::string CurrentPDFDate();
// The first element of the last trailer's /ID.
std::array<unsigned char, 16> ReadFileID(const std::u16string& path);
// Builds the container: marker line, the cover byte for byte, and one incremental update that
// embeds the protected file. The update's offsets count from the cover's "%PDF" header, as the
// cover's own do; its names dictionary has one /EmbeddedFiles entry, the protected file's tree,
// in place of any the cover had. Throws FileOpenException (cover or protected file),
// FileCreateException (output) or UnexpectedException; on any failure after the output was
// created the incomplete output is removed. An extension holding CR or LF is refused before
// anything is written.
void WriteContainer(std::u16string coverPath, std::u16string outputPath, std::u16string protectedPath,
                    std::u16string embeddedName, std::u16string extension);

// "(", ")" and "\" preceded by "\", as a PDF literal string needs them.
std::string EscapePDFString(const std::string& text);

}  // namespace KrBasePDF
