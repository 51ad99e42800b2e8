// The add-in's one object of shared state (the members the message layer reads and writes).
#pragma once

#include <mutex>
#include <vector>

#include "outlook/SignerInfo.h"
#include "platform/com_dispatch.h"
#include "platform/com_ptr.h"

class KrGlobals {
public:
    using EntryId = std::vector<unsigned char>;

    KrGlobals() = default;
    virtual ~KrGlobals() = default;
    KrGlobals(const KrGlobals&) = delete;
    KrGlobals& operator=(const KrGlobals&) = delete;

    // The mail client's version level: 0 to 9, 9 until the start-up knows it.
    int m_versionLevel = 9;
    // The mail client's application object (null until the extension's start-up sets it).
    platform::com::ComPtr<IDispatch> m_application;
    SignerInfoMap m_signerInfo;

    // The message selected in the main window, set by the explorer's sink; read as a copy.
    void SetSelectedEntryId(EntryId entryId);
    EntryId SelectedEntryId() const;

private:
    mutable std::mutex selectedMutex_;
    EntryId selectedEntryId_;
};

extern KrGlobals gGlobals;
