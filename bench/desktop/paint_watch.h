#pragma once

// Watches what a window shows on the X server until its page is painted. The X server is asked for
// the window's pixels each time it reports the window damaged (drawn into), and at least every
// `recheck` in case a report is missed; nothing runs inside the program being watched.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/result.h"

struct _XDisplay;
struct _XImage;

namespace welkinor::bench {

using Clock = std::chrono::steady_clock;
using XWindowId = unsigned long;

// A window shows a page when at least `content_pixels` of its pixels differ from its most common
// colour (its background) in at least `content_colours` colours: a line of antialiased text is
// thousands of pixels in dozens of shades, a blank web view none. The colour count keeps out a
// window whose main loop is busy and has left part of the web view undrawn (a flat black block).
inline constexpr long content_pixels = 200;
inline constexpr std::size_t content_colours = 8;

struct WindowPixels {
    long off_background { 0 };
    std::size_t colours { 0 };

    bool shows_content() const { return off_background >= content_pixels && colours >= content_colours; }
};

class PaintWatch {
public:
    // Opens $DISPLAY and checks that the server has the DAMAGE extension.
    static Result<PaintWatch> open();
    PaintWatch(PaintWatch&& other) noexcept;
    PaintWatch& operator=(PaintWatch&&) = delete;
    PaintWatch(PaintWatch const&) = delete;
    PaintWatch& operator=(PaintWatch const&) = delete;
    ~PaintWatch();

    // Returns once `window` shows page content; an error at `deadline`, when the window goes, or
    // when `still_running` says the program has ended.
    Result<void> wait_for_content(XWindowId window, Clock::time_point deadline, std::function<bool()> const& still_running,
        std::chrono::milliseconds recheck = std::chrono::milliseconds(100));

    // What `window` shows; none when it cannot be read (gone, or not viewable).
    std::optional<WindowPixels> read_pixels(XWindowId window);

    // Writes what `window` shows as a binary PPM file, to check by eye what counted as painted.
    Result<void> save_snapshot(XWindowId window, std::filesystem::path const& file);

private:
    PaintWatch(_XDisplay* display, int damage_event_base);
    // The window's pixels, or null when it cannot be read; freed with XDestroyImage.
    _XImage* window_image(XWindowId window);
    // Waits for events on the connection until `until`.
    void wait_for_events(Clock::time_point until);

    _XDisplay* m_display { nullptr };
    int m_damage_event_base { 0 };
};

}
