#include "outlook/KrMapi.h"

#include "OlLog.h"
#include "baselib/KrBase.h"

KrMapi* gKrMapi = nullptr;

namespace {

const outlook::OlLog& Log()
{
    static const outlook::OlLog log("KROL.KrMapi");
    return log;
}

}  // namespace

void KrMapi::LoadExtendedMapi()
{
    try {
        if (!mapi32_) mapi32_ = KrBase::LoadLibraryFromFolder(u"mapi32.dll", u"");
        if (mapi32_ && !fGetComponentPath_) {
            fGetComponentPath_ = reinterpret_cast<LPFGETCOMPONENTPATH>(GetProcAddress(mapi32_, "FGetComponentPath"));
        }
        if (!fGetComponentPath_) {
            if (!mapiStub_) mapiStub_ = LoadLibraryA("mapistub.dll");
            if (mapiStub_) {
                fGetComponentPath_ =
                    reinterpret_cast<LPFGETCOMPONENTPATH>(GetProcAddress(mapiStub_, "FGetComponentPath"));
            }
        }
        if (!extendedMapi_ && fGetComponentPath_) {
            char path[260] = {};
            char component[] = MSMAPI_COMPONENT_ID;
            fGetComponentPath_(component, nullptr, path, sizeof path, TRUE);
            path[sizeof path - 1] = '\0';
            if (path[0]) extendedMapi_ = LoadLibraryA(path);
        }
        if (!extendedMapi_) return;
        if (!wrapCompressedRtfStreamEx_) {
            wrapCompressedRtfStreamEx_ = reinterpret_cast<LPWRAPCOMPRESSEDRTFSTREAMEX>(
                GetProcAddress(extendedMapi_, "WrapCompressedRTFStreamEx"));
        }
    } catch (...) {
        Log()(outlook::OlLog::kWarn, "LoadExtendedMapi: Exception when loading Extended MAPI and its fuctions.");
    }
}
