// Memory and file streams: one table of scenarios, each run on both kinds, which must agree with
// each other and with the expected trace.
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "providers/file/tests/file_fixture.h"
#include "tn/stream.h"

namespace fs = std::filesystem;

namespace {

// Runs the public stream calls against memory and file streams and compares the results as text,
// with this enum choosing which kind a helper builds. The fixture creates the streams, remembers
// them and destroys them in TearDown, so the tests may leave them open. A scenario appends
// statuses and values to a trace string, and the trace has to be the same for both kinds. The
// remaining tests cover section copies across block boundaries, seek modes, growth of the memory
// buffer, temporary and missing files, and the errors of creation.
enum class Kind { Memory, File };

// The base fixture supplies the library context, the file context and the temporary paths. Streams
// made directly through TnCreateStreamObject have to be added to streams_ by the test, or TearDown
// will not destroy them.
class TnStreamTest : public FileTest {
public:
    // A stream of the kind with the default mode and flags (file streams live in a fresh file).
    TnStreamObject* Make(Kind kind, int defaultMode, uint32_t flags)
    {
        TnStreamObject* s = nullptr;
        if (kind == Kind::Memory) {
            // The flag is added for the memory kind alone, because a file stream refuses it. With
            // a null buffer it makes the first write allocate through the realloc path.
            TnStreamImplMemoryInfo info{nullptr, 0, defaultMode, flags | TN_STREAM_FREE_BUFFER};
            EXPECT_EQ(TnCreateStreamObject(lib, TnStreamImplMemory, &info, &s), 0);
        } else {
            std::string leaf = "s";
            // The counter gives every file stream of a test its own leaf name, so two streams
            // never share content by accident.
            leaf += std::to_string(counter_++);
            std::string name = Path(leaf);
            names_.push_back(name);
            TnStreamImplFileInfo info{nullptr, name.c_str(), defaultMode, flags};
            EXPECT_EQ(TnCreateStreamObject(lib, TnStreamImplFile, &info, &s), 0);
        }
        streams_.push_back(s);
        return s;
    }
    // A closed stream holding the bytes.
    TnStreamObject* MakeWith(Kind kind, const std::string& bytes, int defaultMode = TN_STREAM_OPEN_READ_WRITE,
                             uint32_t flags = TN_STREAM_OPEN_ON_USE)
    {
        TnStreamObject* s = Make(kind, defaultMode, flags);
        // Opened explicitly in write mode whatever the default is. The bytes survive the close,
        // and the next open starts again at position 0.
        EXPECT_EQ(TnStreamOpen(s, TN_STREAM_OPEN_WRITE), 0);
        EXPECT_EQ(TnStreamWrite(s, bytes.data(), static_cast<TnStreamSize>(bytes.size())), 0);
        EXPECT_EQ(TnStreamClose(s), 0);
        return s;
    }
    void TearDown() override
    {
        // The streams go first because destroying them still needs the library context, which the
        // base fixture looks after.
        for (auto*& s : streams_) EXPECT_EQ(TnDestroyStreamObject(&s), 0);
        FileTest::TearDown();
    }

    // Reads to the end in pieces; records each status that is not success.
    static std::string Drain(TnStreamObject* s, std::string* trace, TnStreamSize piece = 3)
    {
        std::string out;
        // piece must not exceed this size, as it is passed on as the read length. The default of 3
        // splits short contents unevenly, so that partial last reads are exercised.
        char buf[4096];
        for (;;) {
            TnStreamSize got = 0;
            int st = TnStreamRead(s, buf, piece, &got);
            if (st != 0) {
                *trace += "read:" + std::to_string(st) + ";";
                break;
            }
            out.append(buf, got);
        }
        return out;
    }

