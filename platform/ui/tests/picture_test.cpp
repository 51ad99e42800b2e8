// Bitmaps read from PNG streams, their handles and OLE pictures.
#include <gtest/gtest.h>

#include <vector>

#include "platform/com_ptr.h"
#include "platform/ui_picture.h"
#include "png_fixture.h"

namespace {

using platform::com::ComPtr;

// Starts GDI+ before each test and shuts it down afterwards. The class bears the name of the
// library's namespace, so the library has to be written with a leading :: throughout this file.
class Gdiplus : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::Gdiplus::GdiplusStartupInput input;
        ASSERT_EQ(::Gdiplus::GdiplusStartup(&token_, &input, nullptr), ::Gdiplus::Ok);
    }
    // Bitmaps must be gone by now: the tests and Read hold them in local unique_ptrs, which are
    // released before this runs.
    void TearDown() override { ::Gdiplus::GdiplusShutdown(token_); }

    // Puts the bytes in a memory stream, decodes them and returns the bitmap's status. Empty input
    // still makes a stream, with nothing in it; the sizes are fetched only when asked for.
    static ::Gdiplus::Status Read(const std::vector<std::uint8_t>& bytes, UINT* width = nullptr, UINT* height = nullptr)
    {
        ComPtr<IStream> stream;
        CreateStreamOnHGlobal(nullptr, TRUE, &stream);
        if (!bytes.empty()) stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr);
        LARGE_INTEGER zero{};
        // Writing leaves the position at the end, and decoding starts at the current position.
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        std::unique_ptr<::Gdiplus::Bitmap> bitmap(::Gdiplus::Bitmap::FromStream(stream.Get()));
        if (width) *width = bitmap->GetWidth();
        if (height) *height = bitmap->GetHeight();
        return bitmap->GetLastStatus();
    }

private:
    ULONG_PTR token_ = 0;
};

TEST_F(Gdiplus, ReadsTheSizeOfAPng)
{
    UINT width = 0, height = 0;
    EXPECT_EQ(Read(pngfixture::Png(32, 3), &width, &height), ::Gdiplus::Ok);
    EXPECT_EQ(width, 32u);
    EXPECT_EQ(height, 3u);
    // Colour type 6 has four channels per pixel; type 3 on the next line has one palette index and
    // is accepted because a palette chunk comes with it.
    EXPECT_EQ(Read(pngfixture::Png(5, 7, 6)), ::Gdiplus::Ok);
    EXPECT_EQ(Read(pngfixture::Png(5, 7, 3, {}, true)), ::Gdiplus::Ok);
}

TEST_F(Gdiplus, RefusesEveryCutAndEveryFault)
{
    const std::vector<std::uint8_t> good = pngfixture::Png(4, 2);
    // Tries each proper prefix, from the empty stream up to one byte short of the whole.
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        EXPECT_NE(Read(std::vector<std::uint8_t>(good.begin(), good.begin() + cut)), ::Gdiplus::Ok) << cut;
    }
    std::vector<std::uint8_t> trailing = good;
    trailing.push_back(0);
    std::vector<std::uint8_t> badCrc = good;
    // 8 bytes of signature, 8 of chunk length and type and 13 of header put the first CRC byte at
    // index 29.
    badCrc[8 + 8 + 13] ^= 1;  // the header's CRC
    // Two lines of one filter byte and four 3-byte pixels: 26 bytes.
    std::vector<std::uint8_t> lines(2 * (1 + 4 * 3), 0);
    std::vector<std::uint8_t> badFilter = lines;
    // Index 13 is the second line's filter byte; PNG defines filters 0 to 4 only.
    badFilter[1 + 4 * 3] = 5;
    std::vector<std::uint8_t> longer = lines;
    longer.push_back(0);
    std::vector<std::uint8_t> shorter = lines;
    shorter.pop_back();
    // Apart from badCrc, these have correct checksums, since the fixture computes them over the
    // altered data. The last one is costly to build: 8192 lines of 49153 bytes, about 400 MB
    // before compression.
    const std::vector<std::uint8_t> faults[] = {
        trailing,
        badCrc,
        pngfixture::Png(4, 2, 2, badFilter),
        pngfixture::Png(4, 2, 2, longer),
        pngfixture::Png(4, 2, 2, shorter),
        pngfixture::Png(4, 2, 3),           // a palette image without palette
        pngfixture::Png(4, 2, 5),           // no such colour type
        pngfixture::Png(0, 2),              // no width
        pngfixture::Png(1 << 14, 1 << 13),  // more pixels than read
    };
    for (const auto& bytes : faults) EXPECT_EQ(Read(bytes), ::Gdiplus::UnknownImageFormat);
}

TEST(GdiplusState, NothingIsReadBeforeStartup)
{
    ComPtr<IStream> stream;
    CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    const std::vector<std::uint8_t> png = pngfixture::Png(2, 2);
    stream->Write(png.data(), static_cast<ULONG>(png.size()), nullptr);
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    // Holds only if each earlier test has shut down what it started.
    ASSERT_EQ(platform::ui::GdiplusTokenCount(), 0);
    std::unique_ptr<::Gdiplus::Bitmap> bitmap(::Gdiplus::Bitmap::FromStream(stream.Get()));
    EXPECT_EQ(bitmap->GetLastStatus(), ::Gdiplus::GdiplusNotInitialized);
    ULONG_PTR token = 0;
    EXPECT_EQ(::Gdiplus::GdiplusStartup(&token, nullptr, nullptr), ::Gdiplus::InvalidParameter);
}

TEST_F(Gdiplus, PictureKeepsTheSizeAndOwnsItsHandle)
{
    ComPtr<IStream> stream;
    CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    const std::vector<std::uint8_t> png = pngfixture::Png(32, 16);
    stream->Write(png.data(), static_cast<ULONG>(png.size()), nullptr);
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    std::unique_ptr<::Gdiplus::Bitmap> bitmap(::Gdiplus::Bitmap::FromStream(stream.Get()));
    HBITMAP handle = nullptr;
    ASSERT_EQ(bitmap->GetHBITMAP(::Gdiplus::Color(0), &handle), ::Gdiplus::Ok);
    // Counted after the handle was made, so it includes that handle, and releasing the picture
    // must bring it down by one.
    const int live = platform::ui::LiveBitmapCount();
    PICTDESC desc{sizeof(PICTDESC), PICTYPE_BITMAP, {handle, nullptr}};
    ComPtr<IPictureDisp> picture;
    // TRUE hands the bitmap to the picture, so the test must not delete the handle itself.
    ASSERT_EQ(OleCreatePictureIndirect(&desc, IID_IPictureDisp, TRUE, reinterpret_cast<void**>(&picture)), S_OK);
    LONG width = 0, height = 0;
    picture->get_Width(&width);
    picture->get_Height(&height);
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 16);
    picture = nullptr;
    EXPECT_EQ(platform::ui::LiveBitmapCount(), live - 1);
    // The same handle value, now deleted with the picture, has to be refused.
    PICTDESC gone{sizeof(PICTDESC), PICTYPE_BITMAP, {handle, nullptr}};
    EXPECT_EQ(OleCreatePictureIndirect(&gone, IID_IPictureDisp, TRUE, reinterpret_cast<void**>(&picture)),
              E_INVALIDARG);
}

}  // namespace
