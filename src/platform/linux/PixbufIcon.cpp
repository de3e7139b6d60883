#include "platform/linux/PixbufIcon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fstream>
#include <iterator>

namespace lumora {

namespace {

constexpr std::streamsize kMaxIconFile = 8 * 1024 * 1024;

// The loader named by the file's ending: guessing by content would need the
// MIME database of the data dirs, which a host need not have in its path.
const char* loaderFor(const std::string& file) {
  for (auto [ending, type] : {std::pair{".png", "png"}, {".svg", "svg"}, {".svgz", "svg"}, {".xpm", "xpm"}})
    if (file.size() > std::string_view(ending).size() && file.ends_with(ending)) return type;
  return nullptr;
}

GdkPixbuf* load(const std::string& file, int size) {
  GError* error = nullptr;
  const char* type = loaderFor(file);
  if (!type) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(file.c_str(), size, size, FALSE, &error);
    if (error) g_error_free(error);
    return pixbuf;
  }
  std::ifstream in(file, std::ios::binary);
  std::string bytes;
  bytes.resize(size_t(kMaxIconFile) + 1);
  in.read(bytes.data(), kMaxIconFile + 1);
  if (in.gcount() <= 0 || in.gcount() > kMaxIconFile) return nullptr;
  bytes.resize(size_t(in.gcount()));
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
  if (!loader) {
    if (error) g_error_free(error);
    return nullptr;
  }
  // Drawn at the size wanted (an SVG is rendered there, not scaled up).
  gdk_pixbuf_loader_set_size(loader, size, size);
  GdkPixbuf* pixbuf = nullptr;
  const bool wrote =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  if (error) g_clear_error(&error);
  const bool closed = gdk_pixbuf_loader_close(loader, &error);
  if (error) g_clear_error(&error);
  if (wrote && closed) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

std::optional<Bytes> iconPng(const std::string& file, int size) {
  GdkPixbuf* pixbuf = load(file, size);
  if (!pixbuf) return std::nullopt;
  // Stretched to the full square, as the roster's icons are drawn.
  if (gdk_pixbuf_get_width(pixbuf) != size || gdk_pixbuf_get_height(pixbuf) != size) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, size, size, GDK_INTERP_BILINEAR);
    g_object_unref(pixbuf);
    pixbuf = scaled;
    if (!pixbuf) return std::nullopt;
  }
  std::optional<Bytes> result;
  GError* error = nullptr;
  gchar* buffer = nullptr;
  gsize length = 0;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", &error, nullptr))
    result = Bytes(reinterpret_cast<uint8_t*>(buffer), reinterpret_cast<uint8_t*>(buffer) + length);
  if (error) g_error_free(error);
  g_free(buffer);
  g_object_unref(pixbuf);
  return result;
}

}  // namespace lumora
