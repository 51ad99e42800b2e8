// Fixture of the starter and download tests: the local district of the test program serving a
// policy the test chooses, a store under the test's root, and a user that records what it was told.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../store/tests/store_fixture.h"
#include "../../tosk/tests/district_fixture.h"
#include "baselib/KrBase.h"
#include "platform/kernel.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStoredImpl.h"
#include "server.h"

namespace startertest {

namespace fs = std::filesystem;

class RecordingUser : public storetest::PasswordUser {
public:
    RecordingUser() : PasswordUser(u"") {}
    void NotifyNoPolicy() override { told.push_back("no policy"); }
    void NotifyInvalidPolicy() override { told.push_back("invalid policy"); }
    void SetParentHwnd(HWND window) override { parent = window; }
    std::vector<std::string> told;
    HWND parent = nullptr;
};

class StarterTest : public tosktest::ToskDistrictTest {
protected:
    static constexpr const char16_t* kPolicyKey = u"Software\\Orvanta\\ClientPolicy";
    static constexpr const char16_t* kAddress = u"https://keys.open.test/v1/policy?x=1";

    void SetUp() override
    {
        ToskDistrictTest::SetUp();
        // Temporary files of the test's own, so that what a download leaves behind shows.
        if (const char* tmp = getenv("TMP")) savedTmp_ = tmp;
        fs::create_directories(root().path() / "tmp");
        fs::permissions(root().path() / "tmp", fs::perms::owner_all, fs::perm_options::replace);
        setenv("TMP", (root().path() / "tmp").c_str(), 1);
        fs::create_directories(UserFolder());
        store = KrStoredImpl::New(KrBase::WStringFromUTF8(UserFolder().string()), u"", u"Software\\Orvanta",
                                  KrOpenStoreDatabase(KrBase::WStringFromUTF8((UserFolder() / "db1.dat").string())),
                                  lib, false);
        user = std::make_shared<RecordingUser>();
        Serve(Policy("served"));
    }
    void TearDown() override
    {
        Serve("");
        Answer("none");
        store.reset();
        ReleaseSharedToskLib();
        if (savedTmp_.empty())
            unsetenv("TMP");
        else
            setenv("TMP", savedTmp_.c_str(), 1);
        ToskDistrictTest::TearDown();
    }

    fs::path UserFolder() const { return root().path() / "Orvanta"; }
    // A client policy with a reader template and the footer.
    static std::string Policy(const std::string& footer)
    {
        return "<clientPolicy version=\"2\"><qlrTemplate>&lt;html/&gt;</qlrTemplate><messageFooter>" + footer +
               "</messageFooter></clientPolicy>";
    }
    // What open.test serves as its policy ("" its default) and how it answers policy requests.
    static void Serve(const std::string& policy)
    {
        krdistrict::Server& server = DistrictServer();
        server.UpdateDistrict(*server.Find("open.test"), [&](krdistrict::DistrictSettings& s) { s.policy = policy; });
    }
    static void Answer(const std::string& answer)
    {
        krdistrict::Server& server = DistrictServer();
        server.UpdateDistrict(*server.Find("open.test"), [&](krdistrict::DistrictSettings& s) {
            s.policyAnswer = *krdistrict::ParseAnswer(answer);
        });
    }
    // Installs a policy as if it had been downloaded earlier.
    void Install(const std::string& text)
    {
        const fs::path file = root().path() / "earlier.xml";
        std::ofstream(file, std::ios::binary) << text;
        store->SetPolicyFromFilepath(KrBase::WStringFromUTF8(file.string()));
    }
    // The stored policy's footer, "none" without a stored policy.
    std::string StoredFooter()
    {
        auto policy = store->FindPolicy(true);
        return policy ? KrBase::UTF8StringFromW(policy->MessageFooter()) : "none";
    }
    // The files of the temporary folder.
    static std::vector<std::string> TempFiles()
    {
        char16_t buffer[1024] = {};
        const DWORD length = GetTempPathW(1024, buffer);
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(KrBase::UTF8StringFromW(std::u16string(buffer, length)), ec))
            names.push_back(entry.path().filename().string());
        return names;
    }

    std::shared_ptr<KrStoredImpl> store;
    std::shared_ptr<RecordingUser> user;

private:
    std::string savedTmp_;
};

}  // namespace startertest
