/*
 * Checks decode_icon, which turns a list of sized PNG pictures into a square RGBA image of the
 * asked side, along with the program's own embedded pictures. Test pictures are drawn in memory
 * with gdk-pixbuf by make_png and read back through pixel_at, which indexes the row-major
 * four-byte pixel buffer. The tests cover alpha handling, pixel order, which picture is chosen and
 * scaled, failure on bad input or sizes, and the shape of the real icon.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "config/default_icon.h"
#include "test_support.h"

namespace {

using tamberlync::config::decode_icon;
using tamberlync::config::IconPng;
using tamberlync::config::RgbaImage;
using Bytes = std::vector<std::uint8_t>;
using Rgba = std::array<std::uint8_t, 4>;

// Draws a square PNG in memory, pixel by pixel.
Bytes make_png(int size, bool alpha, const std::function<Rgba(int x, int y)>& pixel) {
  // Eight bits per sample, with an alpha channel only when asked.
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, size, size);
  const int channels = alpha ? 4 : 3;
  guint8* rows = gdk_pixbuf_get_pixels(image);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const Rgba p = pixel(x, y);
      // Rows are addressed by rowstride, which can exceed size × channels because of padding; with
      // three channels the fourth value from pixel is dropped.
      std::copy(p.begin(), p.begin() + channels, rows + y * gdk_pixbuf_get_rowstride(image) + x * channels);
    }
  }
  gchar* buffer = nullptr;
  gsize length = 0;
  // On success gdk-pixbuf allocates the buffer, which is copied and then freed with g_free.
  const bool saved = gdk_pixbuf_save_to_buffer(image, &buffer, &length, "png", nullptr, nullptr);
  g_object_unref(image);
  if (!saved) throw std::runtime_error("could not write a PNG");
  Bytes png(buffer, buffer + length);
  g_free(buffer);
  return png;
}

Rgba pixel_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  // Example: (x 2, y 1) in a 16-wide image starts at (1 × 16 + 2) × 4 = 72.
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

TEST(DefaultIcon, KeepsAllTransparentPixelsTransparentAndMakesPicturesWithoutAlphaOpaque) {
  // A nonzero colour with alpha 0 checks that fully transparent pictures stay transparent rather
  // than being treated as lacking alpha.
  const Bytes clear = make_png(32, true, [](int, int) { return Rgba{200, 100, 50, 0}; });
  // The alpha value 0 given here is dropped by make_png, so every pixel must come back with alpha
  // 255.
  const Bytes no_alpha = make_png(32, false, [](int, int) { return Rgba{10, 20, 30, 0}; });
  const Bytes half = make_png(32, true, [](int x, int) { return Rgba{0, 0, 255, static_cast<std::uint8_t>(x < 16 ? 0 : 128)}; });
  const struct {
    const char* what;
    const Bytes& png;
    std::function<std::uint8_t(int x)> alpha;
  } cases[] = {
      {"every pixel transparent", clear, [](int) { return std::uint8_t{0}; }},
      {"no alpha channel", no_alpha, [](int) { return std::uint8_t{255}; }},
      {"its own alpha", half, [](int x) { return static_cast<std::uint8_t>(x < 16 ? 0 : 128); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const IconPng pictures[] = {{32, c.png}};
    const auto icon = decode_icon(pictures, 32);
    ASSERT_TRUE(icon.has_value());
    ASSERT_EQ(icon->pixels.size(), 32u * 32u * 4u);
    for (std::uint32_t y = 0; y < 32; ++y) {
      for (std::uint32_t x = 0; x < 32; ++x) ASSERT_EQ(pixel_at(*icon, x, y)[3], c.alpha(static_cast<int>(x))) << x << "," << y;
    }
  }
  const IconPng pictures[] = {{32, no_alpha}};
  // Colour kept unchanged, alpha set to 255.
  EXPECT_EQ(pixel_at(*decode_icon(pictures, 32), 5, 5), (Rgba{10, 20, 30, 255}));
}

TEST(DefaultIcon, RowsRunTopToBottomInRedGreenBlueAlphaOrder) {
  // Red top-left quarter, green top-right, blue bottom-left, half-transparent white bottom-right.
  const Bytes png = make_png(16, true, [](int x, int y) {
    if (y < 8) return x < 8 ? Rgba{255, 0, 0, 255} : Rgba{0, 255, 0, 255};
    return x < 8 ? Rgba{0, 0, 255, 255} : Rgba{255, 255, 255, 128};
  });
  const IconPng pictures[] = {{16, png}};
  const auto icon = decode_icon(pictures, 16);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 16u);
  EXPECT_EQ(icon->height, 16u);
  EXPECT_EQ(pixel_at(*icon, 1, 1), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(pixel_at(*icon, 14, 1), (Rgba{0, 255, 0, 255}));
  EXPECT_EQ(pixel_at(*icon, 1, 14), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(pixel_at(*icon, 14, 14), (Rgba{255, 255, 255, 128}));
}

TEST(DefaultIcon, SizeFallsBackTo32AndPicksTheBestPicture) {
  // Each picture is one plain colour, so the result shows which one was used.
  const Bytes p16 = make_png(16, true, [](int, int) { return Rgba{16, 0, 0, 255}; });
  const Bytes p32 = make_png(32, true, [](int, int) { return Rgba{32, 0, 0, 255}; });
  const Bytes p64 = make_png(64, true, [](int, int) { return Rgba{64, 0, 0, 255}; });
  // Listed out of size order, so the choice cannot depend on position in the list.
  const IconPng pictures[] = {{64, p64}, {16, p16}, {32, p32}};
  const struct {
    int asked;
    std::uint32_t size;
    std::uint8_t picture;
  } cases[] = {
      {0, 32, 32}, {-1, 32, 32}, {-500, 32, 32}, {16, 16, 16}, {32, 32, 32},
      {24, 24, 32},  // the smallest picture that is large enough, scaled down
      {12, 12, 16}, {48, 48, 64}, {64, 64, 64},
      {100, 100, 64},  // larger than every picture: the largest, scaled up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    const auto icon = decode_icon(pictures, c.asked);
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->width, c.size);
    EXPECT_EQ(icon->height, c.size);
    EXPECT_EQ(icon->pixels.size(), std::size_t{c.size} * c.size * 4);
    // Each picture is one flat colour, so scaling leaves its red value intact and the centre pixel
    // names the source.
    EXPECT_EQ(pixel_at(*icon, c.size / 2, c.size / 2)[0], c.picture);
  }
}

TEST(DefaultIcon, AnyFailureLeavesTheIconAbsent) {
  const Bytes good = make_png(32, true, [](int, int) { return Rgba{1, 2, 3, 255}; });
  // Half of a valid PNG, cut inside its data.
  const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  const Bytes not_png = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
  Bytes damaged = good;
  damaged[damaged.size() / 2] ^= 0x5a;  // the chunk's checksum no longer fits
  const Bytes empty;
  for (const Bytes* bytes : std::initializer_list<const Bytes*>{&cut, &damaged, &not_png, &empty}) {
    const IconPng pictures[] = {{32, *bytes}};
    EXPECT_FALSE(decode_icon(pictures, 32).has_value());
  }
  // An empty list of pictures gives no icon.
  EXPECT_FALSE(decode_icon({}, 32).has_value());
  const IconPng pictures[] = {{32, good}};
  EXPECT_TRUE(decode_icon(pictures, tamberlync::config::largest_icon_size).has_value());
  // largest_icon_size is the biggest side accepted; one more is refused even with a valid picture.
  EXPECT_FALSE(decode_icon(pictures, tamberlync::config::largest_icon_size + 1).has_value());
}

TEST(DefaultIcon, TheProgramsOwnIcon) {
  const auto pictures = tamberlync::config::embedded_window_icons();
  std::vector<int> sizes;
  for (const IconPng& p : pictures) sizes.push_back(p.size);
  // The embedded pictures are listed in ascending size.
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));
  // The 256 px picture is the logo.
  const Bytes logo = config_test::read_bytes(PROJECT_DIR "/src/logo.png");
  // Compared byte for byte with the logo file, so changing the logo without the icon list fails
  // here.
  EXPECT_TRUE(std::equal(pictures.back().png.begin(), pictures.back().png.end(), logo.begin(), logo.end()));

  for (int size : {0, 16, 24, 32, 48, 64, 256}) {
    SCOPED_TRACE(size);
    const auto icon = tamberlync::config::load_default_window_icon(size);
    ASSERT_TRUE(icon.has_value());
    // 0 falls back to 32, as in the sizing test above.
    const std::uint32_t side = size > 0 ? static_cast<std::uint32_t>(size) : 32u;
    EXPECT_EQ(icon->width, side);
    EXPECT_EQ(icon->height, side);
    EXPECT_EQ(pixel_at(*icon, 0, 0)[3], 0);                  // rounded corner: see-through
    EXPECT_EQ(pixel_at(*icon, side / 2, side / 2)[3], 255);  // the plate: solid
  }
}

}  // namespace
