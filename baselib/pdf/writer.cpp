// Building a PDF container: the cover PDF framed by a marker line and followed by one incremental
// update that embeds the protected file.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <ostream>
#include <vector>

#include "baselib/KrBase.h"
#include "baselib/KrBasePDF.h"
#include "platform/kernel_time.h"

namespace KrBasePDF {

namespace {

// Callers that need the length pass 2, since the array also holds a terminating zero that must not
// reach the output.
constexpr char kLineEnd[] = "\r\n";
constexpr std::size_t kCopyBlock = 64 * 1024;

// An empty result stands for a path that could not be converted. Output and OpenInput both turn it
// into their own open or create exception.
std::string NativePath(const std::u16string& path)
{
    std::string native;
    if (!platform::Utf16ToUtf8(path, native)) return {};
    return native;
}

std::string Hex(const unsigned char* bytes, std::size_t count)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        // High four bits first, so the byte 0xA7 becomes "A7": digits[10], then digits[7].
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

class Md5 {
public:
    Md5() : context_(EVP_MD_CTX_new())
    {
        if (!context_ || EVP_DigestInit_ex(context_, EVP_md5(), nullptr) != 1) throw UnexpectedException();
    }
    ~Md5() { EVP_MD_CTX_free(context_); }
    // A copy would hold the same context_ and free it a second time.
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void Update(const void* data, std::size_t size)
    {
        // A zero size skips the call, so empty data leaves the digest unchanged whatever pointer
        // comes with it.
        if (size && EVP_DigestUpdate(context_, data, size) != 1) throw UnexpectedException();
    }
    void Update(const std::string& text) { Update(text.data(), text.size()); }
    // 32 upper-case hexadecimal digits.
    std::string HexDigest()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        // Finalising ends the digest, so this can be called once per object and no Update may
        // follow it.
        if (EVP_DigestFinal_ex(context_, digest, &size) != 1) throw UnexpectedException();
        return Hex(digest, size);
    }

private:
    EVP_MD_CTX* context_;
};

// Hashes the date, the output path, the counter and the information text, in that order. Build
// calls it twice with different counters to get two identifiers for one file.
std::string FileIdentifier(const std::string& outputPath, std::uint32_t counter, const std::string& information)
{
    Md5 md5;
    md5.Update(CurrentPDFDate());
    md5.Update(outputPath);
    // The bytes are laid out lowest first by hand, so the digest does not depend on the machine's
    // byte order. A counter of 1000 (0x3E8) gives E8 03 00 00.
    const unsigned char little[4] = {static_cast<unsigned char>(counter), static_cast<unsigned char>(counter >> 8),
                                     static_cast<unsigned char>(counter >> 16),
                                     static_cast<unsigned char>(counter >> 24)};
    md5.Update(little, sizeof little);
    md5.Update(information);
    return md5.HexDigest();
}

// The output file: every write is checked, and unless it is kept the file goes with this object.
class Output {
public:
    explicit Output(std::u16string path) : path_(std::move(path)), native_(NativePath(path_))
    {
        if (!native_.empty()) stream_.open(native_, std::ios::binary | std::ios::out | std::ios::trunc);
        // When the constructor throws, the destructor does not run, so a file that could not be
        // opened is not removed either.
        if (native_.empty() || !stream_.is_open()) throw FileCreateException(path_);
    }
    ~Output()
    {
        if (kept_) return;
        // The stream is closed before the name is removed, so nothing buffered is written
        // afterwards.
        stream_.close();
        std::remove(native_.c_str());
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    std::ostream& Stream() { return stream_; }
    // The position of the next byte; fails once a write has failed.
    std::int64_t Position()
    {
        std::int64_t position = StreamPosition(stream_);
        if (position < 0) throw UnexpectedException();
        return position;
    }
    void Write(const std::string& text) { Write(text.data(), text.size()); }
    void Write(const char* data, std::size_t size)
    {
        if (!stream_.write(data, static_cast<std::streamsize>(size))) throw UnexpectedException();
    }
    // For writes made through Stream(), which report failure only in the stream's state.
    void Check()
    {
        if (!stream_.good()) throw UnexpectedException();
    }
    // Must be the last call on a complete file. Buffered data may fail to reach the disk as late
    // as the flush or the close, so kept_ is set after both have succeeded; a failure in either
    // leaves the file to the destructor.
    void Finish()
    {
        stream_.flush();
        Check();
        stream_.close();
        if (stream_.fail()) throw UnexpectedException();
        kept_ = true;
    }

private:
    // path_ has to stay declared before native_, because members are initialised in this order and
    // native_ is computed from path_.
    std::u16string path_;
    std::string native_;
    std::ofstream stream_;
    bool kept_ = false;
};

std::ifstream OpenInput(const std::u16string& path)
{
    std::string native = NativePath(path);
    std::ifstream stream;
    if (!native.empty()) stream.open(native, std::ios::binary | std::ios::in);
    if (native.empty() || !stream.is_open()) throw FileOpenException(path);
    return stream;
}

struct Reference {
    std::int64_t number = 0;
    std::uint32_t generation = 0;
};

struct CoverTrailer {
    std::int64_t size = 0;
    std::int64_t section = 0;  // the cover's "startxref" value
    Reference information;
    Reference root;
};

// Reads the number that follows an object number, so it must come straight after the
// GetNumberForKey that read the object number of an "n g R" reference. A generation above 65535
// fails.
std::uint32_t Generation(InputStream& cover)
{
    std::int64_t generation = ReadNumber(cover);
    if (generation > 65535) throw UnexpectedException();
    return static_cast<std::uint32_t>(generation);
}

// Collects what the update needs from the cover: the first free object number, the section to link
// back to, and the two objects to replace.
CoverTrailer ReadCoverTrailer(InputStream& cover)
{
    CoverTrailer trailer;
    trailer.section = ReadStartXref(cover);
    SeekTo(cover, trailer.section);
    trailer.size = GetNumberForKey(cover, "Size");
    // Each search starts again from the section, because the keys of a trailer may come in any
    // order.
    SeekTo(cover, trailer.section);
    trailer.information.number = GetNumberForKey(cover, "Info");
    trailer.information.generation = Generation(cover);
    SeekTo(cover, trailer.section);
    trailer.root.number = GetNumberForKey(cover, "Root");
    trailer.root.generation = Generation(cover);
    return trailer;
}

std::string Decimal(std::int64_t value)
{
    return std::to_string(value);
}

// Where the cover's "%PDF" header begins (0 when it has none in reach): PDF readers count every
// offset of the file from there.
std::int64_t HeaderOffset(InputStream& cover)
{
    try {
        SeekTo(cover, 0);
        SeekForwardToString(cover, "%PDF", 2000);
        // The search ends just behind the four characters of "%PDF", so stepping back 4 gives the
        // position of the percent sign.
        return cover.Position() - 4;
    } catch (const AnyException&) {
        return 0;
    }
}

bool IsWhiteSpace(char c)
{
    return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\f' || c == '\0';
}

bool IsDelimiter(char c)
{
    // strchr also matches its own terminating zero, but a zero byte has already counted as white
    // space by then.
    return IsWhiteSpace(c) || std::strchr("()<>[]{}/%", c) != nullptr;
}

// Tokens of a dictionary's text, as far as entries need them: a whole string, array or
// dictionary is one token. A text that ends inside a token fails.
class Tokens {
public:
    // Keeps the address of the text, not a copy, so the text must outlive the object and stay
    // unchanged. Copying a Tokens is therefore cheap, which Entries uses to read ahead.
    Tokens(const std::string& text, std::size_t from) : text_(&text), at_(from) {}

