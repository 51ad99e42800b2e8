// Decrypting protected files through the manager against the local district: every input kind
// (protected file under any name, zip archive, PDF container of each marker version, plain PDF,
// empty file), the name of the clear file, removing the protection in place against a decrypted
// copy, the refusals before any work, the choice of the decrypting identity, and that no clear
// temporary file outlives a command.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "baselib/KrBasePDF.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/ToskIdentityController.h"
#include "manager_district_fixture.h"
#include "platform/kernel.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/KrToskGlobal.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"

namespace {

using namespace managertest;

class ExtractTest : public ManagerDistrictTest {
protected:
    // The first column of a list view's rows.
    static std::vector<std::u16string> Rows(HWND list)
    {
        std::vector<std::u16string> rows;
        const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
        for (int row = 0; row < count; ++row) {
            char16_t text[256] = {};
            LVITEMW item{};
            item.pszText = text;
            item.cchTextMax = 256;
            SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
            rows.emplace_back(text);
        }
        return rows;
    }
    // A loopback socket that listens and never accepts: connections wait in its backlog.
    static int ListeningPort(uint16_t* port)
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd, 8);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        *port = ntohs(address.sin_port);
        return fd;
    }
    // A loopback port where nobody listens.
    static uint16_t ClosedPort()
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        close(fd);
        return ntohs(address.sin_port);
    }

    void SetUp() override
    {
        ManagerDistrictTest::SetUp();
        if (HasFatalFailure()) return;
        // ann's key is in the manager's store, as after her first decryption.
        std::shared_ptr<KrStored> local = GlobalTools::OpenLocalKeyStore(lib);
        ToskIdentityController c;
        c.PrepareIdentityForDecryption(window_, lib, local,
                                       c.GetIdentityForEncryption(window_, lib, local, u"ann@open.test"));
    }

    // A protected file of `content` from the sender to the sender and the recipients, recording
    // `name` (none when empty).
    std::string Protected(const std::string& content, const std::string& name,
                          const std::vector<std::string>& recipients = {}, const std::string& sender = "ann@open.test")
    {
        return WriteFileFrom(sender, recipients, content, name);
    }
    // The file as a container with the given marker version in its first line.
    std::string Container(const std::string& wpx, const std::string& version)
    {
        const fs::path inner = fs::path(root().path()) / "inner.wpx";
        const fs::path made = fs::path(root().path()) / "made.pdf";
        std::ofstream(inner, std::ios::binary) << wpx;
        KrBasePDF::WriteContainer(KrBase::WStringFromUTF8((fs::path(root().path()) / "cover.pdf").string()),
                                  KrBase::WStringFromUTF8(made.string()), KrBase::WStringFromUTF8(inner.string()),
                                  u"EncryptedData.wpx", u"txt");
        std::string bytes = Read(made);
        const std::string marker = "%Orvanta:1.0:";
        EXPECT_EQ(bytes.compare(0, marker.size(), marker), 0);
        // The marker line's length stays as it was: the container's offsets count from "%PDF".
        bytes.replace(9, 3, version);
        return bytes;
    }
    static std::string Archive(const fs::path& path, const std::string& wpx, const std::string& comment,
                               const char* entry = "EncryptedData.wpx")
    {
        zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
        EXPECT_NE(zip, nullptr);
        zip_fileinfo info{};
        EXPECT_EQ(zipOpenNewFileInZip64(zip, entry, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                        Z_DEFAULT_COMPRESSION, 0),
                  ZIP_OK);
        EXPECT_EQ(zipWriteInFileInZip(zip, wpx.data(), static_cast<unsigned>(wpx.size())), ZIP_OK);
        EXPECT_EQ(zipCloseFileInZip(zip), ZIP_OK);
        EXPECT_EQ(zipClose(zip, comment.empty() ? nullptr : comment.c_str()), ZIP_OK);
        return Read(path);
    }
    HRESULT Extract(const std::string& path, VARIANT_BOOL copy)
    {
        BSTR text = SysAllocString(KrBase::WStringFromUTF8(path).c_str());
        const HRESULT hr =
            manager_->ExtractLeafvane(static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(window_)), text, copy);
        SysFreeString(text);
        return hr;
    }
    // The next save dialog saves to `path`, after recording the name it offered.
    void SaveTo(const fs::path& path)
    {
        driver_->Queue(Match::Caption(u"Save As"), [this, path](const WindowView& v) {
            offered_ = v.Control(edt1) ? v.Control(edt1)->text : u"?";
            CheckClearTemporaries();
            platform::ui::SetText(GetDlgItem(v.hwnd, edt1), KrBase::WStringFromUTF8(path.string()));
            platform::ui::PressId(v.hwnd, IDOK);
        });
    }
    static fs::path TempFolder()
    {
        char16_t folder[MAX_PATH + 1];
        const DWORD n = GetTempPathW(MAX_PATH + 1, folder);
        return platform::U8(std::u16string(folder, n));
    }
    static std::set<std::string> TempFiles()
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(TempFolder())) names.insert(entry.path().filename().string());
        return names;
    }
    // While the clear copy waits for its place: it is the owner's alone, in a folder that is too.
    void CheckClearTemporaries()
    {
        struct stat folder {};
        ASSERT_EQ(::stat(TempFolder().c_str(), &folder), 0);
        EXPECT_EQ(folder.st_mode & 0777, 0700u);
        int clear = 0;
        for (const auto& entry : fs::directory_iterator(TempFolder())) {
            if (tempBefore_.count(entry.path().filename().string())) continue;
            struct stat file {};
            ASSERT_EQ(::stat(entry.path().c_str(), &file), 0);
            EXPECT_EQ(file.st_mode & 0777, 0600u) << entry.path();
            ++clear;
        }
        EXPECT_EQ(clear, 1);
    }

    std::u16string offered_;
    std::set<std::string> tempBefore_;
};

