/*
 * Keeps named lists of mail addresses and domains, one binary file per list, each with a time
 * stamp in the registry. Input text goes through Prepare, which splits it, checks the entries and
 * reduces them to bare addresses; the operation then works on the map in entries_ and calls Save
 * if the map changed. Operations that read or edit the map first call BringUpToDate, which
 * compares the registry stamp with stamp_ and loads the file again when they differ. An empty
 * path_ marks a list without a usable file. The free functions at the end convert 8-bit text and
 * run one operation on a store made for that call.
 */
#include "user/IdListStore.h"

#include <algorithm>
#include <cstring>

#include "platform/core.h"
#include "platform/core_string.h"
#include "platform/kernel.h"
#include "platform/kernel_time.h"
#include "platform/registry.h"
#include "platform/shell.h"

namespace krcom2 {

namespace {

constexpr char16_t kStampKey[] = u"SoftWare\\Orvanta\\IdList";
// Used for the local part and the domain alike. The dot is in the set, so its position is checked
// apart by DotsFine; at signs, quotes, brackets and white space are not in it.
constexpr std::u16string_view kAllowed =
    u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&'*+-/=?^_`{|}~.";

bool IsSpace(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

std::u16string_view Trim(std::u16string_view s)
{
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Only A to Z are folded; other letters stay as they are. Entries serve as map keys, so this is
// what makes lookups ignore ASCII case.
std::u16string Lower(std::u16string_view s)
{
    std::u16string out(s);
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
    return out;
}

// Whether a quoted string is still open at the end of `s` (a backslash escapes a quote inside).
bool QuoteOpen(std::u16string_view s)
{
    bool open = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The backslash counts only inside an open string and only before a quote. In "a\"b" the
        // first quote opens, the escaped one is skipped and the last one closes, so the result is
        // false.
        if (s[i] == u'\\' && open && i + 1 < s.size() && s[i + 1] == u'"') {
            ++i;
        } else if (s[i] == u'"') {
            open = !open;
        }
    }
    return open;
}

std::u16string Wide(const char* text)
{
    if (!text || !*text) return {};
    // With a length of -1 the count includes the terminating zero: "ab" gives 3, and the resize
    // below cuts the result back to 2. A count of 1 is therefore an empty text.
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (n <= 1) return {};
    std::u16string out(static_cast<std::size_t>(n), u'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), n);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

std::u16string Joined(const std::vector<std::u16string>& entries)
{
    std::u16string out;
    for (const auto& e : entries) out += e + u"\r\n";
    return out;
}

int64_t Now()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // A FILETIME counts steps of 100 ns from 1601. Dividing by ten million gives seconds, and the
    // subtraction moves the start to 1970.
    return static_cast<int64_t>(platform::FileTimeToUInt64(ft) / 10000000ull) - 11644473600ll;
}

// A little-endian reader that fails once the input runs out.
struct Reader {
    const uint8_t* p;
    std::size_t left;
    bool Take(std::size_t n, uint64_t& v)
    {
        // On failure p, left and v stay untouched, so nothing beyond the input is read.
        if (left < n) return false;
        v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
        p += n;
        left -= n;
        return true;
    }
    // A length as the file writes it, and whether the UTF-16 marker came before it.
    bool Length(uint64_t& length, bool& wide)
    {
        wide = false;
        uint64_t v;
        if (!Take(1, v)) return false;
        // In each field width the value with all bits set says that a wider field follows. A
        // length of 300 is stored as FF 2C 01: the first byte is the sign, the next two give
        // 0x012C.
        if (v < 0xFF) return length = v, true;
        if (!Take(2, v)) return false;
        if (v == 0xFFFE) {
            wide = true;
            if (!Take(1, v)) return false;
            if (v < 0xFF) return length = v, true;
            if (!Take(2, v)) return false;
            // The marker may come once. PutString writes a length of exactly 0xFFFE in the
            // four-byte form, so this value is not needed as a length here.
            if (v == 0xFFFE) return false;
        }
        if (v < 0xFFFF) return length = v, true;
        if (!Take(4, v)) return false;
        if (v < 0xFFFFFFFFull) return length = v, true;
        return Take(8, length);
    }
    bool String(std::u16string& out)
    {
        uint64_t length;
        bool wide;
        if (!Length(length, wide)) return false;
        uint64_t bytes = wide ? length * 2 : length;
        // The wide case compares with left / 2 because length * 2 can wrap around for a huge
        // stored length. The check comes before the resize, so a damaged length cannot ask for
        // more memory than the input justifies.
        if ((wide && length > left / 2) || bytes > left) return false;
        out.clear();
        if (wide) {
            out.resize(static_cast<std::size_t>(length));
            for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
        } else if (length > 0) {
            // Zero length is kept out of this branch, since MultiByteToWideChar fails for it and a
            // valid empty string would be refused.
            int n =
                MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(p), static_cast<int>(length), nullptr, 0);
            if (n <= 0) return false;
            out.resize(static_cast<std::size_t>(n));
            MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(p), static_cast<int>(length), out.data(), n);
        }
        p += bytes;
        left -= static_cast<std::size_t>(bytes);
        return true;
    }
};

// Low byte first, the order in which Reader::Take puts the bytes together again.
void Put(std::vector<uint8_t>& out, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Strings are written with the UTF-16 marker even when they are empty or plain ASCII. "ab" becomes
// FF FE FF 02 61 00 62 00: sign, marker, length, then two bytes for each character.
void PutString(std::vector<uint8_t>& out, const std::u16string& s)
{
    out.push_back(0xFF);
    Put(out, 0xFFFE, 2);
    uint64_t n = s.size();
    if (n < 0xFF) {
        Put(out, n, 1);
    } else if (n < 0xFFFE) {
        // This branch ends below 0xFFFE, because Reader::Length would take that two-byte value for
        // a second marker and give up.
        Put(out, 0xFF, 1);
        Put(out, n, 2);
    } else if (n < 0xFFFFFFFFull) {
        Put(out, 0xFF, 1);
        Put(out, 0xFFFF, 2);
        Put(out, n, 4);
    } else {
        Put(out, 0xFF, 1);
        Put(out, 0xFFFF, 2);
        Put(out, 0xFFFFFFFFull, 4);
        Put(out, n, 8);
    }
    for (char16_t c : s) Put(out, c, 2);
}

// The position of the bracket that opens a trailing <...>, (...) or [...], outside quoted strings.
std::optional<std::size_t> OpeningBracket(std::u16string_view s)
{
    if (s.empty()) return std::nullopt;
    char16_t close = s.back(), open;
    if (close == u'>')
        open = u'<';
    else if (close == u')')
        open = u'(';
    else if (close == u']')
        open = u'[';
    else
        return std::nullopt;
    bool quoted = false;
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        if (s[i] == u'\\' && quoted && i + 1 < s.size() && s[i + 1] == u'"') {
            ++i;
        } else if (s[i] == u'"') {
            quoted = !quoted;
        } else if (s[i] == open && !quoted) {
            return i;
        }
    }
    return std::nullopt;
}

bool OnlyAllowed(std::u16string_view s)
{
    return std::all_of(s.begin(), s.end(), [](char16_t c) { return kAllowed.find(c) != std::u16string_view::npos; });
}

bool DotsFine(std::u16string_view s)
{
    return !s.empty() && s.front() != u'.' && s.back() != u'.' && s.find(u"..") == std::u16string_view::npos;
}

}  // namespace

std::vector<uint8_t> EncodeIdListFile(const IdListEntries& entries)
{
    std::vector<uint8_t> out;
    uint64_t n = entries.size();
    // 0xFFFF in the short count announces a four-byte count, so a list of exactly 65535 entries
    // already takes the long form. An empty list still gives two zero bytes, which Load can tell
    // from a file of length zero.
    if (n < 0xFFFF) {
        Put(out, n, 2);
    } else {
        Put(out, 0xFFFF, 2);
        Put(out, n, 4);
    }
    for (const auto& [key, value] : entries) {
        PutString(out, key);
        PutString(out, value);
    }
    return out;
}

std::optional<IdListEntries> DecodeIdListFile(const uint8_t* data, std::size_t size)
{
    Reader r{data, size};
    uint64_t n;
    if (!r.Take(2, n)) return std::nullopt;
    if (n == 0xFFFF && !r.Take(4, n)) return std::nullopt;
    IdListEntries entries;
    // The count is not used to reserve memory. If it is too large for the data, the loop ends at
    // the first string that cannot be read.
    for (uint64_t i = 0; i < n; ++i) {
        std::u16string key, value;
        if (!r.String(key) || !r.String(value)) return std::nullopt;
        // If a key occurs twice in the file, the later value replaces the earlier one.
        entries[std::move(key)] = std::move(value);
    }
    if (r.left != 0) return std::nullopt;
    return entries;
}

int SplitIdList(std::u16string_view text, std::vector<std::u16string>& entries)
{
    entries.clear();
    text = Trim(text);
    if (text.empty()) return kIdListNoInput;
    std::u16string current;
    auto finish = [&] {
        std::u16string_view t = Trim(current);
        // t is a view into current, so the lower-cased copy has to be made before current is
        // cleared.
        if (!t.empty()) entries.push_back(Lower(t));
        current.clear();
    };
    for (char16_t c : text) {
        // Only a separator outside quotes ends an entry, so "a,b"@c.d stays whole. The carriage
        // return of a CR LF pair stays in current and is trimmed by finish.
        if ((c == u',' || c == u';' || c == u'\n') && !QuoteOpen(current)) {
            finish();
        } else {
            current += c;
        }
    }
    // A quoted string left open at the end is kept as it stands.
    if (QuoteOpen(current)) {
        entries.push_back(current);
    } else {
        finish();
    }
    if (entries.empty()) return kIdListNoInput;
    return kIdListOk;
}

std::u16string NormaliseIdListEntry(std::u16string_view entry)
{
    entry = Trim(entry);
    if (auto open = OpeningBracket(entry)) return std::u16string(entry.substr(*open + 1, entry.size() - *open - 2));
    return std::u16string(entry);
}

bool IsValidIdListEntry(std::u16string_view entry)
{
    std::u16string s = NormaliseIdListEntry(entry);
    // Quoted strings of the local part stand as one letter Q, which lower-cased input never holds.
    for (;;) {
        std::size_t at = s.find(u'@');
        std::size_t quote = s.find(u'"');
        // A quote after the first at sign belongs to the domain; it is left in place and
        // OnlyAllowed refuses it below.
        if (quote == std::u16string::npos || (at != std::u16string::npos && quote > at)) break;
        std::size_t end = std::u16string::npos;
        for (std::size_t i = quote + 1; i < s.size(); ++i) {
            if (s[i] == u'\\' && i + 1 < s.size() && s[i + 1] == u'"') {
                ++i;
            } else if (s[i] == u'"') {
                end = i;
                break;
            }
        }
        // A quote that is never closed also stays in the text, where it makes the entry fail the
        // character check.
        if (end == std::u16string::npos) break;
        s.replace(quote, end - quote + 1, u"Q");
    }
    std::size_t at = s.find(u'@');
    if (at == std::u16string::npos) return false;
    std::u16string_view local(s.data(), at), domain(s.data() + at + 1, s.size() - at - 1);
    if (domain.empty()) return false;
    if (domain.front() == u'[') {
        if (domain.back() != u']') return false;
    } else if (!OnlyAllowed(domain) || !DotsFine(domain)) {
        return false;
    }
    // Nothing before the at sign is the form of a whole-domain entry such as @c.d.
    if (local.empty()) return true;
    if (!OnlyAllowed(local) || !DotsFine(local)) return false;
    for (std::size_t i = 0; i < local.size(); ++i) {
        if (local[i] != u'Q') continue;
        if (i > 0 && local[i - 1] != u'.') return false;
        if (i + 1 < local.size() && local[i + 1] != u'.') return false;
    }
    return true;
}

bool IdListStore::IsValidListName(std::u16string_view name)
{
    if (name.empty() || name.size() > kIdListMaxNameLength) return false;
    return std::all_of(name.begin(), name.end(), [](char16_t c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
    });
}

// path_ is set only when the name is valid and the folder exists or could be made; otherwise it
// stays empty. stamp_ starts at the current time and is replaced by the registry's stamp when the
// file loads and a stamp exists.
IdListStore::IdListStore(std::u16string listName) : name_(std::move(listName)), stamp_(Now())
{
    // The name becomes a file name: anything but a plain name could reach files elsewhere.
    if (IsValidListName(name_)) {
        WCHAR folder[MAX_PATH] = {};
        if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, folder))) {
            std::u16string lists = std::u16string(folder) + u"/Orvanta/Lists";
            int made = SHCreateDirectoryExW(nullptr, lists.c_str(), nullptr);
            if (made == ERROR_SUCCESS || made == ERROR_ALREADY_EXISTS || made == 80)
                path_ = lists + u"/" + name_ + u".klst";
        }
    }
    state_ = Load() == kIdListOk ? kInStep : kLoadFailed;
    if (state_ != kInStep) entries_.clear();
}