    std::size_t Position() const { return at_; }
    void SkipSpace()
    {
        while (at_ < text_->size()) {
            if (IsWhiteSpace((*text_)[at_])) {
                ++at_;
            } else if ((*text_)[at_] == '%') {
                while (at_ < text_->size() && (*text_)[at_] != '\r' && (*text_)[at_] != '\n') ++at_;
            } else {
                break;
            }
        }
    }
    // Near the end of the text fewer characters remain than asked for, and the comparison is
    // simply false. at_ must not lie beyond the end, or compare throws.
    bool At(const char* text) const { return text_->compare(at_, std::strlen(text), text) == 0; }
    // The next token, after any white space.
    std::string Next()
    {
        SkipSpace();
        const std::size_t start = at_;
        Skip(0);
        return text_->substr(start, at_ - start);
    }

private:
    void Need() const
    {
        if (at_ >= text_->size()) throw UnexpectedException();
    }
    // One token; `depth` bounds the nesting a hostile cover could use to exhaust the stack.
    void Skip(int depth)
    {
        Need();
        if (depth > 64) throw UnexpectedException();
        const char c = (*text_)[at_];
        if (At("<<") || c == '[') {
            // Arrays and dictionaries share one loop: white space and comments are skipped, then
            // either the closing mark ends the token or one nested token is consumed by recursion.
            // Names and values inside a dictionary are not told apart here.
            const char* close = c == '[' ? "]" : ">>";
            at_ += c == '[' ? 1 : 2;
            for (;;) {
                SkipSpace();
                Need();
                if (At(close)) {
                    at_ += std::strlen(close);
                    return;
                }
                Skip(depth + 1);
            }
        }
        if (c == '(') {
            // Counts the parentheses still open, starting with the one at at_, which the loop
            // reads first. "(a(b)c)" goes 1, 2, 1, 0 and ends at the last character.
            int open = 0;
            for (;;) {
                Need();
                const char d = (*text_)[at_++];
                if (d == '\\') {
                    Need();
                    // The character after a backslash is passed over unread, so an escaped
                    // parenthesis does not change the count.
                    ++at_;
                } else if (d == '(') {
                    ++open;
                } else if (d == ')' && --open == 0) {
                    return;
                }
            }
        }
        if (c == '<') {
            // A missing ">" makes at_ npos, which is beyond any size, so Need throws before at_ is
            // used.
            at_ = text_->find('>', at_);
            Need();
            ++at_;
            return;
        }
        if (c == ')' || c == '>' || c == ']' || c == '{' || c == '}') throw UnexpectedException();
        // It is taken without a delimiter test because the slash is itself a delimiter.
        // "/Names/Kids" thus yields "/Names" and stops before the second slash.
        ++at_;  // a name's slash, or the first byte of a number or keyword
        while (at_ < text_->size() && !IsDelimiter((*text_)[at_])) ++at_;
    }

