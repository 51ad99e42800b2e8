// PNG streams made for the picture tests and the fuzz target's seeds: a signature, a header, an
// optional palette, the compressed lines and the end chunk, each chunk with its CRC.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pngfixture {

inline void Chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& body)
{
    const auto be = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
    };
    be(static_cast<std::uint32_t>(body.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    be(static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// A width x height image of `colourType` at 8 bits with `lines` as its uncompressed data (empty:
// filter 0 and zero samples on every line).
inline std::vector<std::uint8_t> Png(std::uint32_t width, std::uint32_t height, std::uint8_t colourType = 2,
                                     std::vector<std::uint8_t> lines = {}, bool withPalette = false)
{
    const int channels = colourType == 2 ? 3 : colourType == 6 ? 4 : colourType == 4 ? 2 : 1;
    if (lines.empty()) lines.assign(static_cast<std::size_t>(height) * (1 + width * channels), 0);
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    for (std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<std::uint8_t>(v >> shift));
    header.insert(header.end(), {8, colourType, 0, 0, 0});
    Chunk(out, "IHDR", header);
    if (withPalette) Chunk(out, "PLTE", {0, 0, 0, 255, 255, 255});
    uLongf size = compressBound(static_cast<uLong>(lines.size()));
    std::vector<std::uint8_t> packed(size);
    compress(packed.data(), &size, lines.data(), static_cast<uLong>(lines.size()));
    packed.resize(size);
    Chunk(out, "IDAT", packed);
    Chunk(out, "IEND", {});
    return out;
}

}  // namespace pngfixture