std::optional<int64_t> IdListStore::ReadStamp() const
{
    if (!IsValidListName(name_)) return std::nullopt;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kStampKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    uint8_t bytes[8] = {};
    DWORD size = sizeof bytes, type = 0;
    std::u16string value = name_ + u".LastUpdated";
    LSTATUS status = RegQueryValueExW(key, value.c_str(), nullptr, &type, bytes, &size);
    RegCloseKey(key);
    // A value of another type or size counts as no stamp at all.
    if (status != ERROR_SUCCESS || type != REG_BINARY || size != 8) return std::nullopt;
    int64_t stamp = 0;
    // The stored bytes run from low to high, so they are taken from the last to the first. Save
    // writes them in the matching order.
    for (int i = 7; i >= 0; --i) stamp = (stamp << 8) | bytes[i];
    return stamp;
}

int IdListStore::Load()
{
    if (path_.empty()) return kIdListCannotWrite;
    HANDLE file = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return kIdListMissing;
    std::vector<uint8_t> bytes;
    LARGE_INTEGER size{};
    bool ok = GetFileSizeEx(file, &size) != FALSE;
    // Files of 64 MiB or more are refused, which bounds the buffer and keeps the size within a
    // DWORD. A file of length zero passes with bytes left empty.
    if (ok && size.QuadPart > 0 && size.QuadPart < (64ll << 20)) {
        bytes.resize(static_cast<std::size_t>(size.QuadPart));
        DWORD read = 0;
        ok = ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) && read == bytes.size();
    } else if (ok && size.QuadPart != 0) {
        ok = false;
    }
    CloseHandle(file);
    if (ok && bytes.empty()) return kIdListMissing;
    auto entries = ok ? DecodeIdListFile(bytes.data(), bytes.size()) : std::nullopt;
    if (!entries) return kIdListReloadFailed;
    // entries_ is replaced only after the whole file has been decoded; on the failing paths above
    // it is left alone and the caller clears it.
    entries_ = std::move(*entries);
    state_ = kInStep;
    if (auto stamp = ReadStamp()) stamp_ = *stamp;
    return kIdListOk;
}

