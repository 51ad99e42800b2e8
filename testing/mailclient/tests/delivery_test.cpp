// Mail delivered between platform roots by the test mail client: alice's mailbox here, bob's in a
// root of its own served by the kr-mailclient program in a process of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "mailclient.h"
#include "platform/core_testroot_gtest.h"
#include "platform/mapi_testing.h"

// Each test composes a draft in an in-process mailbox, exports it to a message file and passes
// that file's path to a child process, which works on a second root nested in the first. Only the
// file, the child's exit code and its captured output carry results back. Every command is a new
// process, so a later command sees an earlier one's work only through bob's directory. Runs are
// waited for one at a time, which lets them share the same two output files.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace mail = platform::mail;

// A file that cannot be opened reads as an empty string, just like an empty file, so comparing
// contents means something only after the steps that wrote them have succeeded.
std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Outcome {
    // Stays -1 when the child was not started or was ended by a signal; an exit status is 0 to
    // 255, so no expected code matches it.
    int code = -1;
    std::string out, err;
};

class Delivery : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override
    {
        PlatformRootTest::SetUp();
        bobsRoot_ = root().path() / "bob";
        fs::create_directories(bobsRoot_);
        ASSERT_EQ(mailclient::Mailbox::Open("Alice", true, &alice_), S_OK);
    }
    void TearDown() override
    {
        // The mailbox goes before the base tears down, as its store belongs to the root.
        alice_.reset();
        PlatformRootTest::TearDown();
    }

    // kr-mailclient in bob's root, its output in files (no pipe to wait on).
    Outcome Bob(std::vector<std::string> args)
    {
        // Finds the program beside the running test binary, whatever the working directory is.
        const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "kr-mailclient";
        // The options go ahead of the command: {"list", "Inbox"} becomes program, --root, bob's
        // directory, --profile, Bob, list, Inbox. This must precede the loop below, whose pointers
        // into the strings an insertion would invalidate.
        args.insert(args.begin(), {program.string(), "--root", bobsRoot_.string(), "--profile", "Bob"});
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const fs::path out = root().path() / "out", err = root().path() / "err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        Outcome run;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // Not an ASSERT, which cannot be used in a function that returns a value.
        EXPECT_EQ(spawned, 0) << program;
        int status = 0;
        if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.code = WEXITSTATUS(status);
        run.out = ReadAll(out);
        run.err = ReadAll(err);
        return run;
    }

    std::unique_ptr<mailclient::Mailbox> alice_;
    fs::path bobsRoot_;
};

TEST_F(Delivery, SentMessageReachesBobsInboxWhole)
{
    mailclient::Draft draft;
    draft.sender = "alice@x.test";
    draft.subject = u"M\u00e4rz";
    draft.html = "<html><body>Figures</body></html>";
    draft.text = u"Figures";
    draft.to = {"bob@x.test"};
    draft.bcc = {"dave@x.test"};
    // The explicit length 5 keeps the NUL and the "c"; a plain literal would stop after the 3
    // bytes "a,b".
    draft.attachments = {{u"empty.txt", ""}, {u"figures.csv", std::string("a,b\0c", 5)}};
    auto message = alice_->Compose(draft);
    ASSERT_TRUE(message);
    ASSERT_EQ(mailclient::MailClient::MarkForEncryption(message.Get()), S_OK);
    message = nullptr;
    const std::vector<std::string> drafts = alice_->Messages(u"Drafts");
    ASSERT_EQ(drafts.size(), 1u);
    const fs::path file = root().path() / "sent.krmsg";
    std::string error;
    ASSERT_EQ(alice_->Export(drafts[0], file, &error), S_OK) << error;

    Outcome imported = Bob({"import", file.string()});
    ASSERT_EQ(imported.code, 0) << imported.err;
    Outcome listed = Bob({"list", "Inbox"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    // Equal listings mean the imported message is the only one in the Inbox.
    EXPECT_EQ(listed.out, imported.out);
    // Bob's copy written out again is the file alice sent, byte for byte (the named mark included).
    const fs::path back = root().path() / "back.krmsg";
    std::string id = imported.out.substr(0, imported.out.find('\n'));
    Outcome exported = Bob({"export", id, back.string()});
    ASSERT_EQ(exported.code, 0) << exported.err;
    // Compared as a bool so that a failure does not print the binary contents.
    EXPECT_TRUE(ReadAll(back) == ReadAll(file));

    mail::MessageFile read;
    ASSERT_TRUE(mail::DecodeMessageFile(ReadAll(back), &read, &error)) << error;
    EXPECT_EQ(read.message.attachments.size(), 2u);
    // One To and one Bcc recipient: the blind copy survives the trip too.
    EXPECT_EQ(read.message.recipients.size(), 2u);
    ASSERT_EQ(read.names.size(), 1u);
    EXPECT_EQ(read.names[0].name, u"EncryptFlag");
}

TEST_F(Delivery, RefusedFileIsReportedAndBobsInboxStaysEmpty)
{
    auto message = alice_->Compose({});
    ASSERT_TRUE(message);
    const fs::path file = root().path() / "cut.krmsg";
    std::string error;
    ASSERT_EQ(alice_->Export(alice_->Messages(u"Drafts")[0], file, &error), S_OK) << error;
    const std::string whole = ReadAll(file);
    // The temporary stream closes at the end of this statement, so the shortened file is fully
    // written before the child opens it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() - 3);

    Outcome imported = Bob({"import", file.string()});
    EXPECT_EQ(imported.code, 1);
    EXPECT_NE(imported.err.find("cut short"), std::string::npos) << imported.err;
    Outcome listed = Bob({"list", "Inbox"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out, "");
    EXPECT_EQ(Bob({"export", "zz", file.string()}).code, 1);
    EXPECT_EQ(Bob({"frobnicate"}).code, 2);
    // A send needs the add-in, and one that cannot be loaded ends it before anything is composed.
    EXPECT_EQ(Bob({"send", "--to", "alice@x.test"}).code, 2);
    Outcome send = Bob({"send", "--addin", (root().path() / "none.so").string(), "--to", "alice@x.test"});
    EXPECT_EQ(send.code, 1);
    EXPECT_NE(send.err.find("cannot load the add-in"), std::string::npos) << send.err;
    EXPECT_EQ(Bob({"list", "Drafts"}).out, "");
}

}  // namespace
