// The recipients of a note as Outlook Express shows them in its To, Cc and Bcc fields: each entry
// of the form name "<" address ">" gives its address; an entry without one (a bare name or a bare
// address) is looked up in the address book and counted as a local distribution list or an
// unresolved name. Logs on "KROE.KrRecipientHandler".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui.h"
#include "platform/wab.h"

class KrOEUtility;

using KrStringList = std::vector<std::u16string>;

class KrRecipientHandler {
public:
    KrRecipientHandler(std::shared_ptr<KrOEUtility> utility, HWND to, HWND cc, HWND bcc);

    // Reads the three fields (all of them, whatever fails) into their lists and hands back the
    // distribution lists and unresolved names, both started empty; true when all three were read.
    bool ExtractAllRecipients(KrStringList& distributionLists, KrStringList& unresolved);
    static std::u16string CreateStringListOfRecipeints(const KrStringList& list);
    bool ExtractRecipientFromRecipientWnd(HWND window, KrStringList& addresses, KrStringList& distributionLists,
                                          KrStringList& unresolved);
    bool ExtractAndValidateRecipientAddresses(const std::u16string& text, KrStringList& addresses,
                                              KrStringList& distributionLists, KrStringList& unresolved);

    int ToCount() const { return static_cast<int>(to_.size()); }
    int CcCount() const { return static_cast<int>(cc_.size()); }
    int BccCount() const { return static_cast<int>(bcc_.size()); }
    int TotalCount() const { return ToCount() + CcCount() + BccCount(); }
    int DistributionListCount() const { return static_cast<int>(distributionLists_.size()); }
    // The entry at `index`, empty at or beyond the list's end.
    std::u16string ToItem(int index) const { return Item(to_, index); }
    std::u16string CcItem(int index) const { return Item(cc_, index); }
    std::u16string BccItem(int index) const { return Item(bcc_, index); }

private:
    static std::u16string Item(const KrStringList& list, int index);

    KrStringList to_, cc_, bcc_, distributionLists_, unresolved_;
    HWND toWindow_ = nullptr, ccWindow_ = nullptr, bccWindow_ = nullptr;
    std::shared_ptr<KrOEUtility> utility_;
};

// The process's way into the address book: its library, loaded once, and the objects of the
// last opening, released after every answer.
class WABAPIWrapper {
public:
    static WABAPIWrapper& Instance();
    ~WABAPIWrapper();
    // Whether the address book holds `name` (8-bit text in the thread's code page) as a
    // distribution list ("MAPIPDL"), both compared without regard to case. A book that cannot be
    // opened or read answers true: the name is then treated as a list, which the send path warns of.
    bool IsDistributionList(const std::string& name);

private:
    WABAPIWrapper() = default;
    bool Open();
    void Release();

    HMODULE library_ = nullptr;
    LPWABOPEN open_ = nullptr;
    bool loaded_ = false;
    LPADRBOOK book_ = nullptr;
    LPWABOBJECT wab_ = nullptr;
    IABContainer* container_ = nullptr;
    IMAPITable* table_ = nullptr;
};