    std::vector<TnStreamObject*> streams_;
    std::vector<std::string> names_;
    int counter_ = 0;
};

// Formats one status as a trace entry; the semicolon keeps neighbouring numbers apart, so 0
// followed by 637 cannot be taken for 0637.
std::string S(int status)
{
    return std::to_string(status) + ";";
}

// run receives the fixture as an argument because the lambdas capture nothing. One expected text
// serves both kinds, so a trace must not contain anything specific to one of them, such as a file
// name.
struct Scenario {
    const char* name;
    std::function<std::string(TnStreamTest*, Kind)> run;
    std::string expected;
};

TEST_F(TnStreamTest, ScenariosAgreeOnBothKinds)
{
    // One call per statement: the order of the operands of + is unspecified.
    const std::vector<Scenario> scenarios = {
        {"implicit open for writing, then reading after close",
         [](TnStreamTest* t, Kind k) {
             // Without a default mode the operation chooses: the write opens the stream for
             // writing, and after the close the first read opens it for reading. The trace holds 1
             // for the open state and 637 for the end of the stream.
             TnStreamObject* s = t->Make(k, TN_STREAM_OPEN_DEFAULT, TN_STREAM_OPEN_ON_USE);
             std::string tr = S(TnStreamWrite(s, "0123456789", 10));
             int open = -1;
             tr += S(TnStreamIsOpen(s, &open));
             tr += std::to_string(open) + ";";
             tr += S(TnStreamClose(s));
             std::string data = t->Drain(s, &tr);
             return tr + data + ";";
         },
         "0;0;1;0;read:637;0123456789;"},
        {"closed stream without implicit open",
         [](TnStreamTest* t, Kind k) {
             // Without TN_STREAM_OPEN_ON_USE even asking for the position needs an explicit open,
             // so all three calls give 642.
             TnStreamObject* s = t->Make(k, TN_STREAM_OPEN_READ_WRITE, 0);
             char b[4];
             TnStreamSize got = 0, pos = 0;
             std::string tr = S(TnStreamRead(s, b, 4, &got));
             tr += S(TnStreamWrite(s, "x", 1));
             tr += S(TnStreamGetPosition(s, &pos));
             return tr;
         },
         "642;642;642;"},
        {"mode checks",
         [](TnStreamTest* t, Kind k) {
             TnStreamObject* s = t->MakeWith(k, "abc");
             char b[4];
             TnStreamSize got = 0;
             std::string tr = S(TnStreamOpen(s, TN_STREAM_OPEN_READ));
             // A second open is refused with 643 and leaves the first in force, which the refused
             // write (639) then confirms.
             tr += S(TnStreamOpen(s, TN_STREAM_OPEN_READ));
             tr += S(TnStreamWrite(s, "x", 1));
             tr += S(TnStreamClose(s));
             // This open discards "abc", so the last drain finds no bytes and the trace ends with
             // the end-of-stream status.
             tr += S(TnStreamOpen(s, TN_STREAM_OPEN_WRITE));
             tr += S(TnStreamRead(s, b, 4, &got));
             tr += S(TnStreamClose(s));
             // 5 is not an open mode. TnStreamOpen rejects it with 635 before the Impl is called,
             // so the stream stays closed and the next open succeeds.
             tr += S(TnStreamOpen(s, 5));
             tr += S(TnStreamOpen(s, TN_STREAM_OPEN_READ));
             std::string data = t->Drain(s, &tr);
             return tr + data;
         },
         "0;643;639;0;0;638;0;635;0;read:637;"},
        {"read-write open keeps content; write mode starts empty",
         [](TnStreamTest* t, Kind k) {
             TnStreamObject* s = t->MakeWith(k, "abcdef");
             std::string tr = S(TnStreamOpen(s, TN_STREAM_OPEN_READ_WRITE));
             // Overwrites the first two bytes and leaves the rest, giving "XYcdef" with the size
             // still 6. The seek back is needed because reading shares the position with writing.
             tr += S(TnStreamWrite(s, "XY", 2));
             tr += S(TnStreamSetPosition(s, 0, TN_STREAM_FROM_START));
             std::string data = t->Drain(s, &tr);
             tr += data + ";";
             TnStreamSize size = 0;
             tr += S(TnStreamGetSize(s, &size));
             return tr + std::to_string(size) + ";";
         },
         "0;0;0;read:637;XYcdef;0;6;"},
        {"positions",
         [](TnStreamTest* t, Kind k) {
             TnStreamObject* s = t->MakeWith(k, "0123456789");
             TnStreamSize pos = 0;
             std::string tr = S(TnStreamOpen(s, TN_STREAM_OPEN_READ));
             // Four before the end of 10 bytes is 6, and two back from there is 4.
             tr += S(TnStreamSetPosition(s, -4, TN_STREAM_FROM_END));
             tr += S(TnStreamGetPosition(s, &pos));
             tr += std::to_string(pos) + ";";
             tr += S(TnStreamSetPosition(s, -2, TN_STREAM_FROM_POSITION));
             tr += S(TnStreamGetPosition(s, &pos));
             tr += std::to_string(pos) + ";";
             // 4 is not a seek mode; the call fails with 636 and must not move the position, so
             // the drain starts at 4 and gives "456789".
             tr += S(TnStreamSetPosition(s, 0, 4));
             std::string data = t->Drain(s, &tr);
             return tr + data;
         },
         "0;0;0;6;0;0;4;636;read:637;456789"},
        {"reads of zero bytes and null arguments",
         [](TnStreamTest* t, Kind k) {
             TnStreamObject* s = t->MakeWith(k, "ab");
             // Starts at 7 so that the 0 in the trace proves that the empty read wrote the count.
             TnStreamSize got = 7;
             std::string tr = S(TnStreamRead(s, nullptr, 0, &got));
             tr += std::to_string(got) + ";";
             tr += S(TnStreamRead(s, nullptr, 1, &got));
             tr += S(TnStreamWrite(s, nullptr, 1));
             // Null data is accepted for zero bytes, while the same pointer with length 1 gives 8,
             // the null argument status.
             tr += S(TnStreamWrite(s, nullptr, 0));
             tr += S(TnStreamRead(nullptr, nullptr, 0, &got));
             return tr;
         },
         "0;0;8;8;0;8;"},
    };
    for (const Scenario& sc : scenarios) {
        std::string memory = sc.run(this, Kind::Memory);
        std::string file = sc.run(this, Kind::File);
        EXPECT_EQ(memory, sc.expected) << sc.name << " (memory)";
        // Compared with the memory trace, not with the expected text, so a mistake shared by both
        // kinds shows up once, in the line above.
        EXPECT_EQ(file, memory) << sc.name << " (file)";
    }
}

// Section copies of every size class between every pair of kinds give the same bytes and counts.
TEST_F(TnStreamTest, SectionCopyAcrossSizes)
{
    std::string data(20000, 0);
    // The second term keeps blocks of 4096 bytes from looking alike. With i * 7 alone the bytes at
    // 0 and at 4096 would both be 0; adding i / 251 makes the second one 16, so a block copied
    // twice or out of order is noticed.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    struct Range {
        TnStreamSize start, end;
    };
    // Chosen around the copy step of 4096: one byte less, exactly one step, one byte more (1 to
    // 4098 is 4097 bytes) and three steps (100 to 12289). The last three run past the end of the
    // data, lie wholly beyond it, and have their end before their start.
    const Range ranges[] = {{0, 0},       {2, 6},     {0, 4095},      {0, 4096},      {1, 4098},
                            {100, 12289}, {0, 20000}, {19990, 30000}, {25000, 26000}, {7, 3}};
    for (Kind in : {Kind::Memory, Kind::File}) {
        for (Kind out : {Kind::Memory, Kind::File}) {
            // One source serves all the ranges, so each copy also shows that the one before left
            // it closed and usable.
            TnStreamObject* source = MakeWith(in, data);
            for (const Range& r : ranges) {
                TnStreamObject* target = Make(out, TN_STREAM_OPEN_READ_WRITE, TN_STREAM_OPEN_ON_USE);
                // A value that no range produces, so a count that was never written is noticed.
                TnStreamSize copied = 99;
                ASSERT_EQ(TnStreamCopySection(source, r.start, r.end, target, &copied), 0);
                size_t from = std::min<size_t>(r.start, data.size());
                // The outer max covers reversed ranges: for 7 to 3, from is 7 and to becomes 7, so
                // nothing is expected. For 25000 to 26000 both become 20000.
                size_t to = std::max(from, std::min<size_t>(r.end, data.size()));
                EXPECT_EQ(copied, to - from) << r.start << ".." << r.end;
                int open = 1;
                EXPECT_EQ(TnStreamIsOpen(source, &open), 0);
                EXPECT_EQ(open, 0);  // opened for the copy, closed again
                std::string trace;
                // The target is closed after the copy, so the drain opens it implicitly. Its
                // read-write default keeps the content and starts at the first byte.
                EXPECT_EQ(Drain(target, &trace, 4096), data.substr(from, to - from));
            }
        }
    }
}