    const std::string* text_;
    std::size_t at_;
};

// Digits alone count: a sign or a decimal point makes it false, as object and generation numbers
// have neither.
bool IsInteger(const std::string& token)
{
    return !token.empty() && token.find_first_not_of("0123456789") == std::string::npos;
}

// One entry of a dictionary's text: where its name starts, where its value starts, and where the
// value ends.
struct EntrySpan {
    std::string name;
    std::size_t start = 0, value = 0, end = 0;
};

// The entries of the dictionary itself, never those of a dictionary nested in it; an indirect
// reference is one value. A text that does not read as a dictionary fails.
std::vector<EntrySpan> Entries(const std::string& dictionary)
{
    if (dictionary.compare(0, 2, "<<") != 0) throw UnexpectedException();
    std::vector<EntrySpan> entries;
    // Starts at 2, behind the opening "<<".
    Tokens tokens(dictionary, 2);
    for (;;) {
        tokens.SkipSpace();
        if (tokens.At(">>")) return entries;
        EntrySpan entry;
        entry.start = tokens.Position();
        entry.name = tokens.Next();
        // Keys must be names. Anything else means that keys and values have got out of step.
        if (entry.name.empty() || entry.name[0] != '/') throw UnexpectedException();
        tokens.SkipSpace();
        entry.value = tokens.Position();
        if (IsInteger(tokens.Next())) {
            // Reading ahead happens on a copy. For "/Pages 2 0 R" the copy goes on over "0" and
            // "R" and then replaces the original, so the value's span covers all three tokens.
            Tokens ahead = tokens;
            if (IsInteger(ahead.Next()) && ahead.Next() == "R") tokens = ahead;
        }
        entry.end = tokens.Position();
        entries.push_back(std::move(entry));
    }
}

// The dictionary's text without its own entries of `key` (a name, slash included).
std::string WithoutEntry(const std::string& dictionary, const std::string& key)
{
    std::string result;
    std::size_t kept = 0;
    for (const EntrySpan& entry : Entries(dictionary)) {
        if (entry.name != key) continue;
        result += dictionary.substr(kept, entry.start - kept);
        kept = entry.end;
    }
    return result + dictionary.substr(kept);
}

// The object an indirect reference's text ("n g R") names; fails for any other text.
Reference ParseReference(const std::string& text)
{
    Tokens tokens(text, 0);
    const std::string number = tokens.Next();
    const std::string generation = tokens.Next();
    // The length limits come before the conversions: 15 digits fit a 64-bit number and 5 digits
    // fit a long, so neither stoll nor stol can overflow.
    if (!IsInteger(number) || number.size() > 15 || !IsInteger(generation) || generation.size() > 5 ||
        tokens.Next() != "R")
        throw UnexpectedException();
    Reference reference;
    reference.number = std::stoll(number);
    const long value = std::stol(generation);
    if (value > 65535) throw UnexpectedException();
    reference.generation = static_cast<std::uint32_t>(value);
    return reference;
}

}  // namespace

// For text placed between parentheses in a PDF string. An unescaped parenthesis could end the
// string early and a lone backslash would start an escape, so "a(b" becomes "a\(b".
std::string EscapePDFString(const std::string& text)
{
    std::string escaped;
    for (char c : text) {
        if (c == '(' || c == ')' || c == '\\') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

// Does not check the stream. In Build a failed write here shows at the next Position or Write of
// the Output object.
void WriteObject(std::ostream& stream, std::int64_t number, std::uint32_t generation, const std::string& body)
{
    stream << number << ' ' << generation << " obj" << kLineEnd;
    stream.write(body.data(), static_cast<std::streamsize>(body.size()));
    stream << kLineEnd << "endobj" << kLineEnd;
}

// The COM stream form: the generation is 0, and the whole object is put together first so that it
// goes out in one Write call. A null stream is ignored.
void WriteObject(IStream* stream, std::int64_t number, const std::string& body)
{
    if (!stream) return;
    std::string text = Decimal(number) + " 0 obj" + kLineEnd + body + kLineEnd + "endobj" + kLineEnd;
    stream->Write(text.data(), static_cast<ULONG>(text.size()), nullptr);
}

// Writes a cross-reference subsection of exactly one object, so the objects of an update need not
// have consecutive numbers.
void WriteXrefEntry(std::ostream& stream, std::int64_t number, std::uint32_t generation, std::int64_t offset)
{
    char entry[64];
    // The format wants entries of exactly 20 bytes: ten digits, a space, five digits, a space, "n"
    // and the two-byte line end. Offset 5000 with generation 0 gives "0000005000 00000 n".
    std::snprintf(entry, sizeof entry, "%010lld %05u n\r\n", static_cast<long long>(offset), generation);
    stream << number << " 1" << kLineEnd << entry;
}

void WriteLineEnd(std::ostream& stream)
{
    stream << kLineEnd;
}

void WriteLineEnd(IStream* stream)
{
    if (stream) stream->Write(kLineEnd, 2, nullptr);
}

// Both offsets must carry the same sign. For UTC second 0 with -3 and -30 the local time is 12600
// seconds earlier, and the text is "D:19691231203000-03'30'". A time that cannot be broken down
// gives an empty string.
std::string FormatPDFDate(std::int64_t utcSeconds, int offsetHours, int offsetMinutes)
{
    std::time_t local = static_cast<std::time_t>(utcSeconds + (offsetHours * 60LL + offsetMinutes) * 60);
    std::tm fields{};
    // The offset has already been added, so the UTC conversion yields the local fields without
    // applying the machine's own time zone.
    if (!gmtime_r(&local, &fields)) return {};
    // The minutes are tested too, because an offset of minus half an hour has 0 hours and would
    // otherwise get a plus.
    char sign = (offsetHours < 0 || offsetMinutes < 0) ? '-' : '+';
    char text[64];
    std::snprintf(text, sizeof text, "D:%04d%02d%02d%02d%02d%02d%c%02d'%02d'", fields.tm_year + 1900, fields.tm_mon + 1,
                  fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec, sign, std::abs(offsetHours),
                  std::abs(offsetMinutes));
    return text;
}

std::string CurrentPDFDate()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // A FILETIME counts steps of 100 nanoseconds, ten million to the second. Subtracting the Unix
    // epoch first makes the result a Unix time.
    std::int64_t seconds =
        static_cast<std::int64_t>((platform::FileTimeToUInt64(now) - platform::kFileTimeUnixEpoch) / 10000000ull);
    // The local time already holds daylight saving, so its distance from UTC is the offset in
    // force at this moment.
    std::time_t instant = static_cast<std::time_t>(seconds);
    std::tm local{};
    long minutes = 0;
    if (localtime_r(&instant, &local)) minutes = local.tm_gmtoff / 60;
    // Division and remainder both round toward zero, so -210 minutes become -3 and -30, the
    // matching signs that FormatPDFDate needs. If localtime_r failed, the offset stays 0 and the
    // date is given in UTC.
    return FormatPDFDate(seconds, static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
}

// Returns the first of the two identifiers as 16 bytes.
std::array<unsigned char, 16> ReadFileID(const std::u16string& path)
{
    std::unique_ptr<InputStream> stream = InputStream::Open(path);
    if (!stream) throw FileOpenException(path);
    SeekTo(*stream, ReadStartXref(*stream));
    std::string trailer = ReadDictionary(*stream);
    // Looks for this exact spelling, without spaces, which is how Build writes it. Another way of
    // writing the array is treated as missing.
    std::size_t at = trailer.find("/ID[<");
    // A match guarantees that at + 5 is within the text, so the unsigned subtraction cannot wrap.
    // 32 digits must follow for 16 bytes.
    if (at == std::string::npos || trailer.size() - (at + 5) < 32) throw UnexpectedException();
    std::array<unsigned char, 16> id{};
    for (std::size_t i = 0; i < id.size(); ++i) {
        int value = 0;
        for (char c : trailer.substr(at + 5 + 2 * i, 2)) {
            int digit = (c >= '0' && c <= '9')   ? c - '0'
                        : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                        : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                 : -1;
            if (digit < 0) throw UnexpectedException();
            // "A7" goes through 10 to 10 * 16 + 7 = 167.
            value = value * 16 + digit;
        }
        id[i] = static_cast<unsigned char>(value);
    }
    return id;
}

namespace {

// Writes front to back in one pass. Object numbers are reserved before the objects that mention
// them, and each object's offset is noted just before it is written, so the cross-reference
// section at the end can list them all.
void Build(const std::u16string& coverPath, const std::u16string& outputPath, const std::u16string& protectedPath,
           const std::u16string& embeddedName, const std::u16string& extension)
{
    // A line end in the extension would end the marker line early and change the container.
    if (extension.find_first_of(u"\r\n") != std::u16string::npos) throw UnexpectedException();
    const std::string ext = KrBase::AStringFromW(extension);
    // Escaped after the conversion, since the converted bytes are what ends up between the
    // parentheses.
    const std::string name = EscapePDFString(KrBase::AStringFromW(embeddedName));
    const std::string outputPathA = KrBase::AStringFromW(outputPath);

    std::ifstream data = OpenInput(protectedPath);
    data.seekg(0, std::ios::end);
    std::streamoff dataSizeOffset = data.tellg();
    data.seekg(0, std::ios::beg);
    // tellg gives -1 on failure, and the stream's own state catches a seek that failed.
    if (dataSizeOffset < 0 || !data) throw UnexpectedException();
    const std::int64_t dataSize = dataSizeOffset;

    // The cover is opened twice: this stream copies its bytes, while the one below is moved about
    // to read its structure.
    std::ifstream coverFile = OpenInput(coverPath);
    std::unique_ptr<InputStream> cover = InputStream::Open(coverPath);
    if (!cover) throw FileOpenException(coverPath);

    // Opened after all the inputs, so a missing protected file or cover fails before the output is
    // created or truncated.
    Output out(outputPath);
    const std::string marker = "Orvanta:1.0:" + ext;
    // The percent sign makes the line a PDF comment. The same marker text is stored again in the
    // information dictionary below.
    out.Write("%" + marker + kLineEnd);
    // PDF readers count offsets from the header, so the cover's own stay right behind the marker
    // line, and the update's count from the same place for the whole file to agree.
    const std::int64_t header = out.Position() + HeaderOffset(*cover);
    // Inserting a stream buffer that yields no characters sets the fail bit, so an empty cover is
    // rejected by the check that follows.
    out.Stream() << coverFile.rdbuf();
    out.Check();
    // Puts the first new object on a line of its own even when the cover does not end with a line
    // end.
    out.Write(kLineEnd);

    CoverTrailer trailer = ReadCoverTrailer(*cover);
    // A trailer's Size is one more than the highest object number in use, so it is the first free
    // number.
    std::int64_t next = trailer.size;
    SeekToObject(*cover, trailer.root.number);
    std::string catalog = ReadDictionary(*cover);

    // The cover's own embedded files give way to the protected file: a second /EmbeddedFiles key
    // would make readers disagree about which tree holds it, and the format's readers take the
    // first name of the one tree, which a merged tree, kept in key order, would not give to the
    // protected file. A names dictionary written into the catalog itself moves to an object of its
    // own, so that the catalog too names one.
    Reference names;
    std::string namesText = "<<>>";
    const std::vector<EntrySpan> entries = Entries(catalog);
    const auto namesAt =
        std::find_if(entries.begin(), entries.end(), [](const EntrySpan& e) { return e.name == "/Names"; });
    const std::string namesValue =
        namesAt == entries.end() ? "" : catalog.substr(namesAt->value, namesAt->end - namesAt->value);
    if (namesAt != entries.end() && namesValue.compare(0, 2, "<<") != 0) {
        // The names dictionary already is an object: it is written again under its own number, and
        // the catalog's reference to it stays valid.
        names = ParseReference(namesValue);
        SeekToObject(*cover, names.number);
        namesText = WithoutEntry(ReadDictionary(*cover), "/EmbeddedFiles");
    } else {
        if (namesAt != entries.end()) {
            namesText = WithoutEntry(namesValue, "/EmbeddedFiles");
            catalog = WithoutEntry(catalog, "/Names");
        }
        // Reached when the catalog has no names or holds them directly. Either way a new object
        // takes them.
        names.number = next++;
        // Entries has already required the leading "<<", so cutting two characters is sound. With
        // number 20, "<</Type/Catalog>>" becomes "<</Names 20 0 R/Type/Catalog>>".
        catalog = "<</Names " + Decimal(names.number) + " 0 R" + catalog.substr(2);
    }
    if (std::size_t metadata = catalog.find("/Metadata "); metadata != std::string::npos) {
        std::size_t reference = catalog.find('R', metadata);
        // For "/Metadata 12 0 R" the erased part runs from the slash through the "R", so the
        // rewritten catalog no longer refers to that object.
        if (reference != std::string::npos) catalog.erase(metadata, reference + 1 - metadata);
    }

    struct Entry {
        Reference reference;
        std::int64_t offset;
    };
    // Must be called right before an object is written, because it measures where the next byte
    // will go. It also throws if an earlier write failed.
    const auto offset = [&] { return out.Position() - header; };
    Entry catalogEntry{trailer.root, offset()};
    // Reusing the cover's number and generation makes this version replace the cover's catalog,
    // since readers take the newest section first.
    WriteObject(out.Stream(), trailer.root.number, trailer.root.generation, catalog);

    // Kept in a variable so that both dates agree even if the second changes in between.
    const std::string informationDate = CurrentPDFDate();
    const std::string information = "<</CreationDate(" + informationDate + ")/ModDate(" + informationDate +
                                    ")/Title(Encrypted File)/Orvanta(" + EscapePDFString(marker) + ")>>";
    Entry informationEntry{trailer.information, offset()};
    WriteObject(out.Stream(), trailer.information.number, trailer.information.generation, information);

    const std::int64_t tree = next++;
    Entry namesEntry{names, offset()};
    WriteObject(out.Stream(), names.number, names.generation,
                "<</EmbeddedFiles " + Decimal(tree) + " 0 R" + namesText.substr(2));

    const std::int64_t fileRef = next++;
    Entry treeEntry{{tree, 0}, offset()};
    static const char key[] = "\xFE\xFF\0U\0n\0t\0i\0t\0l\0e\0d\0 \0O\0b\0j\0e\0c\0t";
    // The length 32 is given explicitly because the key contains zero bytes, at the first of which
    // a plain C string would end.
    WriteObject(out.Stream(), tree, 0, "<</Names[(" + std::string(key, 32) + ")" + Decimal(fileRef) + " 0 R]>>");

    const std::int64_t file = next++;
    Entry fileRefEntry{{fileRef, 0}, offset()};
    WriteObject(out.Stream(), fileRef, 0,
                "<</UF(" + name + ")/F(" + name + ")/EF<</F " + Decimal(file) + " 0 R>>/Desc()/Type/Filespec>>");

    // The stream dictionary has to name the checksum before the data has been read, so the digest
    // goes into an object of its own behind the stream.
    const std::int64_t checksum = next++;
    Entry fileEntry{{file, 0}, offset()};
    const std::string size = Decimal(dataSize);
    const std::string streamDate = CurrentPDFDate();
    // Length comes from the size measured at the start and counts the data alone, without the line
    // ends around it.
    out.Write(Decimal(file) + " 0 obj" + kLineEnd + "<</Length " + size + "/DL " + size + "/Params<</CreationDate(" +
              streamDate + ")/ModDate(" + streamDate + ")/Size " + size + "/CheckSum " + Decimal(checksum) +
              " 0 R>>>>stream" + kLineEnd);
    Md5 md5;
    std::vector<char> block(kCopyBlock);
    // 150000 bytes are copied as 65536, 65536 and 18928. An empty file skips the loop and gets the
    // digest of no data. A file that has become shorter since it was measured fails in read, as
    // Length would no longer be true.
    for (std::int64_t remaining = dataSize; remaining > 0;) {
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(remaining, block.size()));
        if (!data.read(block.data(), static_cast<std::streamsize>(want))) throw UnexpectedException();
        md5.Update(block.data(), want);
        out.Write(block.data(), want);
        remaining -= static_cast<std::int64_t>(want);
    }
    out.Write(std::string(kLineEnd) + "endstream" + kLineEnd + "endobj" + kLineEnd);

    Entry checksumEntry{{checksum, 0}, offset()};
    WriteObject(out.Stream(), checksum, 0, "<</CheckSum<" + md5.HexDigest() + ">>>");

    // Taken before the keyword is written, since startxref must point at the "x" of "xref".
    const std::int64_t xref = offset();
    out.Write(std::string("xref") + kLineEnd);
    for (const Entry& entry :
         {informationEntry, catalogEntry, namesEntry, treeEntry, fileRefEntry, fileEntry, checksumEntry}) {
        WriteXrefEntry(out.Stream(), entry.reference.number, entry.reference.generation, entry.offset);
    }
    // Just the low 32 bits of the size are used. The second identifier gets the next value, which
    // wraps to 0 after the largest.
    const std::uint32_t counter = static_cast<std::uint32_t>(dataSize);
    const std::string id1 = FileIdentifier(outputPathA, counter, information);
    const std::string id2 = FileIdentifier(outputPathA, counter + 1, information);
    // Size is the number after the last one reserved: a cover of Size 20 with direct names uses 20
    // to 24 and writes 25. Prev links to the cover's own section, where readers find the objects
    // that were not replaced.
    out.Write(std::string("trailer") + kLineEnd + "<</Size " + Decimal(next) + "/Prev " + Decimal(trailer.section) +
              "/Root " + Decimal(trailer.root.number) + " " + std::to_string(trailer.root.generation) + " R" +
              "/Info " + Decimal(trailer.information.number) + " " + std::to_string(trailer.information.generation) +
              " R" + "/ID[<" + id1 + "><" + id2 + ">]>>" + kLineEnd);
    out.Write(std::string("startxref") + kLineEnd + Decimal(xref) + kLineEnd + "%%EOF" + kLineEnd);
    out.Finish();
}

}  // namespace

void WriteContainer(std::u16string coverPath, std::u16string outputPath, std::u16string protectedPath,
                    std::u16string embeddedName, std::u16string extension)
{
    // An AnyException passes through unchanged and everything else leaves as UnexpectedException,
    // so callers have one family to catch. By then the Output object has already removed a partial
    // file.
    try {
        Build(coverPath, outputPath, protectedPath, embeddedName, extension);
    } catch (const AnyException&) {
        throw;
    } catch (...) {
        throw UnexpectedException();
    }
}

}  // namespace KrBasePDF

std::u16string KrBase::GetPDFOpenCommand()
{
    // Two lookups: the default value of the extension's key names a file type, and the command is
    // then looked up for that type. Without a type the result is empty.
    std::u16string type = GetMachineRegistryString(u"Software\\Classes\\.pdf", u"", 512);
    if (type.empty()) return {};
    return GetOpenCommandForFileType(type);
}