int IdListStore::Save()
{
    if (path_.empty()) return kIdListCannotWrite;
    // Written beside the list and renamed over it, so a failed write leaves the old list whole.
    std::u16string temporary = path_ + u".tmp";
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return kIdListCannotWrite;
    std::vector<uint8_t> bytes = EncodeIdListFile(entries_);
    DWORD written = 0;
    // A short write counts as a failure, and the data is flushed before the rename, so the new
    // name is not given to a file whose contents are still waiting to be written.
    bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
              written == bytes.size() && FlushFileBuffers(file);
    CloseHandle(file);
    if (!ok || !MoveFileExW(temporary.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileW(temporary.c_str());
        return kIdListCannotWrite;
    }
    // Later than any stamp seen, so a second save within the same second is still noticed.
    int64_t stamp = Now();
    if (auto seen = ReadStamp(); seen && *seen >= stamp) stamp = *seen + 1;
    // A store opened in second 1000 has stamp_ 1000 if the registry holds none. Saving in that
    // same second gives 1001, and saving once more gives 1002.
    if (stamp <= stamp_) stamp = stamp_ + 1;
    stamp_ = stamp;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kStampKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) ==
        ERROR_SUCCESS) {
        uint8_t raw[8];
        // The cast to unsigned comes before the shift, so the bytes are taken from the plain bit
        // pattern.
        for (int i = 0; i < 8; ++i) raw[i] = static_cast<uint8_t>(static_cast<uint64_t>(stamp) >> (8 * i));
        std::u16string value = name_ + u".LastUpdated";
        RegSetValueExW(key, value.c_str(), 0, REG_BINARY, raw, sizeof raw);
        RegCloseKey(key);
    }
    state_ = kInStep;
    return kIdListOk;
}

