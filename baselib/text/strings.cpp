// String utilities.
#include <cctype>
#include <set>
#include <vector>

#include "baselib/KrBase.h"
#include "platform/kernel.h"

namespace {

// Cuts from both ends each character found in set, so " ab " with a blank gives first 1, last 2
// and a length of 2. Text made up wholly of set characters comes back empty, as does empty text;
// an empty set cuts nothing.
template <class S>
S Trim(const S& text, const S& set)
{
    std::size_t first = text.find_first_not_of(set);
    if (first == S::npos) return S();
    std::size_t last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}

// Replaces in place, from left to right in one pass. After a deletion the position stays put and
// earlier text is not looked at again: removing "ab" from "aabb" leaves "ab", because the search
// goes on from index 1.
template <class S>
void Replace(S& text, const S& pattern, const S& replacement)
{
    // find() reports an empty pattern at every position, so the loop below would never end.
    if (pattern.empty()) return;
    std::size_t position = 0;
    while ((position = text.find(pattern, position)) != S::npos) {
        text.replace(position, pattern.size(), replacement);
        position += replacement.size();  // inserted text is never searched again
    }
}

// Returns at least one piece, since the text after the last delimiter is added even when it is
// empty. Empty pieces are kept: "a, ,b" split at "," and trimmed of blanks gives "a", "" and "b".
template <class S>
std::list<S> Split(const S& text, const S& delimiter, const S& trimSet)
{
    std::list<S> pieces;
    if (delimiter.empty()) {
        pieces.push_back(Trim(text, trimSet));
        return pieces;
    }
    std::size_t position = 0;
    for (;;) {
        std::size_t found = text.find(delimiter, position);
        // position is at most text.size(), because found is a valid index and the next search
        // starts one past it. substr() therefore doesn't throw, and yields an empty piece at the
        // very end.
        pieces.push_back(Trim(text.substr(position, found == S::npos ? S::npos : found - position), trimSet));
        if (found == S::npos) return pieces;
        // One character on: the rest of a longer delimiter begins the next piece.
        position = found + 1;
    }
}

template <class S>
S Join(const std::list<S>& list, const S& separator)
{
    if (list.size() == 1) return list.front();
    S out;
    for (const S& item : list) {
        out += item;
        out += separator;
    }
    return out;
}

// The set both sorts and drops duplicates. It compares code units, so case counts: "B" comes
// before "a", and "a" and "A" both stay.
template <class S>
std::list<S> SortedUnique(const std::list<S>& list)
{
    std::set<S> ordered(list.begin(), list.end());
    return std::list<S>(ordered.begin(), ordered.end());
}

// Takes an unsigned char because toupper() is undefined for negative values other than EOF, which
// a plain char above 0x7F may be. The result follows the C locale.
int Upper(unsigned char c)
{
    return std::toupper(c);
}

}  // namespace

std::u16string KrBase::TrimString(const std::u16string& text, const std::u16string& set)
{
    return Trim(text, set);
}

std::string KrBase::TrimStringA(const std::string& text, const std::string& set)
{
    return Trim(text, set);
}