TEST_F(TnStreamTest, CopyPrivateSeekModes)
{
    TnStreamObject* source = MakeWith(Kind::Memory, "0123456789");
    TnStreamObject* target = Make(Kind::Memory, TN_STREAM_OPEN_READ_WRITE, TN_STREAM_OPEN_ON_USE);
    ASSERT_EQ(TnStreamOpen(source, TN_STREAM_OPEN_READ), 0);
    // Position 3 is the start of the copy and 10 - 2 = 8 its end, which gives the 5 bytes "34567".
    ASSERT_EQ(TnStreamSetPosition(source, 3, TN_STREAM_FROM_START), 0);
    TnStreamSize copied = 0;
    // From the current position to two before the end.
    ASSERT_EQ(TnStreamCopyPrivate(source, 0, TN_STREAM_FROM_POSITION, -2, TN_STREAM_FROM_END, target, &copied), 0);
    EXPECT_EQ(copied, 5u);
    int open = 0;
    EXPECT_EQ(TnStreamIsOpen(source, &open), 0);
    EXPECT_EQ(open, 1);  // the caller's open stays
    std::string trace;
    EXPECT_EQ(Drain(target, &trace), "34567");
    // Start mode 0 is not a seek mode. The count pointer may be null, since it is optional.
    EXPECT_EQ(TnStreamCopyPrivate(source, 0, 0, 1, 1, target, nullptr), TN_ERROR_INVALID_STREAM_SEEK_MODE);
    // The library context is a valid object but no stream, so this tests the kind check on the
    // output argument.
    EXPECT_EQ(TnStreamCopySection(source, 0, 1, reinterpret_cast<TnStreamObject*>(lib), nullptr),
              TN_ERROR_INVALID_STREAM);
}