bool IdListStore::BringUpToDate(bool missingIsEmpty, int& code)
{
    if (name_.empty()) state_ = kStale;
    auto stamp = ReadStamp();
    // Without a stamp there is nothing to compare, and the entries from construction are used as
    // they are.
    if (!stamp) {
        state_ = kInStep;
    } else if (*stamp != stamp_ || state_ == kLoadFailed) {
        // A list saved since, or one whose file could not be read when this store opened it (a
        // save within the same second leaves the stamps equal): read again before use.
        state_ = kStale;
    }
    if (state_ != kStale) return true;
    entries_.clear();
    int loaded = Load();
    // With a stamp but no file, Add, Remove and CheckSafeList go on with an empty list, while
    // GetList passes false and answers kIdListReloadFailed.
    if (loaded == kIdListOk || (missingIsEmpty && loaded == kIdListMissing)) {
        state_ = kInStep;
        return true;
    }
    // code is set only on this path; callers must not read it after a return of true.
    state_ = kLoadFailed;
    code = kIdListReloadFailed;
    return false;
}

int IdListStore::Prepare(std::u16string_view ids, std::vector<std::u16string>& entries,
                         std::optional<std::u16string>& text)
{
    int split = SplitIdList(ids, entries);
    if (split != kIdListOk) return split;
    std::vector<std::u16string> invalid;
    // One bad entry refuses the whole input. text then names the bad entries, and the caller
    // returns before it changes the list.
    for (const auto& e : entries)
        if (!IsValidIdListEntry(e)) invalid.push_back(e);
    if (!invalid.empty()) {
        text = Joined(invalid);
        return kIdListInvalid;
    }
    for (auto& e : entries) e = NormaliseIdListEntry(e);
    return kIdListOk;
}

