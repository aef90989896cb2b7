/*
 * Implements PaintWatch, which holds one Xlib connection opened only after the DAMAGE extension is
 * confirmed, reads a window's pixels from the server and judges whether a page has been drawn.
 * wait_for_content attaches damage tracking to the window, then alternates between reading its
 * pixels and sleeping until a damage event arrives or the recheck interval passes, acknowledging
 * each report. count_pixels reduces an image to the pixels that differ from its most common colour
 * and the number of distinct colours. A move leaves the source without a display, so only one
 * object closes it.
 */
#include "paint_watch.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <unordered_map>
#include <utility>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

namespace welkinor::bench {

namespace {

// A window can go between a damage report and the read of its pixels; Xlib's default handler would
// end the process for that.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Example: a 100×10 image with 900 white pixels and 100 pixels in 12 other shades gives
// most_common 900, off_background 100 and 13 colours.
WindowPixels count_pixels(XImage* image)
{
    std::unordered_map<unsigned long, long> counts;
    long const pixels = static_cast<long>(image->width) * image->height;
    for (int y = 0; y < image->height; ++y) {
        // The common case (a 24-bit screen) is read directly: XGetPixel per pixel costs a call each.
        if (image->bits_per_pixel == 32) {
            // Each row starts at bytes_per_line, since rows can be padded; the mask drops the top
            // byte so it cannot split one colour into several.
            auto const* row = reinterpret_cast<std::uint32_t const*>(image->data + static_cast<long>(y) * image->bytes_per_line);
            for (int x = 0; x < image->width; ++x)
                ++counts[row[x] & 0xffffffu];
        } else {
            // Other pixel sizes go through XGetPixel, which handles any layout.
            for (int x = 0; x < image->width; ++x)
                ++counts[XGetPixel(image, x, y)];
        }
    }
    long most_common = 0;
    for (auto const& entry : counts)
        most_common = std::max(most_common, entry.second);
    // The colour count includes the background colour itself.
    return { pixels - most_common, counts.size() };
}

}

Result<PaintWatch> PaintWatch::open()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return Error { "cannot open the X display (is DISPLAY set?)" };
    int event_base = 0;
    int error_base = 0;
    if (!XDamageQueryExtension(display, &event_base, &error_base)) {
        XCloseDisplay(display);
        return Error { "the X server has no DAMAGE extension" };
    }
    // The handler is process-wide and covers this connection from here on.
    XSetErrorHandler(ignore_x_error);
    // The event base is kept because DAMAGE event codes are offsets from it.
    return PaintWatch(display, event_base);
}

PaintWatch::PaintWatch(_XDisplay* display, int damage_event_base)
    : m_display(display)
    , m_damage_event_base(damage_event_base)
{
}

// Nulling the source's display stops its destructor from closing the connection now owned here.
PaintWatch::PaintWatch(PaintWatch&& other) noexcept
    : m_display(std::exchange(other.m_display, nullptr))
    , m_damage_event_base(other.m_damage_event_base)
{
}

PaintWatch::~PaintWatch()
{
    if (m_display)
        XCloseDisplay(m_display);
}

XImage* PaintWatch::window_image(XWindowId window)
{
    XWindowAttributes attributes;
    // A failed query or a window that is not viewable gives null, which the callers report as
    // unreadable.
    if (!XGetWindowAttributes(m_display, window, &attributes) || attributes.map_state != IsViewable)
        return nullptr;
    // Reads the whole window from its origin in ZPixmap form, so each pixel is stored packed, as
    // count_pixels' 32-bit path expects.
    return XGetImage(m_display, window, 0, 0, static_cast<unsigned>(attributes.width),
        static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
}

std::optional<WindowPixels> PaintWatch::read_pixels(XWindowId window)
{
    XImage* image = window_image(window);
    if (!image)
        return std::nullopt;
    auto const pixels = count_pixels(image);
    XDestroyImage(image);
    return pixels;
}

Result<void> PaintWatch::save_snapshot(XWindowId window, std::filesystem::path const& file)
{
    XImage* image = window_image(window);
    if (!image)
        return Error { "the window cannot be read" };
    std::ofstream stream(file, std::ios::binary);
    // Binary PPM header: P6, width, height and a maximum of 255, then three bytes per pixel.
    stream << "P6\n" << image->width << ' ' << image->height << "\n255\n";
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            // A 24-bit TrueColor visual: red, green and blue in the low three bytes.
            unsigned long const pixel = XGetPixel(image, x, y);
            // Each cast keeps the low byte of its shift: 0x336699 becomes 0x33, 0x66, 0x99.
            char const rgb[3] { static_cast<char>(pixel >> 16), static_cast<char>(pixel >> 8), static_cast<char>(pixel) };
            stream.write(rgb, 3);
        }
    }
    XDestroyImage(image);
    // The stream is checked after the image is freed, so the image is freed on both paths.
    if (!stream)
        return Error::format("cannot write {}", file.string());
    return ok();
}

void PaintWatch::wait_for_events(Clock::time_point until)
{
    // XPending is checked first because Xlib may already hold events in its queue that poll on the
    // socket would not see.
    while (XPending(m_display) == 0) {
        // ceil rounds a remainder such as 0.3 ms up to 1 ms, so it is not cut to 0 and returned
        // early.
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0)
            return;
        pollfd connection { ConnectionNumber(m_display), POLLIN, 0 };
        // On a time-out or a poll error it returns, and the caller reads the pixels again anyway.
        if (poll(&connection, 1, static_cast<int>(left.count())) <= 0)
            return;
    }
}

Result<void> PaintWatch::wait_for_content(XWindowId window, Clock::time_point deadline,
    std::function<bool()> const& still_running, std::chrono::milliseconds recheck)
{
    // NonEmpty reports only when the damage region goes from empty to non-empty, which is why each
    // report is subtracted below.
    Damage const damage = XDamageCreate(m_display, window, XDamageReportNonEmpty);
    // The sync makes the damage object exist on the server before the first pixel read, so any
    // drawing after that read is reported.
    XSync(m_display, False);
    // Starts as the time-out error, which is returned unchanged when the deadline has already
    // passed.
    Result<void> outcome = Error { "no page was painted before the time limit" };
    while (Clock::now() < deadline) {
        // Pixels are read before any wait, so a window that is already painted returns without an
        // event.
        auto const pixels = read_pixels(window);
        if (!pixels) {
            outcome = Error { "the window went before its page was painted" };
            break;
        }
        if (pixels->shows_content()) {
            outcome = ok();
            break;
        }
        // Checked after the pixel read, so a page painted just before the program ended still
        // counts.
        if (!still_running()) {
            outcome = Error { "the program ended before its page was painted" };
            break;
        }
        wait_for_events(std::min(deadline, Clock::now() + recheck));
        // Each report is acknowledged so that the next drawing reports again.
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            // Events other than damage are discarded; a subtract with no regions clears all of the
            // window's damage.
            if (event.type == m_damage_event_base + XDamageNotify)
                XDamageSubtract(m_display, damage, 0, 0);
        }
    }
    // Destroyed on every exit path; the sync has the server process it before returning.
    XDamageDestroy(m_display, damage);
    XSync(m_display, False);
    return outcome;
}

}
