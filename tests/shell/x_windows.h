#pragma once

// What the X server shows: the top-level windows a process has on screen, read from the server
// itself, and the close request a window manager sends when the person clicks the close button.

#include <string>
#include <vector>

#include <sys/types.h>

#include "window_image.h"

// Xlib's Display and Window, without its macros (None, Status, Bool ...) in every test.
struct _XDisplay;
using XWindowId = unsigned long;

namespace welkinor::testing {

struct ShownWindow {
    XWindowId id { 0 };
    std::string title;
    int width { 0 };
    int height { 0 };
};

class XScreen {
public:
    // Opens $DISPLAY. Throws when there is none.
    XScreen();
    ~XScreen();
    XScreen(XScreen const&) = delete;
    XScreen& operator=(XScreen const&) = delete;

    // The mapped top-level windows whose _NET_WM_PID is `pid`.
    std::vector<ShownWindow> shown_windows(pid_t pid);
    // Sends WM_DELETE_WINDOW, as a window manager does for the close button.
    void request_close(XWindowId window);
    // What `window` shows now; empty when it cannot be read (gone, or not viewable).
    WindowImage capture(XWindowId window);

private:
    _XDisplay* m_display { nullptr };
};

}