TEST_F(ExtractTest, EveryInputKindDecryptsOrIsToldAndLeavesNoClearTemporary)
{
    const std::string content = std::string(5000, 'q') + "end";
    const std::string wpx = Protected(content, "notes.txt");
    const std::string plainPdf = krpdf::Cover();
    struct Case {
        std::string name;
        std::function<std::string(const fs::path&)> make;
        std::u16string box;  // empty: decrypts
    } cases[] = {
        {"notes.dat", [&](const fs::path&) { return wpx; }, u""},
        {"notes", [&](const fs::path&) { return wpx; }, u""},
        {"REPORT.ZIP", [&](const fs::path& p) { return Archive(p, wpx, "Orvanta:1.0"); }, u""},
        {"other.zip", [&](const fs::path& p) { return Archive(p, wpx, "made elsewhere"); }, u"Leafvane Open Error"},
        // Marked, but the protected entry cannot be copied: told, not silence.
        {"noentry.zip", [&](const fs::path& p) { return Archive(p, wpx, "Orvanta:1.0", "Other.wpx"); },
         u"Unexpected Error"},
        {"v1.pdf", [&](const fs::path&) { return Container(wpx, "1.0"); }, u""},
        {"v0.PDF", [&](const fs::path&) { return Container(wpx, "0.0"); }, u""},
        {"v2.pdf", [&](const fs::path&) { return Container(wpx, "2.0"); }, u"Unsupported File Format"},
        {"plain.pdf", [&](const fs::path&) { return plainPdf; }, u"Leafvane Open Error"},
        {"empty.wpx", [&](const fs::path&) { return std::string(); }, u"Leafvane Open Error"},
        {"cut.wpx", [&](const fs::path&) { return wpx.substr(0, 40); }, u"Leafvane Open Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Docs());
        fs::create_directories(Docs());
        const fs::path source = Docs() / c.name;
        const std::string bytes = c.make(source);
        std::ofstream(source, std::ios::binary) << bytes;
        boxes_.clear();
        tempBefore_ = TempFiles();
        const fs::path copy = fs::path(root().path()) / "copy.out";
        fs::remove(copy);
        if (c.box.empty()) SaveTo(copy);
        // The outcome tells a failure the user was told from success.
        EXPECT_EQ(Extract(source.string(), VARIANT_TRUE), c.box.empty() ? S_OK : E_FAIL);
        if (c.box.empty()) {
            EXPECT_TRUE(boxes_.empty()) << platform::U8(boxes_.empty() ? u"" : boxes_[0]);
            EXPECT_EQ(offered_, u"notes.txt");
            EXPECT_EQ(Read(copy), content);
        } else {
            EXPECT_EQ(boxes_, std::vector<std::u16string>{c.box});
            EXPECT_FALSE(fs::exists(copy));
        }
        // The protected file stays as it was, and nothing is left in the temporary folder.
        EXPECT_EQ(Read(source), bytes);
        EXPECT_EQ(TempFiles(), tempBefore_);
        if (!c.box.empty()) continue;
        // Removing the protection reads each kind as well while it holds the file.
        EXPECT_EQ(Extract(source.string(), VARIANT_FALSE), S_OK);
        EXPECT_TRUE(boxes_.empty()) << platform::U8(boxes_.empty() ? u"" : boxes_[0]);
        EXPECT_EQ(Names(), std::vector<std::string>{"notes.txt"});
        EXPECT_TRUE(Read(Docs() / "notes.txt") == content) << "not the content";
        EXPECT_EQ(TempFiles(), tempBefore_);
    }
}

// One byte flipped at the start, the middle or the end of the body of a protected file, bare or
// in a container, never opens to other bytes: the damaged-file box, no clear file anywhere, the
// protected file as it was, for a decrypted copy and for removing the protection alike. A cut
// file is refused the same way, and so is a container whose stated checksum is not its file's.
TEST_F(ExtractTest, ADamagedFileNeverOpensToOtherBytes)
{
    std::string content(200000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 509);
    const std::string wpx = Protected(content, "d.bin", {"tom@open.test"});
    const std::string container = Container(wpx, "1.0");
    const size_t embedded = container.find(wpx.substr(0, 200));
    ASSERT_NE(embedded, std::string::npos);
    // The body begins after the clear header's 14 bytes.
    const size_t body = 14, bodyLength = wpx.size() - body;
    auto flipped = [](std::string bytes, size_t at) {
        bytes[at] ^= 0x20;
        return bytes;
    };
    const size_t holder = container.find("<</CheckSum<");
    ASSERT_NE(holder, std::string::npos);
    std::string misstated = container;
    misstated[holder + 12] = misstated[holder + 12] == 'A' ? 'B' : 'A';
    struct Case {
        std::string name;
        std::string bytes;
    };
    std::vector<Case> cases;
    for (auto [where, at] : {std::pair{"start", body}, {"middle", body + bodyLength / 2}, {"end", wpx.size() - 1}}) {
        cases.push_back({std::string("bare-") + where + ".wpx", flipped(wpx, at)});
        cases.push_back({std::string("container-") + where + ".pdf", flipped(container, embedded + at)});
    }
    cases.push_back({"cut.wpx", wpx.substr(0, wpx.size() - 100)});
    cases.push_back({"cut-container.pdf", container.substr(0, embedded + wpx.size() / 2)});
    cases.push_back({"misstated.pdf", misstated});
    for (const Case& c : cases) {
        for (VARIANT_BOOL copy : {VARIANT_TRUE, VARIANT_FALSE}) {
            SCOPED_TRACE(c.name + (copy == VARIANT_TRUE ? " (copy)" : " (remove protection)"));
            fs::remove_all(Docs());
            const std::string source = Write(c.name, c.bytes);
            boxes_.clear();
            tempBefore_ = TempFiles();
            EXPECT_EQ(Extract(source, copy), E_FAIL);
            EXPECT_EQ(boxes_, std::vector<std::u16string>{u"Leafvane Open Error"});
            EXPECT_EQ(Names(), std::vector<std::string>{c.name});
            EXPECT_TRUE(Read(source) == c.bytes);
            EXPECT_EQ(TempFiles(), tempBefore_);
        }
    }
    // The same file undamaged opens.
    fs::remove_all(Docs());
    boxes_.clear();
    EXPECT_EQ(Extract(Write("whole.pdf", container), VARIANT_FALSE), S_OK);
    EXPECT_TRUE(boxes_.empty()) << platform::U8(boxes_.empty() ? u"" : boxes_[0]);
    EXPECT_EQ(Names(), std::vector<std::string>{"d.bin"});
    EXPECT_TRUE(Read(Docs() / "d.bin") == content);
}

TEST_F(ExtractTest, TheSaveDialogProposesTheProtectedFilesFolderAndTheOutcomeTellsEachEnd)
{
    const std::string source = Write("notes.wpx", Protected("saved beside", "notes.txt"));
    std::u16string folderShown;
    // Enter takes the proposal as it stands.
    driver_->Queue(Match::Caption(u"Save As"), [&](const WindowView& v) {
        folderShown = v.Control(stc4) ? v.Control(stc4)->text : u"?";
        platform::ui::PressId(v.hwnd, IDOK);
    });
    EXPECT_EQ(Extract(source, VARIANT_TRUE), S_OK);
    EXPECT_EQ(platform::U8(folderShown), "Save in: " + Docs().string() + "/");
    EXPECT_EQ(Read(Docs() / "notes.txt"), "saved beside");
    fs::remove(Docs() / "notes.txt");

    // Cancelled, the copy is not made and the outcome says so.
    driver_->Queue(Match::Caption(u"Save As"), [](const WindowView& v) { platform::ui::PressId(v.hwnd, IDCANCEL); });
    EXPECT_EQ(Extract(source, VARIANT_TRUE), KR_E_COMMAND_CANCELLED);
    EXPECT_EQ(Names(), std::vector<std::string>{"notes.wpx"});

    // A path that names nothing and a folder fail, each told.
    for (const fs::path& path : {Docs() / "gone.wpx", Docs()}) {
        SCOPED_TRACE(path.string());
        boxes_.clear();
        EXPECT_EQ(Extract(path.string(), VARIANT_TRUE), E_FAIL);
        EXPECT_EQ(boxes_.size(), 1u);
    }
}

TEST_F(ExtractTest, TheClearFileIsNamedFromTheRecordedNameMadeSafe)
{
    struct Case {
        std::string source;
        std::string recorded;
        std::string result;
    } cases[] = {
        {"in.wpx", "a/b:c?.txt", "abc.txt"},
        {"in.wpx", "/\\:?*|<>", "in.txt"},
        {"report.wpx", "", "report.txt"},
        {"report.WPX", "", "report.WPX.txt"},
        {"report", "", "report.txt"},
        // Beyond the format's seventeen: control characters go, and a name that is no plain file
        // name gives way to the source's.
        {"in.wpx", std::string("x\x01y\x7f.txt"), "xy.txt"},
        {"in.wpx", "..", "in.txt"},
        {"in.wpx", "name.", "in.txt"},
        {"in.wpx", "name ", "in.txt"},
        {"in.wpx", std::string(300, 'n'), "in.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " / " + c.recorded);
        fs::remove_all(Docs());
        Write(c.source, Protected("clear words", c.recorded));
        boxes_.clear();
        EXPECT_EQ(Extract((Docs() / c.source).string(), VARIANT_FALSE), S_OK);
        EXPECT_TRUE(boxes_.empty()) << platform::U8(boxes_.empty() ? u"" : boxes_[0]);
        ASSERT_EQ(Names(), std::vector<std::string>{c.result});
        EXPECT_EQ(Read(Docs() / c.result), "clear words");
    }
}

TEST_F(ExtractTest, RemovingTheProtectionNeverReplacesAFile)
{
    // The protected file holds the content's own name: the clear file takes the next free one,
    // then the protected file goes.
    const std::string source = Write("a.pdf", Protected("pdf content", "a.pdf"));
    EXPECT_EQ(Extract(source, VARIANT_FALSE), S_OK);
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(Names(), std::vector<std::string>{"a(1).pdf"});
    EXPECT_EQ(Read(Docs() / "a(1).pdf"), "pdf content");
}

// A protected file named through a link (a shared folder's file reached from one's own) is the
// document the link leads to: removing the protection puts its clear form beside that document,
// named as without a link, removes the document, and the link follows it as the document's name
// did: a link of the clear file's name leads to it (written relative where the old one was and
// led straight to the document) in the old one's place, never over another file. What cannot be
// done is told and changes nothing.
TEST_F(ExtractTest, RemovingTheProtectionThroughALinkReplacesTheDocumentItLeadsTo)
{
    const fs::path shared = fs::path(root().path()) / "shared";
    const std::string bytes = Protected("the plan", "plan.txt");
    auto listing = [](const fs::path& folder) {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        return names;
    };
    enum Ends { Done, Broken, LinkRefused };
    struct Case {
        const char* what;
        std::string link;                                        // the name in docs given to the command
        std::vector<std::pair<std::string, std::string>> links;  // links in docs: name, text ("@" the document)
        std::vector<std::string> mine;                           // files of the person's own in docs
        Ends ends;
        std::string made;      // the link that leads to the clear file
        std::string madeText;  // its text ("@" the clear file's path, "!" its canonical path)
    } cases[] = {
        {"relative",
         "plan_txt.wpx",
         {{"plan_txt.wpx", "../shared/plan_txt.wpx"}},
         {},
         Done,
         "plan.txt",
         "../shared/plan.txt"},
        {"absolute", "plan_txt.wpx", {{"plan_txt.wpx", "@"}}, {}, Done, "plan.txt", "@"},
        {"a chain",
         "plan_txt.wpx",
         {{"plan_txt.wpx", "mid.wpx"}, {"mid.wpx", "../shared/plan_txt.wpx"}},
         {},
         Done,
         "plan.txt",
         "!"},
        {"the clear name taken",
         "plan_txt.wpx",
         {{"plan_txt.wpx", "../shared/plan_txt.wpx"}},
         {"plan.txt"},
         Done,
         "plan(1).txt",
         "../shared/plan.txt"},
        {"the link named as the clear file",
         "plan.txt",
         {{"plan.txt", "../shared/plan_txt.wpx"}},
         {},
         Done,
         "plan.txt",
         "../shared/plan.txt"},
        {"a link to nothing", "plan_txt.wpx", {{"plan_txt.wpx", "../shared/gone.wpx"}}, {}, Broken, "", ""},
        {"the new link refused", "plan_txt.wpx", {{"plan_txt.wpx", "../shared/plan_txt.wpx"}}, {}, LinkRefused, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Docs());
        fs::remove_all(shared);
        fs::create_directories(Docs());
        fs::create_directories(shared);
        const fs::path document = shared / "plan_txt.wpx";
        std::ofstream(document, std::ios::binary) << bytes;
        for (const auto& [name, text] : c.links)
            fs::create_symlink(text == "@" ? document : fs::path(text), Docs() / name);
        for (const std::string& name : c.mine) Write(name, "mine");
        const std::set<std::string> docsBefore = listing(Docs());
        if (c.ends == LinkRefused)
            platform::kernel::testing::FailNextMoveTo(KrBase::WStringFromUTF8((Docs() / "plan.txt").string()),
                                                      ERROR_ACCESS_DENIED);
        boxes_.clear();
        const HRESULT hr = Extract((Docs() / c.link).string(), VARIANT_FALSE);
        platform::kernel::testing::ClearMoveFailures();
        if (c.ends != Done) {
            EXPECT_EQ(hr, E_FAIL);
            ASSERT_EQ(boxes_.size(), 1u);
            if (c.ends == Broken) {
                EXPECT_EQ(boxes_[0], u"Broken Link");
            }
            EXPECT_EQ(listing(shared), std::set<std::string>{"plan_txt.wpx"});
            EXPECT_EQ(Read(document), bytes);
            EXPECT_EQ(listing(Docs()), docsBefore);
            for (const auto& [name, text] : c.links) EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Docs() / name)));
            continue;
        }
        EXPECT_EQ(hr, S_OK);
        EXPECT_TRUE(boxes_.empty()) << platform::U8(boxes_.empty() ? u"" : boxes_[0]);
        EXPECT_EQ(listing(shared), std::set<std::string>{"plan.txt"});
        EXPECT_EQ(Read(shared / "plan.txt"), "the plan");
        // The old link gone (another link of a chain is someone's), the new one in its place.
        std::set<std::string> docsAfter = docsBefore;
        if (c.link != c.made) docsAfter.erase(c.link);
        docsAfter.insert(c.made);
        EXPECT_EQ(listing(Docs()), docsAfter);
        const fs::path made = Docs() / c.made;
        ASSERT_TRUE(fs::is_symlink(fs::symlink_status(made)));
        const fs::path madeText = c.madeText == "@"   ? shared / "plan.txt"
                                  : c.madeText == "!" ? fs::canonical(shared / "plan.txt")
                                                      : fs::path(c.madeText);
        EXPECT_EQ(fs::read_symlink(made), madeText);
        EXPECT_EQ(Read(made), "the plan");
        for (const std::string& name : c.mine) EXPECT_EQ(Read(Docs() / name), "mine");
    }
}

