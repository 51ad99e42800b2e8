// What the structured-storage sources share.
#pragma once

#include <gsf/gsf.h>

#include "platform/ole.h"

namespace platform::ole::detail {

// Copies the elements and class of a writable compound file into `destination`;
// STG_E_INVALIDFUNCTION for another kind of storage.
HRESULT CopyElements(IStorage& source, IStorage* destination);

// StgOpenStorageEx for reading and writing: the file read at once, held with the share mode of
// `mode` and written back over that handle.
HRESULT OpenWritableStorage(const WCHAR* name, DWORD mode, IStorage** storage);

// libgsf's compound-file reader over `input`, which it takes over; null for a file the reader
// refuses or one damaged in a way the reader would lose memory over.
GsfInfile* OpenCompoundFile(GsfInput* input);

}  // namespace platform::ole::detail
