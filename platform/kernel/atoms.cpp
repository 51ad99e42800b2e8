// Atom tables: the user's global table in a locked file of the runtime area, and the process's
// local table in memory.
//
// The global table file holds one line per atom: the atom in four hex digits, its reference
// count in decimal and its name in UTF-8, separated by single blanks. Every call takes an
// exclusive lock on the file for its whole read-modify-write, so processes never see a half
// update.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/internal.h"

namespace platform::kernel {
namespace {

constexpr WORD kFirstStringAtom = MAXINTATOM;
constexpr std::size_t kMaxName = 255;

struct AtomEntry {
    unsigned long count = 0;
    std::u16string name;
};
using AtomTable = std::map<WORD, AtomEntry>;

// What a name argument stands for: an integer atom, a string, or nothing valid.
struct AtomName {
    WORD integer = 0;  // nonzero: an integer atom
    std::u16string text;
    bool valid = false;
};

AtomName ParseName(LPCWSTR name)
{
    AtomName result;
    auto raw = reinterpret_cast<ULONG_PTR>(name);
    if (raw < 0x10000) {
        // MAKEINTATOM: the number itself.
        if (raw >= 1 && raw < MAXINTATOM) {
            result.integer = static_cast<WORD>(raw);
            result.valid = true;
        }
        return result;
    }
    std::u16string text(name);
    if (text.empty() || text.size() > kMaxName || !IsValidUtf16(text)) return result;
    if (text.find_first_of(u"\r\n") != std::u16string::npos) return result;
    if (text[0] == u'#' && text.size() > 1) {
        unsigned long value = 0;
        bool digits = true;
        for (std::size_t i = 1; i < text.size() && digits; ++i) {
            if (text[i] < u'0' || text[i] > u'9' || value > 0xFFFF) digits = false;
            value = value * 10 + static_cast<unsigned long>(text[i] - u'0');
        }
        if (digits) {
            if (value >= 1 && value < MAXINTATOM) {
                result.integer = static_cast<WORD>(value);
                result.valid = true;
            }
            return result;
        }
    }
    result.text = std::move(text);
    result.valid = true;
    return result;
}

bool NarrowName(LPCSTR name, std::u16string* out)
{
    if (reinterpret_cast<ULONG_PTR>(name) < 0x10000) return false;
    // A name that does not convert is refused: replacement characters would let two names meet.
    int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
    if (n <= 0) return false;
    out->resize(static_cast<std::size_t>(n));
    MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name, -1, out->data(), n);
    out->resize(static_cast<std::size_t>(n - 1));
    return true;
}

AtomTable::iterator FindByName(AtomTable& table, std::u16string_view name)
{
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (EqualsNoCase(it->second.name, name)) return it;
    }
    return table.end();
}

// The lowest free string atom, 0 when all are taken.
WORD FreeAtom(const AtomTable& table)
{
    WORD candidate = kFirstStringAtom;
    for (const auto& [atom, entry] : table) {
        if (atom != candidate) break;
        if (candidate == 0xFFFF) return 0;
        ++candidate;
    }
    return candidate;
}

