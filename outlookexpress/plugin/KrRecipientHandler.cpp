/*
 * Reads the To, Cc and Bcc windows of a note and splits their text into addresses, sorting entries
 * without an angle-bracketed address into distribution lists and unresolved names.
 * ExtractAllRecipients takes the windows in turn, and each one's text is cut at semicolons. A bare
 * name is looked up through WABAPIWrapper, the process's single entry to the Windows Address Book,
 * which opens the book, reads its whole contents table and closes it again for each lookup. One
 * mutex covers the whole lookup, because the wrapper's interface pointers are shared by the
 * threads of all notes.
 */
#include "KrRecipientHandler.h"

#include <mutex>

#include "KrOEUtility.h"
#include "KrWndUtils.h"
#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "platform/core_library.h"
#include "platform/registry.h"

namespace {

constexpr char kChannel[] = "KROE.KrRecipientHandler";

void Log(int level, const char* function, const std::string& text)
{
    KrScopeLogger trace(kChannel, function, 5);
    trace.WriteAt(level, text);
}

// ASCII white space only, so a trim never touches a character beyond ASCII.
std::u16string Trimmed(const std::u16string& text)
{
    return KrBase::TrimString(text, u" \t\r\n\v\f");
}

// The address book is one per process and reached from every note's thread.
std::mutex g_wabMutex;

}  // namespace

KrRecipientHandler::KrRecipientHandler(std::shared_ptr<KrOEUtility> utility, HWND to, HWND cc, HWND bcc)
    : toWindow_(to), ccWindow_(cc), bccWindow_(bcc), utility_(std::move(utility))
{
}

bool KrRecipientHandler::ExtractAllRecipients(KrStringList& distributionLists, KrStringList& unresolved)
{
    // Both start empty, so that a second run does not carry the first run's names.
    distributionLists_.clear();
    unresolved_.clear();
    // Each result is kept in its own variable and combined only at the end, so a failure in one
    // window does not stop the others from being read. The two shared lists collect names from all
    // three windows.
    bool to = ExtractRecipientFromRecipientWnd(toWindow_, to_, distributionLists_, unresolved_);
    bool cc = ExtractRecipientFromRecipientWnd(ccWindow_, cc_, distributionLists_, unresolved_);
    bool bcc = ExtractRecipientFromRecipientWnd(bccWindow_, bcc_, distributionLists_, unresolved_);
    distributionLists = distributionLists_;
    unresolved = unresolved_;
    return to && cc && bcc;
}

// Puts the separator only between entries: "a" and "b" give "a, b", and an empty list gives an
// empty string.
std::u16string KrRecipientHandler::CreateStringListOfRecipeints(const KrStringList& list)
{
    std::u16string joined;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) joined += u", ";
        joined += list[i];
    }
    return joined;
}

bool KrRecipientHandler::ExtractRecipientFromRecipientWnd(HWND window, KrStringList& addresses,
                                                          KrStringList& distributionLists, KrStringList& unresolved)
{
    if (!window) {
        Log(1, "ExtractRecipientFromRecipientWnd",
            "ExtractRecipientFromRecipientWnd: incoming hRecipientWnd handle is null");
        return false;
    }
    addresses.clear();
    std::u16string text;
    KrStreamOutText(window, text);
    if (text.empty()) {
        // An empty field is not an error: its address list is left cleared and the result is true.
        Log(4, "ExtractRecipientFromRecipientWnd", "ExtractRecipientFromRecipientWnd: No text streamed out");
        return true;
    }
    return ExtractAndValidateRecipientAddresses(text, addresses, distributionLists, unresolved);
}

bool KrRecipientHandler::ExtractAndValidateRecipientAddresses(const std::u16string& text, KrStringList& addresses,
                                                              KrStringList& distributionLists, KrStringList& unresolved)
{
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(u';', start);
        if (end == std::u16string::npos) end = text.size();
        std::u16string token = text.substr(start, end - start);
        // After the last token, end equals the text size, so start becomes size + 1 and the loop
        // ends.
        start = end + 1;
        // Skips the gaps left by doubled or trailing semicolons.
        if (token.empty()) continue;
        std::size_t open = token.find(u'<');
        if (open == std::u16string::npos) {
            std::u16string name = Trimmed(token);
            if (WABAPIWrapper::Instance().IsDistributionList(KrBase::AStringFromW(name))) {
                distributionLists.push_back(name);
            } else {
                unresolved.push_back(name);
            }
            addresses.push_back(name);
            continue;
        }
        std::size_t close = token.find(u'>', open + 1);
        if (close == std::u16string::npos) {
            Log(1, "ExtractAndValidateRecipientAddresses", "ExtractAndValidateRecipientAddresses: Invalid RFC format");
            return false;
        }
        addresses.push_back(Trimmed(token.substr(open + 1, close - open - 1)));
    }
    return true;
}

