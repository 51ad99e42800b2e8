#include "outlook/KrGlobals.h"

KrGlobals gGlobals;

void KrGlobals::SetSelectedEntryId(EntryId entryId)
{
    std::lock_guard<std::mutex> lock(selectedMutex_);
    selectedEntryId_ = std::move(entryId);
}

KrGlobals::EntryId KrGlobals::SelectedEntryId() const
{
    std::lock_guard<std::mutex> lock(selectedMutex_);
    return selectedEntryId_;
}