std::u16string KrBase::LoweredString(const std::u16string& text)
{
    std::u16string out = text;
    for (char16_t& c : out) {
        // Without the bound the cast would drop the high byte: 0x0141 would become 0x41 and come
        // out as "a". Characters above 0xFF are left as they are.
        if (c <= 0xFF) c = static_cast<char16_t>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string KrBase::LoweredStringA(const std::string& text)
{
    std::string out = text;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::list<std::string> KrBase::LoweredStringListA(const std::list<std::string>& list)
{
    std::list<std::string> out;
    for (const std::string& item : list) out.push_back(LoweredStringA(item));
    return out;
}

bool KrBase::EndsWith(const std::u16string& text, const std::u16string& suffix)
{
    // Must come first: with a longer suffix the subtraction below would wrap around and compare()
    // would throw. An empty suffix matches any text.
    if (suffix.size() > text.size()) return false;
    return text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void KrBase::ReplaceAll(std::u16string& text, const std::u16string& pattern, const std::u16string& replacement)
{
    Replace(text, pattern, replacement);
}

void KrBase::ReplaceAllA(std::string& text, const std::string& pattern, const std::string& replacement)
{
    Replace(text, pattern, replacement);
}

std::u16string KrBase::RemoveCharacters(const std::u16string& text, const std::u16string& set)
{
    std::u16string out = text;
    // One pass over the text for each UTF-16 unit in set; an empty set returns the text unchanged.
    for (char16_t c : set) Replace(out, std::u16string(1, c), std::u16string());
    return out;
}

std::list<std::u16string> KrBase::SplitString(const std::u16string& text, const std::u16string& delimiter,
                                              const std::u16string& trimSet)
{
    return Split(text, delimiter, trimSet);
}

std::list<std::string> KrBase::SplitAString(const std::string& text, const std::string& delimiter,
                                            const std::string& trimSet)
{
    return Split(text, delimiter, trimSet);
}

std::u16string KrBase::StringFromList(const std::list<std::u16string>& list, const std::u16string& separator)
{
    return Join(list, separator);
}

std::string KrBase::StringFromAList(const std::list<std::string>& list, const std::string& separator)
{
    return Join(list, separator);
}

std::list<std::u16string> KrBase::SortedUniqueList(const std::list<std::u16string>& list)
{
    return SortedUnique(list);
}

std::list<std::string> KrBase::SortedUniqueAList(const std::list<std::string>& list)
{
    return SortedUnique(list);
}

// The pattern must cover the whole text, and case is ignored. A null pointer counts as an empty
// string, so a null pattern matches only empty or null text.
bool KrBase::WildcardMatch(const char* pattern, const char* text)
{
    // The pattern as tokens: '*', '?' or one literal character (escapes resolved).
    enum Kind { kStar, kAny, kLiteral };
    struct Token {
        Kind kind;
        int upper;
    };
    std::vector<Token> tokens;
    for (const char* p = pattern ? pattern : ""; *p; ++p) {
        if (*p == '*') {
            tokens.push_back({kStar, 0});
        } else if (*p == '?') {
            tokens.push_back({kAny, 0});
        } else if (*p == '\\' && (p[1] == '*' || p[1] == '?' || p[1] == '\\')) {
            // The escaped character is consumed here and the loop's own increment then passes it.
            // A backslash before anything else, or at the end of the pattern, falls through and is
            // a literal backslash.
            tokens.push_back({kLiteral, Upper(static_cast<unsigned char>(*++p))});
        } else {
            tokens.push_back({kLiteral, Upper(static_cast<unsigned char>(*p))});
        }
    }
    std::string_view t = text ? text : "";
    // Greedy matching with one back-track point, the last star: the same answers as trying every
    // split recursively, without the recursion.
    std::size_t ti = 0, pi = 0, starPi = std::string::npos, starTi = 0;
    while (ti < t.size()) {
        if (pi < tokens.size() && tokens[pi].kind == kStar) {
            // The star first stands for nothing. Its place and the text position are kept, so that
            // it can be widened later.
            starPi = pi++;
            starTi = ti;
        } else if (pi < tokens.size() &&
                   (tokens[pi].kind == kAny || tokens[pi].upper == Upper(static_cast<unsigned char>(t[ti])))) {
            ++pi;
            ++ti;
        } else if (starPi != std::string::npos) {
            // Mismatch after a star: let the star take one more character and retry what follows
            // it. With "*ab" on "aab", "b" fails at index 1, the star takes the first "a", and
            // "ab" then matches from index 1.
            pi = starPi + 1;
            ti = ++starTi;
        } else {
            return false;
        }
    }
    while (pi < tokens.size() && tokens[pi].kind == kStar) ++pi;
    // Stars left over can stand for nothing; any other token left means the text was too short.
    return pi == tokens.size();
}

// Goes through c_str(), so both strings count only up to their first zero character.
bool KrBase::WildcardMatch(const std::string& pattern, const std::string& text)
{
    return WildcardMatch(pattern.c_str(), text.c_str());
}

// Finds the first literal "<name>", so an opening tag with attributes does not match, and takes
// the text up to the next "</name>". Entities are not decoded. A missing element and an empty one
// both give an empty string.
std::u16string KrBase::ElementTextFromXML(const std::u16string& xml, const std::u16string& name)
{
    std::u16string open = u"<" + name + u">";
    std::size_t start = xml.find(open);
    if (start == std::u16string::npos) return {};
    std::u16string rest = xml.substr(start + open.size());
    std::size_t end = rest.find(u"</" + name + u">");
    if (end == std::u16string::npos) return {};
    return Trim(rest.substr(0, end), std::u16string(u" \t\n\r"));
}

// A file that can't be opened and an empty file both give an empty string. If a read fails
// partway, the bytes read so far are returned.
std::string KrBase::ReadFileToString(const std::u16string& path)
{
    std::string content;
    try {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return {};
        // Blocks of 64 KiB: at 512 bytes a call, reading a policy with large templates cost about
        // as much as parsing it.
        // The whole file in one allocation where its size is known.
        LARGE_INTEGER size{};
        if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < (LONGLONG(1) << 31))
            content.reserve(static_cast<std::size_t>(size.QuadPart));
        std::vector<char> block(std::size_t(1) << 16);
        DWORD read = 0;
        // An exception from append() is held here so that the handle below still gets closed.
        try {
            while (ReadFile(file, block.data(), static_cast<DWORD>(block.size()), &read, nullptr) && read > 0)
                content.append(block.data(), read);
        } catch (...) {
        }
        CloseHandle(file);
        return content;
    } catch (...) {
        return {};
    }
}

// CREATE_ALWAYS empties an existing file before the first write, so a failure partway leaves a
// shortened file, and the caller is not told.
void KrBase::WriteStringToFile(const std::u16string& path, const std::string& content)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    // One call per 1 GiB: a single call takes a 32-bit count.
    std::size_t done = 0;
    while (done < content.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 30));
        DWORD written = 0;
        // A write that succeeds with a count of zero must also end the loop, or it would repeat
        // forever.
        if (!WriteFile(file, content.data() + done, chunk, &written, nullptr) || written == 0) break;
        done += written;
    }
    CloseHandle(file);
}