// An index outside the list, negative ones included, gives an empty string.
std::u16string KrRecipientHandler::Item(const KrStringList& list, int index)
{
    if (index < 0 || index >= static_cast<int>(list.size())) return {};
    return list[static_cast<std::size_t>(index)];
}

WABAPIWrapper& WABAPIWrapper::Instance()
{
    // Allocated once and never deleted, so the address book library is not unloaded by a static
    // destructor while the process exits.
    static auto* wrapper = new WABAPIWrapper();
    return *wrapper;
}

WABAPIWrapper::~WABAPIWrapper()
{
    // The interfaces must go before the library, since their code lives in that DLL.
    Release();
    if (library_) FreeLibrary(library_);
}

// Gives the pointers back in the reverse of the order Open obtains them, and nulls them so that a
// repeated call does nothing.
void WABAPIWrapper::Release()
{
    if (table_) table_->Release();
    if (container_) container_->Release();
    if (wab_) wab_->Release();
    if (book_) book_->Release();
    table_ = nullptr;
    container_ = nullptr;
    wab_ = nullptr;
    book_ = nullptr;
}

// Fills book_, wab_, container_ and table_ in that order. A false return can leave some of them
// set, so the caller must call Release whatever the result.
bool WABAPIWrapper::Open()
{
    if (!loaded_) {
        // Set before the attempt, so the library is searched for only once per process; after a
        // failure open_ stays null and later calls return false.
        loaded_ = true;
        std::u16string path = KrBase::GetMachineRegistryString(u"Software\\Microsoft\\WAB\\DLLPath", u"", 260);
        if (path.empty()) path = u"WAB32.dll";
        library_ = LoadLibraryW(path.c_str());
        if (library_) open_ = reinterpret_cast<LPWABOPEN>(GetProcAddress(library_, "WABOpen"));
    }
    Release();
    if (!open_) return false;
    WAB_PARAM parameters{};
    parameters.cbSize = 32;
    parameters.ulFlags = WAB_ENABLE_PROFILES;
    if (FAILED(open_(&book_, &wab_, &parameters, 0)) || !book_) return false;
    ULONG size = 0;
    LPENTRYID entry = nullptr;
    if (FAILED(book_->GetPAB(&size, &entry))) return false;
    ULONG type = 0;
    IUnknown* opened = nullptr;
    HRESULT hr = book_->OpenEntry(size, entry, nullptr, MAPI_BEST_ACCESS, &type, &opened);
    // The entry id is needed only for OpenEntry, and freeing it before the result is checked
    // covers both outcomes.
    MAPIFreeBuffer(entry);
    if (FAILED(hr) || !opened) return false;
    // The cast below is valid only for an address book container, so an object of another type is
    // released here.
    if (type != MAPI_ABCONT) {
        opened->Release();
        return false;
    }
    // The reference from OpenEntry passes to container_, and Release drops it.
    container_ = static_cast<IABContainer*>(opened);
    return SUCCEEDED(container_->GetContentsTable(WAB_PROFILE_CONTENTS, &table_)) && table_;
}

bool WABAPIWrapper::IsDistributionList(const std::string& name)
{
    std::lock_guard<std::mutex> lock(g_wabMutex);
    // Stays true when the book cannot be opened or its rows cannot be read, so the name then
    // counts as a distribution list; only a readable table can turn it to false.
    bool answer = true;
    try {
        if (Open()) {
            ULONG count = 0;
            if (SUCCEEDED(table_->GetRowCount(0, &count)) && count == 0) {
                answer = false;
            } else {
                LPSRowSet rows = nullptr;
                if (SUCCEEDED(table_->QueryRows(static_cast<LONG>(count), 0, &rows)) && rows) {
                    answer = false;
                    const std::string wanted = KrBase::LoweredStringA(name);
                    for (ULONG i = 0; i < rows->cRows; ++i) {
                        std::string display, type;
                        // Columns are found by property tag rather than by position, and a row
                        // lacking one leaves its string empty.
                        for (ULONG p = 0; p < rows->aRow[i].cValues; ++p) {
                            const SPropValue& value = rows->aRow[i].lpProps[p];
                            if (value.ulPropTag == PR_DISPLAY_NAME_A && value.Value.lpszA) display = value.Value.lpszA;
                            if (value.ulPropTag == PR_ADDRTYPE_A && value.Value.lpszA) type = value.Value.lpszA;
                        }
                        // MAPIPDL is the address type MAPI gives personal distribution lists. Both
                        // comparisons ignore case, and a person's entry with the same display name
                        // does not match.
                        if (KrBase::LoweredStringA(type) == "mapipdl" && KrBase::LoweredStringA(display) == wanted)
                            answer = true;
                    }
                    FreeProws(rows);
                }
            }
        }
    } catch (...) {
        Log(1, "WABAPIWrapper::IsDistributionList", "IsDistributionList: Some exception thrown");
    }
    // Reached after an exception too, so no interface outlives the lookup.
    Release();
    return answer;
}