int IdListStore::GetList(std::optional<std::u16string>& text)
{
    text.reset();
    if (path_.empty()) return kIdListCannotWrite;
    int code;
    if (!BringUpToDate(false, code)) return code;
    if (entries_.empty()) return kIdListEmpty;
    std::u16string out;
    for (const auto& [key, value] : entries_) out += key + u"\r\n";
    text = std::move(out);
    return kIdListOk;
}

int IdListStore::Add(std::u16string_view ids, std::optional<std::u16string>& text)
{
    text.reset();
    if (path_.empty()) return kIdListCannotWrite;
    int code;
    if (!BringUpToDate(true, code)) return code;
    std::vector<std::u16string> entries, present;
    if (int prepared = Prepare(ids, entries, text); prepared != kIdListOk) return prepared;
    bool added = false;
    for (const auto& e : entries) {
        // Entries already present do not stop the others: new ones are saved even when the answer
        // is kIdListAlreadyPresent. The search in present keeps each address to one line of the
        // text.
        if (entries_.count(e)) {
            if (std::find(present.begin(), present.end(), e) == present.end()) present.push_back(e);
        } else {
            entries_[e] = u"";
            added = true;
        }
    }
    if (added) {
        if (int saved = Save(); saved != kIdListOk) return saved;
    }
    if (present.empty()) return kIdListOk;
    text = Joined(present);
    return kIdListAlreadyPresent;
}