// A link that lies beside the document it leads to keeps its name: the clear file's name there is
// the clear file's own, and the person's link still leads to the document, now clear (written as it
// was: relative stays relative).
TEST_F(ExtractTest, RemovingTheProtectionThroughALinkBesideTheDocumentKeepsTheLinksName)
{
    const fs::path shared = fs::path(root().path()) / "shared";
    const std::string bytes = Protected("the plan", "plan.txt");
    const struct {
        const char* what;
        std::string link, text;  // the link beside the document, and its text ("@" the document's path)
        std::string clear;       // the clear file's name
        std::string madeText;    // the link's text afterwards ("@" the clear file's path)
    } cases[] = {
        {"relative", "mine.wpx", "plan_txt.wpx", "plan.txt", "plan.txt"},
        {"absolute", "mine.wpx", "@", "plan.txt", "@"},
        // The content's name is the link's: the clear file takes the next free one.
        {"named as the clear file", "plan.txt", "plan_txt.wpx", "plan(1).txt", "plan(1).txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(shared);
        fs::create_directories(shared);
        const fs::path document = shared / "plan_txt.wpx";
        std::ofstream(document, std::ios::binary) << bytes;
        fs::create_symlink(c.text == "@" ? document : fs::path(c.text), shared / c.link);
        boxes_.clear();
        EXPECT_EQ(Extract((shared / c.link).string(), VARIANT_FALSE), S_OK);
        EXPECT_TRUE(boxes_.empty());
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(shared)) names.insert(entry.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{c.clear, c.link}));
        EXPECT_EQ(Read(shared / c.clear), "the plan");
        ASSERT_TRUE(fs::is_symlink(fs::symlink_status(shared / c.link)));
        EXPECT_EQ(fs::read_symlink(shared / c.link), c.madeText == "@" ? shared / c.clear : fs::path(c.madeText));
    }
}

