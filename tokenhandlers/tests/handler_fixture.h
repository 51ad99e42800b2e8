// Fixture of the token handlers' tests: the local district (bob may sign in at sign.test), a
// fresh platform root per test with the mail COM server and the MIME filter registered in it,
// launches journaled, a scripted UI driver, and a window that counts the key-store broadcasts.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "../../pluginlib/tosk/tests/district_fixture.h"
#include "platform/ui_driver.h"

namespace tokentest {

namespace fs = std::filesystem;

fs::path BesideTests(const char* name);

class HandlerTest : public tosktest::ToskDistrictTest {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Calls a registration entry point of a library beside the tests.
    static HRESULT CallExport(const char* library, const char* name);
    // Bob enrols through the real session, which leaves him waiting for his sign-in (and his
    // district's parameters in his store); the sign-in address the session gave.
    std::string EnrolBob();
    // The key server's token answer to bob's sign-in with his password at that address, empty when
    // there is none.
    static std::string SignInAnswer(const std::string& signIn);
    // The decrypting keys in the user's store.
    std::size_t StoredKeys();
    // The authentication tokens in the user's store, of every district it holds; with `add`, that
    // token is stored first for each district.
    std::size_t StoredTokens(const std::string& add = {});
    // Key-store broadcasts the test's window received since the last call.
    int Broadcasts();

    std::shared_ptr<platform::ui::ScriptedDriver> driver;

private:
    HWND window_ = nullptr;
};

}  // namespace tokentest
