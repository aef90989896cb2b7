/*
 * Counts pixels of one exact colour and writes the image as an 8-bit RGB PNG without alpha through
 * GdkPixbuf.
 */
#include "window_image.h"

#include <algorithm>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace welkinor::testing {

std::size_t WindowImage::count(Rgb colour) const
{
    return static_cast<std::size_t>(std::count(pixels.begin(), pixels.end(), colour));
}

bool WindowImage::save_png(std::filesystem::path const& file) const
{
    // A size that does not match the pixel count is refused before GdkPixbuf reads the buffer.
    if (width <= 0 || height <= 0 || pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
        return false;
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error)
        return false;
    static_assert(sizeof(Rgb) == 3);
    // The pixbuf borrows the vector's bytes, three per pixel and width*3 per row, and frees none
    // of them.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(reinterpret_cast<guchar const*>(pixels.data()), GDK_COLORSPACE_RGB, FALSE, 8,
        width, height, width * 3, nullptr, nullptr);
    GError* failure = nullptr;
    bool const saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &failure, nullptr);
    if (failure)
        g_error_free(failure);
    g_object_unref(pixbuf);
    return saved;
}

}