TEST_F(ExtractTest, RemovingIsRefusedForAReadOnlyOrLockedFileWhileACopyIsAllowed)
{
    const std::string bytes = Protected("kept", "k.txt");
    const std::string source = Write("k.wpx", bytes);
    const std::u16string wide = KrBase::WStringFromUTF8(source);

    ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(Extract(source, VARIANT_FALSE), E_FAIL);
    EXPECT_EQ(boxes_, std::vector<std::u16string>{u"Read-only File Error"});
    EXPECT_EQ(Names(), std::vector<std::string>{"k.wpx"});
    boxes_.clear();
    SaveTo(Docs() / "k.txt");
    EXPECT_EQ(Extract(source, VARIANT_TRUE), S_OK);
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(Read(Docs() / "k.txt"), "kept");
    fs::remove(Docs() / "k.txt");
    ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL));

    boxes_.clear();
    HANDLE held = CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Extract(source, VARIANT_FALSE), E_FAIL);
    CloseHandle(held);
    EXPECT_EQ(boxes_, std::vector<std::u16string>{u"Locked File Error"});
    EXPECT_EQ(Names(), std::vector<std::string>{"k.wpx"});
    EXPECT_EQ(Read(source), bytes);
}

TEST_F(ExtractTest, OnlyAnExplicitFalseRemovesTheProtection)
{
    // A C++ true (1) is neither VARIANT_TRUE nor VARIANT_FALSE: it makes a copy.
    const std::string bytes = Protected("copied", "c.txt");
    const std::string source = Write("c.wpx", bytes);
    SaveTo(Docs() / "c.txt");
    EXPECT_EQ(Extract(source, static_cast<VARIANT_BOOL>(1)), S_OK);
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(Read(source), bytes);
    EXPECT_EQ(Read(Docs() / "c.txt"), "copied");
}

