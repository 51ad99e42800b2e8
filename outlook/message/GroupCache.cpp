/*
 * Reads and writes a binary list of groups with their members. The data starts with the bytes FF
 * FE, followed by records of a member count, the group name and the member names; a negative count
 * ends it. Integers are 32-bit little-endian, and a name is its length in bytes followed by
 * UTF-16LE text. A writer calls ByteOrderMark, then AppendRecord per group, then AppendEndMarker;
 * without the last, Parse reports Truncated.
 */
#include "outlook/GroupCache.h"

#include <cstdint>

namespace GroupCache {

namespace {

class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    bool Int(std::int32_t* value)
    {
        // at_ moves only after a check like this one, so it cannot pass the end and the
        // subtraction cannot wrap.
        if (bytes_.size() - at_ < 4) return false;
        std::uint32_t v = 0;
        // Lowest byte first: 02 01 00 00 gives 258.
        for (int i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes_[at_ + i])) << (8 * i);
        at_ += 4;
        *value = static_cast<std::int32_t>(v);
        return true;
    }
    // `length` bytes of UTF-16LE; false when fewer are left.
    bool Wide(std::int32_t length, std::u16string* text)
    {
        // The caller must have ruled out odd lengths, as the loop reads bytes in pairs and would
        // go one past the checked range.
        if (bytes_.size() - at_ < static_cast<std::size_t>(length)) return false;
        text->clear();
        text->reserve(static_cast<std::size_t>(length) / 2);
        for (std::int32_t i = 0; i < length; i += 2) {
            text->push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes_[at_ + i]) |
                                                  (static_cast<unsigned char>(bytes_[at_ + i + 1]) << 8)));
        }
        at_ += static_cast<std::size_t>(length);
        return true;
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

void PutInt(std::string& out, std::int32_t value)
{
    const auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutWide(std::string& out, const std::u16string& text)
{
    // The length counts bytes, not characters: a name of two code units is written as 4.
    PutInt(out, static_cast<std::int32_t>(text.size() * 2));
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
}

}  // namespace

Status Parse(std::string_view bytes, std::vector<Record>* records)
{
    if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
        static_cast<unsigned char>(bytes[1]) != 0xFE)
        return Status::Malformed;
    Reader in(bytes.substr(2));
    for (;;) {
        std::int32_t count = 0;
        if (!in.Int(&count)) return Status::Truncated;
        if (count < 0) return Status::Complete;
        Record record;
        std::int32_t length = 0;
        if (!in.Int(&length)) return Status::Truncated;
        if (length < 0 || (length & 1)) return Status::Malformed;
        if (!in.Wide(length, &record.group)) return Status::Truncated;
        for (std::int32_t i = 0; i < count; ++i) {
            if (!in.Int(&length)) return Status::Truncated;
            // An empty member uses up its place in the count but is not stored.
            if (length <= 0) continue;
            if (length & 1) return Status::Malformed;
            std::u16string member;
            if (!in.Wide(length, &member)) return Status::Truncated;
            record.members.push_back(std::move(member));
        }
        // Only complete records are added; those read before an error stay in the vector.
        records->push_back(std::move(record));
    }
}

std::string ByteOrderMark()
{
    return std::string("\xFF\xFE", 2);
}

void AppendRecord(std::string& out, const std::u16string& group, const std::vector<std::u16string>& members)
{
    PutInt(out, static_cast<std::int32_t>(members.size()));
    PutWide(out, group);
    for (const std::u16string& member : members) PutWide(out, member);
}

void AppendEndMarker(std::string& out)
{
    PutInt(out, -1);
}

}  // namespace GroupCache
