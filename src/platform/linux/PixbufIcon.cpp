#include "platform/linux/PixbufIcon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace lumora {

std::optional<Bytes> iconPng(const std::string& file, int size) {
  GError* error = nullptr;
  // Stretched to the full square, as the roster's icons are drawn.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(file.c_str(), size, size, FALSE, &error);
  if (!pixbuf) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  std::optional<Bytes> result;
  if (gdk_pixbuf_get_width(pixbuf) != size || gdk_pixbuf_get_height(pixbuf) != size) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, size, size, GDK_INTERP_BILINEAR);
    g_object_unref(pixbuf);
    pixbuf = scaled;
    if (!pixbuf) return std::nullopt;
  }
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