TEST_F(TnStreamTest, MemoryEdges)
{
    // Position clamps to the content.
    TnStreamObject* s = MakeWith(Kind::Memory, "0123456789");
    // Set to something other than the expected 0, so that the check below proves the call wrote
    // it.
    TnStreamSize pos = 1;
    // The stream is closed at this point, so the seek also opens it implicitly.
    EXPECT_EQ(TnStreamSetPosition(s, -5, TN_STREAM_FROM_START), 0);
    EXPECT_EQ(TnStreamGetPosition(s, &pos), 0);
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(TnStreamSetPosition(s, 100, TN_STREAM_FROM_START), 0);
    EXPECT_EQ(TnStreamGetPosition(s, &pos), 0);
    EXPECT_EQ(pos, 10u);

    // A caller's buffer is written in place until it is full, then the stream moves out.
    unsigned char mine[4] = {'a', 'b', 'c', 'd'};
    // Without TN_STREAM_FREE_BUFFER the stream must not free or reallocate this stack array.
    // Opening in read-write mode keeps the four bytes as content.
    TnStreamImplMemoryInfo info{mine, 4, TN_STREAM_OPEN_READ_WRITE, TN_STREAM_OPEN_NOW};
    TnStreamObject* in = nullptr;
    ASSERT_EQ(TnCreateStreamObject(lib, TnStreamImplMemory, &info, &in), 0);
    streams_.push_back(in);
    EXPECT_EQ(TnStreamWrite(in, "XY", 2), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mine), 4), "XYcd");
    // Position 2 plus 5 bytes needs 7, more than the 4 available, so the stream moves to a block
    // of its own and the array keeps its last state.
    EXPECT_EQ(TnStreamWrite(in, "12345", 5), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mine), 4), "XYcd");
    unsigned char* buffer = nullptr;
    TnStreamSize size = 0;
    ASSERT_EQ(TnStreamGetBuffer(in, &buffer, &size), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), "XY12345");
    EXPECT_NE(buffer, mine);

    // Growth by appends keeps every byte.
    TnStreamObject* grow = Make(Kind::Memory, TN_STREAM_OPEN_DEFAULT, TN_STREAM_OPEN_ON_USE);
    std::string expect;
    for (int i = 0; i < 2000; ++i) {
        // Lengths run from 1 to 37 and letters through the alphabet, so the pieces reach the
        // growth limit at varying distances and a lost or shifted byte changes the text. In all,
        // 37965 bytes are written.
        std::string piece(static_cast<size_t>(i % 37 + 1), static_cast<char>('a' + i % 26));
        ASSERT_EQ(TnStreamWrite(grow, piece.data(), static_cast<TnStreamSize>(piece.size())), 0);
        expect += piece;
    }
    ASSERT_EQ(TnStreamGetBuffer(grow, &buffer, &size), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), expect);
}

