// Record files and the AD group cache conversion on arbitrary file contents.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "baselib/KrBase.h"
#include "baselib/KrBaseFile.h"
#include "fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::filesystem::path file = KrFuzzFolder() / "cache.bin";
    {
        // The inner block closes the stream, so that all bytes are in the file before the
        // conversion opens it.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const std::u16string path = KrBase::WStringFromUTF8(file.string());
    // Either the file is converted, or it stays exactly as it was.
    if (!KrBase::ConvertADGroupCacheToUnicode(path)) {
        std::ifstream in(file, std::ios::binary);
        std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (now != std::string(reinterpret_cast<const char*>(data), size)) __builtin_trap();
    }
    try {
        // Reads whatever the conversion left: the Unicode form if it succeeded, else the raw
        // input.
        KrBaseSimpleFile reader(path);
        reader.Open();
        // The loop has no exit of its own; it ends when a read throws KrBaseFileException, and any
        // other exception escapes and counts as a failure.
        for (;;) {
            std::int32_t length = 0;
            std::string text;
            std::u16string wide;
            reader.ReadLong(length);
            // The lowest bit picks the reader, so 7 goes to ReadStringW and 8 to ReadString.
            // Lengths are passed on unfiltered, negative ones included.
            if (length & 1) {
                reader.ReadStringW(wide, length);
            } else {
                reader.ReadString(text, length);
            }
        }
    } catch (const KrBaseFileException&) {
    }
    return 0;
}