TEST_F(ExtractTest, ArgumentsAreCheckedBeforeAnything)
{
    BSTR path = SysAllocString(u"/nowhere.wpx");
    EXPECT_EQ(manager_->ExtractLeafvane(0, path, VARIANT_TRUE), E_INVALIDARG);
    EXPECT_EQ(
        manager_->ExtractLeafvane(static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(window_)), nullptr, VARIANT_TRUE),
        E_INVALIDARG);
    SysFreeString(path);
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(ExtractTest, WithNoIdentityOfTheUserTheChoiceDialogListsEveryRecipient)
{
    // No recipient is ann's: the picker finds nobody and the dialog lists them all, sorted.
    const std::string bytes = Protected("for others", "o.txt", {"tom@open.test", "rita@open.test"}, "zoe@open.test");
    const std::string source = Write("o.wpx", bytes);
    std::vector<std::u16string> listed;
    driver_->Queue(Match::Template(IDD_SELECT_DECRYPTOR_IDENTITY), [&](const WindowView& v) {
        listed = Rows(GetDlgItem(v.hwnd, IDC_IDENTITY_LIST));
        platform::ui::PressId(v.hwnd, IDCANCEL);
    });
    tempBefore_ = TempFiles();
    EXPECT_EQ(Extract(source, VARIANT_FALSE), KR_E_COMMAND_CANCELLED);
    EXPECT_EQ(listed, (std::vector<std::u16string>{u"rita@open.test", u"tom@open.test", u"zoe@open.test"}));
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(Names(), std::vector<std::string>{"o.wpx"});
    EXPECT_EQ(TempFiles(), tempBefore_);

    // Choosing tom fetches his key and decrypts with it.
    driver_->Queue(Match::Template(IDD_SELECT_DECRYPTOR_IDENTITY), [](const WindowView& v) {
        HWND list = GetDlgItem(v.hwnd, IDC_IDENTITY_LIST);
        platform::ui::PickItem(list, 1);
        platform::ui::PressId(v.hwnd, IDOK);
    });
    EXPECT_EQ(Extract(source, VARIANT_FALSE), S_OK);
    EXPECT_TRUE(boxes_.empty()) << platform::U8(boxes_.empty() ? u"" : boxes_[0]);
    EXPECT_EQ(Names(), std::vector<std::string>{"o.txt"});
    EXPECT_EQ(Read(Docs() / "o.txt"), "for others");
}

}  // namespace

