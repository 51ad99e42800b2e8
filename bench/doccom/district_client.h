// The document server's side of a local district for its benchmarks: the district started in a
// fresh platform root, the shared library with the default client policy, a client store in the
// root's "Orvanta" folder and a window to own what the work shows. Made once, before any
// measurement.
#ifndef BENCH_DOCCOM_DISTRICT_CLIENT_H
#define BENCH_DOCCOM_DISTRICT_CLIENT_H

#include <memory>
#include <string>

#include "../common/check.h"
#include "../common/local_district.h"
#include "baselib/KrBase.h"
#include "platform/ui.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStoredImpl.h"
#include "pluginlib/ToskLib.h"

namespace krbench {

struct DistrictClient {
    explicit DistrictClient(const std::string& domain) : district(OpenDistrict(domain))
    {
        lib = GetSharedToskLib(u"");
        lib->SetPolicy(lib->NewPolicy("<clientPolicy version=\"2\"/>"));
        const std::u16string folder = KrBase::WStringFromUTF8((district.dir / "Orvanta").string());
        KrBase::CreateDirectoryPath(folder);
        store =
            KrStoredImpl::New(folder, u"", u"Software\\Orvanta", KrOpenStoreDatabase(folder + u"/db1.dat"), lib, false);
        window = CreateWindowExW(0, u"STATIC", u"bench", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr, nullptr,
                                 nullptr);
        Check(window != nullptr, "window");
    }

    LocalDistrict district;
    std::shared_ptr<ToskLib> lib;
    std::shared_ptr<KrStoredImpl> store;
    HWND window = nullptr;
};

}  // namespace krbench

#endif  // BENCH_DOCCOM_DISTRICT_CLIENT_H