// A write that would take the 32-bit size past 4 GiB is refused before the buffer is touched.
TEST_F(TnStreamTest, GrowthPastFourGigabytesRefused)
{
    // One real byte stands behind a claimed length of nearly 4 GiB. This works because the test
    // only seeks, queries and makes a refused write; a read or a successful write would leave the
    // array.
    static unsigned char fake[1];
    TnStreamImplMemoryInfo info{fake, 0xFFFFFFF0u, TN_STREAM_OPEN_READ_WRITE, TN_STREAM_OPEN_NOW};
    TnStreamObject* s = nullptr;
    ASSERT_EQ(TnCreateStreamObject(lib, TnStreamImplMemory, &info, &s), 0);
    streams_.push_back(s);
    ASSERT_EQ(TnStreamSetPosition(s, 0, TN_STREAM_FROM_END), 0);
    char data[32] = {};
    // 0xFFFFFFF0 + 32 passes the 32-bit limit. Size and position are checked afterwards to show
    // that the refused write changed neither.
    EXPECT_EQ(TnStreamWrite(s, data, sizeof data), TN_ERROR_STREAM_WRITE);
    TnStreamSize size = 0, pos = 0;
    EXPECT_EQ(TnStreamGetSize(s, &size), 0);
    EXPECT_EQ(TnStreamGetPosition(s, &pos), 0);
    EXPECT_EQ(size, 0xFFFFFFF0u);
    EXPECT_EQ(pos, 0xFFFFFFF0u);
}

TEST_F(TnStreamTest, FileEdges)
{
    WriteAll(Path("old"), "previous content");
    TnStreamImplFileInfo info{files, nullptr, TN_STREAM_OPEN_WRITE, 0};
    std::string name = Path("old");
    info.fileName = name.c_str();
    TnStreamObject* s = nullptr;
    ASSERT_EQ(TnCreateStreamObject(lib, TnStreamImplFile, &info, &s), 0);
    streams_.push_back(s);
    // Creating the stream does not open the file, so the old content is still there until the open
    // below.
    EXPECT_EQ(ReadAll(name), "previous content");
    ASSERT_EQ(TnStreamOpen(s, TN_STREAM_OPEN_DEFAULT), 0);  // write mode truncates at open
    EXPECT_EQ(ReadAll(name), "");
    unsigned char* buffer = nullptr;
    TnStreamSize size = 0;
    // A file stream has no block of memory to hand out.
    EXPECT_EQ(TnStreamGetBuffer(s, &buffer, &size), TN_ERROR_UNSUPPORTED);
    EXPECT_EQ(TnStreamWrite(s, "new", 3), 0);
    EXPECT_EQ(TnStreamClose(s), 0);
    EXPECT_EQ(ReadAll(name), "new");

    // A temporary stream leaves nothing behind.
    TnStreamImplFileInfo temp{nullptr, "tn_", TN_STREAM_OPEN_TEMPORARY, TN_STREAM_OPEN_ON_USE};
    TnStreamObject* t = nullptr;
    ASSERT_EQ(TnCreateStreamObject(lib, TnStreamImplFile, &temp, &t), 0);
    streams_.push_back(t);
    EXPECT_EQ(TnStreamWrite(t, "scratch", 7), 0);
    // Rewinds without closing, since the close removes the file.
    EXPECT_EQ(TnStreamSetPosition(t, 0, TN_STREAM_FROM_START), 0);
    std::string trace;
    EXPECT_EQ(Drain(t, &trace), "scratch");
    // Shows that a file did exist while the stream was open; otherwise the empty directory after
    // the close would prove nothing.
    EXPECT_FALSE(fs::is_empty(TempDir()));
    EXPECT_EQ(TnStreamClose(t), 0);
    EXPECT_TRUE(fs::is_empty(TempDir()));

    // Reading a missing file with implicit open fails with the file status.
    TnStreamImplFileInfo missing{nullptr, nullptr, TN_STREAM_OPEN_DEFAULT, TN_STREAM_OPEN_ON_USE};
    std::string gone = Path("gone");
    missing.fileName = gone.c_str();
    TnStreamObject* m = nullptr;
    // Creation succeeds although the file is missing, because nothing is opened before the first
    // read.
    ASSERT_EQ(TnCreateStreamObject(lib, TnStreamImplFile, &missing, &m), 0);
    streams_.push_back(m);
    char b[2];
    TnStreamSize got = 0;
    EXPECT_EQ(TnStreamRead(m, b, 2, &got), TN_ERROR_FILE_DOES_NOT_EXIST);
}

