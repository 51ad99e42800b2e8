// The PDF editor a launch-route test names as the PDF open command: "kr-pdf-editor MODE PATH".
// It holds PATH open for writing while it "edits", tells the parent it waits for input, then
// with MODE "write" replaces the file's content with "%PDF-1.4 edited by the PDF editor" and with
// "keep" leaves it as it was. Its argument vector is written, one argument a line, to the file
// named by KR_PDF_EDITOR_RECORD when that is set.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/core_string.h"
#include "platform/kernel.h"

int main(int argc, char** argv)
{
    if (const char* record = std::getenv("KR_PDF_EDITOR_RECORD")) {
        std::ofstream out(record, std::ios::binary);
        for (int i = 0; i < argc; ++i) out << argv[i] << '\n';
    }
    if (argc != 3) return 2;
    const std::string mode = argv[1];
    std::u16string path;
    if (!platform::Utf8ToUtf16(argv[2], path)) return 2;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    platform::MarkInputIdle();
    Sleep(200);
    if (mode == "write") {
        const std::string edited = "%PDF-1.4 edited by the PDF editor";
        DWORD written = 0;
        SetFilePointer(file, 0, nullptr, FILE_BEGIN);
        WriteFile(file, edited.data(), static_cast<DWORD>(edited.size()), &written, nullptr);
        SetEndOfFile(file);
    }
    CloseHandle(file);
    return 0;
}
