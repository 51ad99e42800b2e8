// The per-user store of named id lists (above all the safe list "SafeList"): one file per list in
// the user's "Orvanta/Lists" folder and a registry time stamp per list, so that a store opened by
// one program notices a save made by another.
//
// Entries are addresses or whole domains (an at sign followed by the domain), lower-cased and
// trimmed. Every operation opens the list afresh; input texts are 8-bit in the ANSI code page,
// output texts wide, each entry followed by CR LF.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krcom2 {

// Result codes of the store.
enum IdListResult : int {
    kIdListOk = 0,
    kIdListMissing = 512,         // no list file, or an empty one: an empty list
    kIdListNoFolder = 513,        // the application-data folder is unknown
    kIdListReloadFailed = 514,    // the list could not be loaded again
    kIdListEmpty = 515,           // GetList: the list has no entries
    kIdListNoInput = 516,         // the input text is empty
    kIdListInvalid = 517,         // some input entries are not valid addresses
    kIdListFull = 518,            // the list is full (callers handle it; the store never says it)
    kIdListAlreadyPresent = 519,  // Add: some entries were already in the list
    kIdListNotPresent = 520,      // Remove: some entries were not in the list
    kIdListNoneMatched = 521,     // CheckSafeList
    kIdListSomeMatched = 522,
    kIdListAllMatched = 523,
    kIdListCheckRefused = 524,
    kIdListCannotWrite = 525,  // the file cannot be written, or the list has no valid path
};

inline constexpr int kIdListMaxCount = 100;
inline constexpr std::size_t kIdListMaxNameLength = 64;

// The list file: a count, then for each entry its text and its (empty) value. Exposed for tests
// and the fuzz target. Read fails (nullopt) for input that stops short or runs on after the last
// entry.
using IdListEntries = std::map<std::u16string, std::u16string>;
std::vector<uint8_t> EncodeIdListFile(const IdListEntries& entries);
std::optional<IdListEntries> DecodeIdListFile(const uint8_t* data, std::size_t size);

// Splitting an input text into entries (commas, semicolons and line feeds outside quoted strings),
// each trimmed and lower-cased; empty entries are dropped. Returns kIdListNoInput for a text of
// white space only.
int SplitIdList(std::u16string_view text, std::vector<std::u16string>& entries);
// Whether an entry is a valid address or domain entry ("@domain").
bool IsValidIdListEntry(std::u16string_view entry);
// The address inside a trailing <...>, (...) or [...], else the trimmed entry.
std::u16string NormaliseIdListEntry(std::u16string_view entry);

// One list, opened and loaded at construction. The operations answer the store's codes; a list
// name other than 1 to 64 letters, digits and underscores has no file: everything that would touch
// it answers kIdListCannotWrite.
class IdListStore {
public:
    explicit IdListStore(std::u16string listName);

    int GetList(std::optional<std::u16string>& text);
    int Add(std::u16string_view ids, std::optional<std::u16string>& text);
    int Remove(std::u16string_view ids, std::optional<std::u16string>& text);
    int Clear();
    int CheckSafeList(std::u16string_view recipients, std::optional<std::u16string>& text);
    int Count() const { return static_cast<int>(entries_.size()); }
    static int MaxCount() { return kIdListMaxCount; }

    static bool IsValidListName(std::u16string_view name);

private:
    enum State { kInStep = 0, kLoadFailed = 1, kStale = -1 };
    int Load();
    int Save();
    // Reloads when another store saved the list since; false with the code when that failed.
    bool BringUpToDate(bool missingIsEmpty, int& code);
    std::optional<int64_t> ReadStamp() const;
    // Splits and validates; on failure the code and the text of the invalid entries.
    int Prepare(std::u16string_view ids, std::vector<std::u16string>& entries, std::optional<std::u16string>& text);

    std::u16string name_;
    std::u16string path_;
    State state_ = kLoadFailed;
    IdListEntries entries_;
    int64_t stamp_ = 0;
};

// The operations of the COM class and of the message encryptor, one fresh store each. Texts are
// 8-bit in the ANSI code page; a null text stands for an absent one.
int IdListGetList(const char* listName, std::optional<std::u16string>& text);
int IdListAdd(const char* listName, const char* ids, std::optional<std::u16string>& text);
int IdListRemove(const char* listName, const char* ids, std::optional<std::u16string>& text);
int IdListClear(const char* listName);
int IdListCheck(const char* listName, const char* recipients, std::optional<std::u16string>& text);
int IdListMaxCount(const char* listName);
int IdListCount(const char* listName);

}  // namespace krcom2