TEST_F(TnStreamTest, CreationChecks)
{
    TnStreamObject* s = nullptr;
    // 8 is the first flag value above the accepted range of 0 to 7.
    TnStreamImplMemoryInfo badFlags{nullptr, 0, 0, 8};
    EXPECT_EQ(TnCreateStreamObject(lib, TnStreamImplMemory, &badFlags, &s), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(s, nullptr);
    // 4 lies outside the accepted range of default modes and is not the temporary mode either.
    TnStreamImplMemoryInfo badMode{nullptr, 0, 4, 0};
    EXPECT_EQ(TnCreateStreamObject(lib, TnStreamImplMemory, &badMode, &s), TN_ERROR_INVALID_STREAM_OPEN_MODE);
    // Mode 0 is allowed as a default, but opening at once then has no mode to use. The failure
    // comes after the state is installed, so the null handle below also covers that later cleanup.
    TnStreamImplMemoryInfo openNowNoMode{nullptr, 0, 0, TN_STREAM_OPEN_NOW};
    EXPECT_EQ(TnCreateStreamObject(lib, TnStreamImplMemory, &openNowNoMode, &s), TN_ERROR_INVALID_STREAM_OPEN_MODE);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(TnCreateStreamObject(lib, nullptr, nullptr, &s), TN_ERROR_NO_IMPL);
    // The Impl is called directly with a code it does not serve. The handle holds null here, and
    // the status shows that the code is checked first.
    EXPECT_EQ(TnStreamImplMemory(&s, nullptr, 820), TN_ERROR_INVALID_TYPE);

    // A memory stream can do without settings, but a file stream needs at least a name.
    EXPECT_EQ(TnCreateStreamObject(lib, TnStreamImplFile, nullptr, &s), TN_ERROR_INVALID_ASSOCIATED_INFO);
    TnStreamImplFileInfo noName{nullptr, nullptr, 0, 0};
    EXPECT_EQ(TnCreateStreamObject(lib, TnStreamImplFile, &noName, &s), TN_ERROR_INVALID_FILE_NAME);
    TnStreamImplFileInfo badFileFlags{nullptr, "x", 0, TN_STREAM_FREE_BUFFER};
    EXPECT_EQ(TnCreateStreamObject(lib, TnStreamImplFile, &badFileFlags, &s), TN_ERROR_INVALID_ASSOCIATED_INFO);
    // A valid object of the wrong kind in place of the file context has to be recognised by its
    // kind.
    TnStreamImplFileInfo wrongCtx{reinterpret_cast<TnFileCtx*>(errors), "x", 0, 0};
    EXPECT_EQ(TnCreateStreamObject(lib, TnStreamImplFile, &wrongCtx, &s), TN_ERROR_INVALID_FILE_CTX);
    EXPECT_EQ(s, nullptr);

    // A library context without a file context, so a file stream that names none itself has
    // nothing to fall back on.
    TnLibCtx* bare = nullptr;
    ASSERT_EQ(TnCreateLibCtx(TnMemoryImplWin32, nullptr, TnThreadImplWin32Multi, nullptr, &bare), 0);
    TnStreamImplFileInfo noCtx{nullptr, "x", 0, 0};
    EXPECT_EQ(TnCreateStreamObject(bare, TnStreamImplFile, &noCtx, &s), TN_ERROR_NO_FILE_CTX);
    EXPECT_EQ(TnDestroyLibCtx(&bare), 0);

    // Destroying takes the address of the pointer, so a separate variable is used and the
    // fixture's own pointer stays as it is.
    TnStreamObject* notStream = reinterpret_cast<TnStreamObject*>(files);
    EXPECT_EQ(TnDestroyStreamObject(&notStream), TN_ERROR_INVALID_STREAM);
    // A null address counts as nothing to destroy and succeeds.
    EXPECT_EQ(TnDestroyStreamObject(nullptr), 0);
}

}  // namespace