int IdListStore::Remove(std::u16string_view ids, std::optional<std::u16string>& text)
{
    text.reset();
    if (path_.empty()) return kIdListCannotWrite;
    int code;
    if (!BringUpToDate(true, code)) return code;
    std::vector<std::u16string> entries, missing;
    if (int prepared = Prepare(ids, entries, text); prepared != kIdListOk) return prepared;
    std::size_t before = entries_.size();
    for (const auto& e : entries) {
        if (entries_.erase(e) == 0 && std::find(missing.begin(), missing.end(), e) == missing.end())
            missing.push_back(e);
    }
    // The file and its stamp are rewritten only if something was erased, so a call that finds
    // nothing does not make other stores reload.
    if (entries_.size() != before) {
        if (int saved = Save(); saved != kIdListOk) return saved;
    }
    if (missing.empty()) return kIdListOk;
    text = Joined(missing);
    return kIdListNotPresent;
}

int IdListStore::Clear()
{
    // No reload comes first, since the old contents are dropped anyway. The list is kept as a file
    // with a count of zero.
    entries_.clear();
    return Save();
}

int IdListStore::CheckSafeList(std::u16string_view recipients, std::optional<std::u16string>& text)
{
    text.reset();
    if (path_.empty()) return kIdListCannotWrite;
    int code;
    if (!BringUpToDate(true, code)) return code;
    std::vector<std::u16string> entries, unmatched;
    if (int prepared = Prepare(recipients, entries, text); prepared != kIdListOk) return prepared;
    for (const auto& e : entries) {
        std::size_t at = e.find(u'@');
        bool matched = entries_.count(e) || (at != std::u16string::npos && entries_.count(e.substr(at)));
        if (!matched) unmatched.push_back(e);
    }
    if (unmatched.empty()) return kIdListAllMatched;
    text = Joined(unmatched);
    // Both sizes count repeated recipients, so they can be compared directly. One unmatched out of
    // three gives kIdListSomeMatched, three out of three kIdListNoneMatched.
    return unmatched.size() == entries.size() ? kIdListNoneMatched : kIdListSomeMatched;
}

int IdListGetList(const char* listName, std::optional<std::u16string>& text)
{
    // A null name becomes an empty one, which has no path, so the answer is kIdListCannotWrite.
    return IdListStore(Wide(listName)).GetList(text);
}

int IdListAdd(const char* listName, const char* ids, std::optional<std::u16string>& text)
{
    return IdListStore(Wide(listName)).Add(Wide(ids), text);
}

int IdListRemove(const char* listName, const char* ids, std::optional<std::u16string>& text)
{
    return IdListStore(Wide(listName)).Remove(Wide(ids), text);
}

int IdListClear(const char* listName)
{
    return IdListStore(Wide(listName)).Clear();
}

int IdListCheck(const char* listName, const char* recipients, std::optional<std::u16string>& text)
{
    return IdListStore(Wide(listName)).CheckSafeList(Wide(recipients), text);
}

int IdListMaxCount(const char*)
{
    return kIdListMaxCount;
}

int IdListCount(const char* listName)
{
    // This counts what the constructor loaded. A missing or unreadable list gives 0, with no code
    // to tell it from an empty one.
    return IdListStore(Wide(listName)).Count();
}

}  // namespace krcom2