namespace {

TEST_F(ExtractTest, AKeyThatCannotBeFetchedIsToldByWhy)
{
    // bea is the user's identity (enrolled): the picker chooses her, and making her key ready
    // asks the key server, which fails in each way below.
    std::shared_ptr<KrStored> local = GlobalTools::OpenLocalKeyStore(lib);
    ToskIdentityController c;
    std::shared_ptr<ToskIdentity> bea = c.GetIdentityForEncryption(window_, lib, local, u"bea@open.test");
    c.PrepareIdentityForDecryption(window_, lib, local, bea);
    const std::string source = Write("b.wpx", Protected("for bea", "b.txt", {"bea@open.test"}, "zoe@open.test"));
    // The client policy is stored and fresh, so that the commands run offline.
    ASSERT_TRUE(RefreshAndValidateClientPolicyOrShowError(lib, local, window_, "test"));
    const std::string ca = getenv("KR_INET_EXTRA_CA");
    // A key server that takes the connection and never answers, given three seconds: every case
    // runs under this limit, and a TLS handshake on a busy machine can take longer than one.
    KrBase::SetUserRegistryDword(u"Software\\Orvanta\\KrCOM", u"keyDownloadTransportTimeout", 3);
    int silent = -1;
    uint16_t silentPort = 0;
    struct Case {
        const char* what;
        std::function<void()> set, reset;
        std::vector<std::u16string> boxes;  // none: ends silently
    } cases[] = {
        {"offline, the key server unreachable",
         [] {
             setenv("KR_INET_OFFLINE", "1", 1);
             RouteKeyServer("open.test", ClosedPort());
         },
         [] {
             unsetenv("KR_INET_OFFLINE");
             RouteKeyServer("", 0);
         },
         {u"Network Required to Proceed"}},
        {"the key server never answers",
         [&] {
             silent = ListeningPort(&silentPort);
             RouteKeyServer("open.test", silentPort);
         },
         [&] {
             RouteKeyServer("", 0);
             close(silent);
         },
         {u"Unreachable Server Error"}},
        {"the district's authority not trusted",
         [] { unsetenv("KR_INET_EXTRA_CA"); },
         [&] { setenv("KR_INET_EXTRA_CA", ca.c_str(), 1); },
         {u"Untrusted Key Server"}},
        // The download refused otherwise than for the identity counts as the user's cancel.
        {"refused", [] { Force("open.test", "http:500"); }, [] { Force("open.test", "none"); }, {}},
        {"no key for the identity",
         [] { Force("open.test", "http:401"); },
         [] { Force("open.test", "none"); },
         {u"Unexpected Error"}},
        {"online, the key server unreachable",
         [] { RouteKeyServer("open.test", ClosedPort()); },
         [] { RouteKeyServer("", 0); },
         {u"Cannot Connect to Key Server"}},
        {"a malformed answer",
         [] { Force("open.test", "broken:truncated"); },
         [] { Force("open.test", "none"); },
         {u"Unexpected Error"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        boxes_.clear();
        k.set();
        // Told is a failure; nothing told is the user's cancel.
        EXPECT_EQ(Extract(source, VARIANT_FALSE), k.boxes.empty() ? KR_E_COMMAND_CANCELLED : E_FAIL);
        k.reset();
        EXPECT_EQ(boxes_, k.boxes);
        EXPECT_EQ(Names(), std::vector<std::string>{"b.wpx"});
    }
    // With the server back, bea's key comes and the file opens.
    boxes_.clear();
    EXPECT_EQ(Extract(source, VARIANT_FALSE), S_OK);
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(Names(), std::vector<std::string>{"b.txt"});
}

}  // namespace

namespace {

TEST_F(ExtractTest, ThePickerTakesTheIdentityWhoseKeyIsHeldAndTheAccessListHasEveryone)
{
    // ann's key is held; aaron, first by name, is no identity of the user's: the picker takes
    // ann without asking anybody.
    std::shared_ptr<KrStored> local = GlobalTools::OpenLocalKeyStore(lib);
    ASSERT_TRUE(RefreshAndValidateClientPolicyOrShowError(lib, local, window_, "test"));
    const std::string source = Write(
        "two.wpx", Protected("for two of mine", "two.txt", {"ann@open.test", "aaron@open.test"}, "zoe@open.test"));
    const std::u16string clear = KrBase::WStringFromUTF8((fs::path(root().path()) / "clear.out").string());
    const ExtractWPXResult result = CManager::ExtractWPX(KrBase::WStringFromUTF8(source), clear, window_);
    ASSERT_TRUE(result.ok);
    EXPECT_TRUE(boxes_.empty());
    ASSERT_TRUE(result.decryptor);
    EXPECT_EQ(result.decryptor->CommonName(), "ann@open.test");
    EXPECT_EQ(result.accessList, (std::list<std::u16string>{u"aaron@open.test", u"ann@open.test", u"zoe@open.test"}));
    EXPECT_EQ(result.contentFilename, u"two.txt");
    EXPECT_TRUE(result.library && result.store);
    EXPECT_EQ(Read(platform::U8(clear)), "for two of mine");
}

}  // namespace

namespace {

TEST_F(ExtractTest, TheAccessListComesFromTheHeaderWithoutAnyPrompt)
{
    const std::string wpx = Protected(std::string(100000, 'b'), "three.txt", {"tom@open.test", "rita@open.test"});
    struct Case {
        std::string name;
        std::string bytes;
        std::vector<std::u16string> rows;  // empty: a box instead
        std::u16string box;
    } cases[] = {
        {"three.wpx", wpx, {u"ann@open.test", u"rita@open.test", u"tom@open.test"}, u""},
        {"three.PDF", Container(wpx, "1.0"), {u"ann@open.test", u"rita@open.test", u"tom@open.test"}, u""},
        {"v0.pdf", Container(wpx, "0.0"), {u"ann@open.test", u"rita@open.test", u"tom@open.test"}, u""},
        {"container.wpx", Container(wpx, "1.0"), {}, u"Leafvane Open Error"},
        {"v2.pdf", Container(wpx, "2.0"), {}, u"Unsupported File Format"},
        {"plain.pdf", krpdf::Cover(), {}, u"Leafvane Open Error"},
        {"cut.wpx", wpx.substr(0, 60), {}, u"Leafvane Open Error"},
    };
    // The file keeps its recipients sorted. The store is locked by a password, which nobody is
    // asked for: the list needs no key.
    ASSERT_TRUE(GlobalTools::OpenLocalKeyStore(lib)->SetPasshash(u"", u"local pw"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Docs());
        const std::string source = Write(c.name, c.bytes);
        boxes_.clear();
        std::vector<std::u16string> rows;
        std::u16string caption;
        if (c.box.empty()) {
            driver_->Queue(Match::Template(IDD_VIEW_ACCESS_LIST), [&](const WindowView& v) {
                caption = v.caption;
                rows = Rows(GetDlgItem(v.hwnd, IDC_ACCESS_LIST));
                platform::ui::PressId(v.hwnd, IDOK);
            });
        }
        tempBefore_ = TempFiles();
        BSTR path = SysAllocString(KrBase::WStringFromUTF8(source).c_str());
        EXPECT_EQ(manager_->ViewAccessList(static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(window_)), path),
                  c.box.empty() ? S_OK : E_FAIL);
        SysFreeString(path);
        EXPECT_EQ(rows, c.rows);
        if (c.box.empty()) {
            EXPECT_TRUE(boxes_.empty()) << platform::U8(boxes_.empty() ? u"" : boxes_[0]);
            EXPECT_EQ(caption, u"Encrypted File Access List - " + KrBase::WStringFromUTF8(c.name));
        } else {
            EXPECT_EQ(boxes_, std::vector<std::u16string>{c.box});
        }
        EXPECT_EQ(Names(), std::vector<std::string>{c.name});
        EXPECT_EQ(TempFiles(), tempBefore_);
    }
}

}  // namespace

namespace {

TEST_F(ExtractTest, CancelInTheWaitDialogEndsWithNothingToldAndNothingLeft)
{
    // The identity choice is up behind the wait dialog; the person cancels the wait first.
    const std::string bytes = Protected("never shown", "n.txt", {"tom@open.test"}, "zoe@open.test");
    const std::string source = Write("n.wpx", bytes);
    driver_->Queue(Match::Template(IDD_SELECT_DECRYPTOR_IDENTITY), [](const WindowView& view) {
        platform::ui::PressId(view.owner, IDCANCEL);
        platform::ui::PickItem(GetDlgItem(view.hwnd, IDC_IDENTITY_LIST), 0);
        platform::ui::PressId(view.hwnd, IDOK);
    });
    tempBefore_ = TempFiles();
    EXPECT_EQ(Extract(source, VARIANT_FALSE), KR_E_COMMAND_CANCELLED);
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(Names(), std::vector<std::string>{"n.wpx"});
    EXPECT_EQ(Read(source), bytes);
    EXPECT_EQ(TempFiles(), tempBefore_);
}

}  // namespace
