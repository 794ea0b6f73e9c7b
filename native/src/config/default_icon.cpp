#include "config/default_icon.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

namespace tamberlync::config {

namespace {

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// The smallest picture at least `size` large, so that scaling only ever shrinks; else the largest.
const IconPng* pick_picture(std::span<const IconPng> pictures, int size) {
  const IconPng* smallest_fit = nullptr;
  const IconPng* largest = nullptr;
  for (const IconPng& picture : pictures) {
    if (picture.size >= size && (smallest_fit == nullptr || picture.size < smallest_fit->size)) smallest_fit = &picture;
    if (largest == nullptr || picture.size > largest->size) largest = &picture;
  }
  return smallest_fit != nullptr ? smallest_fit : largest;
}

// The PNG decoder hands back a partly drawn picture for a file cut short; a complete PNG ends in
// its IEND chunk.
bool ends_complete(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t iend[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
  return png.size() >= sizeof iend && std::equal(std::begin(iend), std::end(iend), png.end() - sizeof iend);
}

}  // namespace

int desktop_icon_size() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 0;
  XIconSize* sizes = nullptr;
  int count = 0;
  int size = 0;
  if (XGetIconSizes(display, DefaultRootWindow(display), &sizes, &count) != 0 && sizes != nullptr) {
    // The window manager names a range; its largest square is what it shows best.
    for (int i = 0; i < count; ++i) size = std::max(size, std::min(sizes[i].max_width, sizes[i].max_height));
    XFree(sizes);
  }
  XCloseDisplay(display);
  return size;
}

std::optional<RgbaImage> decode_icon(std::span<const IconPng> pictures, int size) {
  if (size <= 0) size = fallback_icon_size;
  if (size > largest_icon_size) return std::nullopt;  // no desktop shows such an icon; refuse the memory
  const IconPng* picture = pick_picture(pictures, size);
  if (picture == nullptr || !ends_complete(picture->png)) return std::nullopt;

  // Errors are dropped on purpose: a missing icon only means the desktop shows its own.
  GError* error = nullptr;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", &error));
  if (!loader) { g_clear_error(&error); return std::nullopt; }
  const bool written = gdk_pixbuf_loader_write(loader.get(), picture->png.data(), picture->png.size(), &error);
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &error : nullptr);
  g_clear_error(&error);
  if (!written || !closed) return std::nullopt;
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (decoded == nullptr) return std::nullopt;

  // Without an alpha channel every pixel is opaque.
  GObjectPtr<GdkPixbuf> image(gdk_pixbuf_add_alpha(decoded, false, 0, 0, 0));
  if (!image) return std::nullopt;
  if (gdk_pixbuf_get_width(image.get()) != size || gdk_pixbuf_get_height(image.get()) != size) {
    image.reset(gdk_pixbuf_scale_simple(image.get(), size, size, GDK_INTERP_HYPER));
    if (!image) return std::nullopt;
  }
  if (gdk_pixbuf_get_colorspace(image.get()) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(image.get()) != 8 ||
      gdk_pixbuf_get_n_channels(image.get()) != 4 || !gdk_pixbuf_get_has_alpha(image.get()))
    return std::nullopt;

  RgbaImage out;
  out.width = static_cast<std::uint32_t>(size);
  out.height = static_cast<std::uint32_t>(size);
  out.pixels.resize(out.width * out.height * 4);
  const std::size_t row_bytes = out.width * 4;
  const int stride = gdk_pixbuf_get_rowstride(image.get());
  const guint8* rows = gdk_pixbuf_read_pixels(image.get());
  for (std::uint32_t y = 0; y < out.height; ++y)
    std::memcpy(out.pixels.data() + y * row_bytes, rows + static_cast<std::size_t>(y) * stride, row_bytes);
  return out;
}

std::optional<RgbaImage> load_default_window_icon(int size) {
  return decode_icon(embedded_window_icons(), size);
}

}  // namespace tamberlync::config
