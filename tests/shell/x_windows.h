#pragma once

// What the X server shows: the top-level windows a process has on screen, read from the server
// itself, and the close request a window manager sends when the person clicks the close button.

#include <map>
#include <string>
#include <utility>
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
    // WM_CLASS: the instance name and the class name.
    std::pair<std::string, std::string> window_class(XWindowId window);
    // Whether _NET_WM_ICON holds an image (what taskbars draw for the window).
    bool has_icon(XWindowId window);
    // _NET_STARTUP_ID: the startup notification the window belongs to; empty when none.
    std::string startup_id(XWindowId window);

private:
    _XDisplay* m_display { nullptr };
};

// The startup notification messages (_NET_STARTUP_INFO) sent to the root window from now on,
// as a launcher's busy pointer receives them: "new: ID=..." when a launch begins, "remove: ID=..."
// when the launched program has shown its window.
class StartupMessages {
public:
    StartupMessages();
    ~StartupMessages();
    StartupMessages(StartupMessages const&) = delete;
    StartupMessages& operator=(StartupMessages const&) = delete;

    // The messages complete so far, in the order they arrived.
    std::vector<std::string> received();

private:
    _XDisplay* m_display { nullptr };
    std::map<XWindowId, std::string> m_partial;
    std::vector<std::string> m_complete;
};

}
