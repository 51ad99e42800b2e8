// The program in-process under a platform root of its own: a recording Manager in place of the
// document server's, launches journaled, message boxes answered and kept, log lines captured.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/com_testing.h"
#include "platform/core_testroot_gtest.h"
#include "platform/kernel.h"
#include "platform/ui_driver.h"
#include "recording_manager.h"

namespace filertest {

struct Box {
    std::u16string caption;
    std::u16string text;
    std::u16string icon;
};

class FilerTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Filer2Main with the command line of the program followed by `args`.
    int Filer(const std::vector<std::u16string>& args);
    // A new file under the root with the given bytes.
    std::u16string MakeFile(const std::string& name, const std::string& bytes = "content") const;
    // The desktop window as every manager command gets it.
    static LONGLONG Desktop();
    bool Logged(const std::string& text);
    // A program built beside the tests.
    static std::u16string Beside(const char* name);

    std::vector<Box> boxes;
    std::shared_ptr<platform::ui::ScriptedDriver> driver;

private:
    std::unique_ptr<platform::com::testing::ScopedClassOverride<RecordingManager>> override_;
    std::vector<std::string> lines_;
};

}  // namespace filertest