WORD AddTo(AtomTable& table, const std::u16string& name)
{
    auto it = FindByName(table, name);
    if (it != table.end()) {
        ++it->second.count;
        return it->first;
    }
    WORD atom = FreeAtom(table);
    if (atom == 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    table[atom] = AtomEntry{1, name};
    return atom;
}

// Deletes one reference; true when the atom was there.
bool DeleteFrom(AtomTable& table, WORD atom)
{
    auto it = table.find(atom);
    if (it == table.end()) return false;
    if (--it->second.count == 0) table.erase(it);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The global table file

class GlobalTableFile {
public:
    GlobalTableFile()
    {
        std::filesystem::path folder;
        DWORD err = RuntimeFolder("kernel", &folder);
        if (err != ERROR_SUCCESS) {
            error_ = err;
            return;
        }
        file_.emplace(folder / "atoms");
        if (file_->fd() < 0) {
            error_ = file_->error();
            return;
        }
        Read();
    }
    GlobalTableFile(const GlobalTableFile&) = delete;
    GlobalTableFile& operator=(const GlobalTableFile&) = delete;

    // ERROR_SUCCESS when the table was read.
    DWORD Error() const { return error_; }
    AtomTable& Table() { return table_; }

    bool Write()
    {
        std::string text;
        for (const auto& [atom, entry] : table_) {
            char head[32];
            std::snprintf(head, sizeof head, "%04X %lu ", static_cast<unsigned>(atom), entry.count);
            text += head;
            text += U8(entry.name);
            text += '\n';
        }
        if (::ftruncate(file_->fd(), 0) != 0 ||
            ::pwrite(file_->fd(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
            return false;
        return true;
    }

private:
    // Lines that do not parse (a file damaged by hand) are dropped, not trusted.
    void Read()
    {
        std::string text;
        char chunk[4096];
        off_t offset = 0;
        for (;;) {
            ssize_t n = ::pread(file_->fd(), chunk, sizeof chunk, offset);
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
            offset += n;
        }
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            start = end + 1;
            char* rest = nullptr;
            unsigned long atom = std::strtoul(line.c_str(), &rest, 16);
            if (rest != line.c_str() + 4 || *rest != ' ' || atom < kFirstStringAtom || atom > 0xFFFF) continue;
            char* after = nullptr;
            unsigned long count = std::strtoul(rest + 1, &after, 10);
            if (after == rest + 1 || *after != ' ' || count == 0) continue;
            std::u16string name;
            if (!Utf8ToUtf16(after + 1, name) || name.empty() || name.size() > kMaxName) continue;
            table_[static_cast<WORD>(atom)] = AtomEntry{count, std::move(name)};
        }
    }

    std::optional<LockedTableFile> file_;  // locked while the table is read and written
    DWORD error_ = ERROR_SUCCESS;
    AtomTable table_;
};

// ---------------------------------------------------------------------------------------------
// The local table

std::mutex gLocalMutex;
AtomTable& LocalTable()
{
    static AtomTable table;
    return table;
}

// The name argument parsed; ERROR_INVALID_PARAMETER when it is not a valid name.
bool Parsed(LPCWSTR name, AtomName* out)
{
    *out = ParseName(name);
    if (!out->valid) SetLastError(ERROR_INVALID_PARAMETER);
    return out->valid;
}

// A narrow name through the ANSI code page, handed to the wide form.
WORD WithWideName(LPCSTR name, WORD (*wide)(LPCWSTR))
{
    if (reinterpret_cast<ULONG_PTR>(name) < 0x10000) return wide(reinterpret_cast<LPCWSTR>(name));
    std::u16string text;
    if (!NarrowName(name, &text)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return wide(text.c_str());
}

// Runs `work` on the global table under its lock; `failed` is answered when the table cannot be
// read or written (its error set).
template <class Work>
WORD WithGlobalTable(WORD failed, bool write, Work work)
{
    GlobalTableFile file;
    if (file.Error() != ERROR_SUCCESS) {
        SetLastError(file.Error());
        return failed;
    }
    WORD result = work(file.Table());
    if (write && result != failed && !file.Write()) {
        SetLastError(ERROR_WRITE_FAULT);
        return failed;
    }
    return result;
}

}  // namespace
}  // namespace platform::kernel

using namespace platform::kernel;

WORD GlobalAddAtomW(LPCWSTR name)
{
    AtomName parsed;
    if (!Parsed(name, &parsed)) return 0;
    if (parsed.integer) return parsed.integer;
    return WithGlobalTable(0, true, [&](AtomTable& table) {
        WORD atom = AddTo(table, parsed.text);
        if (atom) SetLastError(ERROR_SUCCESS);
        return atom;
    });
}

WORD GlobalAddAtomA(LPCSTR name)
{
    return WithWideName(name, &GlobalAddAtomW);
}

WORD GlobalFindAtomW(LPCWSTR name)
{
    AtomName parsed;
    if (!Parsed(name, &parsed)) return 0;
    if (parsed.integer) return parsed.integer;
    return WithGlobalTable(0, false, [&](AtomTable& table) -> WORD {
        auto it = FindByName(table, parsed.text);
        if (it == table.end()) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        SetLastError(ERROR_SUCCESS);
        return it->first;
    });
}

WORD GlobalFindAtomA(LPCSTR name)
{
    return WithWideName(name, &GlobalFindAtomW);
}

WORD GlobalDeleteAtom(WORD atom)
{
    if (atom >= 1 && atom < MAXINTATOM) return 0;
    return WithGlobalTable(atom, true, [&](AtomTable& table) -> WORD {
        if (!DeleteFrom(table, atom)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return atom;
        }
        SetLastError(ERROR_SUCCESS);
        return 0;
    });
}

UINT GlobalGetAtomNameW(WORD atom, LPWSTR buffer, int size)
{
    if (!buffer || size <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string name;
    if (atom >= 1 && atom < MAXINTATOM) {
        name = u"#" + platform::U16(std::to_string(atom));
    } else if (!WithGlobalTable(0, false, [&](AtomTable& table) -> WORD {
                   auto it = table.find(atom);
                   if (it == table.end()) {
                       SetLastError(ERROR_INVALID_HANDLE);
                       return 0;
                   }
                   name = it->second.name;
                   return 1;
               })) {
        return 0;
    }
    std::size_t n = std::min(name.size(), static_cast<std::size_t>(size - 1));
    name.copy(buffer, n);
    buffer[n] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<UINT>(n);
}

WORD AddAtomW(LPCWSTR name)
{
    AtomName parsed;
    if (!Parsed(name, &parsed)) return 0;
    if (parsed.integer) return parsed.integer;
    std::lock_guard<std::mutex> lock(gLocalMutex);
    return AddTo(LocalTable(), parsed.text);
}

WORD FindAtomW(LPCWSTR name)
{
    AtomName parsed;
    if (!Parsed(name, &parsed)) return 0;
    if (parsed.integer) return parsed.integer;
    std::lock_guard<std::mutex> lock(gLocalMutex);
    auto it = FindByName(LocalTable(), parsed.text);
    if (it == LocalTable().end()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    return it->first;
}

WORD DeleteAtom(WORD atom)
{
    if (atom >= 1 && atom < MAXINTATOM) return 0;
    std::lock_guard<std::mutex> lock(gLocalMutex);
    if (!DeleteFrom(LocalTable(), atom)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return atom;
    }
    return 0;
}
