/*
 * Queries the X server through Xlib for the shell tests. XScreen and StartupMessages each open
 * their own connection, retrying for five seconds, and close it when destroyed. XScreen installs a
 * process-wide handler that ignores X errors, so a window vanishing mid-query just yields nothing.
 * Property reads share one helper that checks type and format and copies the raw items.
 * StartupMessages reassembles root-window client messages across calls.
 */
#include "x_windows.h"

#include <optional>
#include <stdexcept>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/wait_until.h"

namespace welkinor::testing {

namespace {

// One property of `window` as raw items, or empty when it is absent or of another type.
std::vector<unsigned char> property(Display* display, Window window, char const* name, Atom type, int format)
{
    // Creates the atom if it is not known yet, so an unknown name simply finds no property.
    Atom const atom = XInternAtom(display, name, False);
    Atom actual_type = 0;
    int actual_format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned char> bytes;
    // Reads at most 1024 32-bit units from offset 0 without deleting the property, and `remaining`
    // is not consulted.
    if (XGetWindowProperty(display, window, atom, 0, 1024, False, type, &actual_type, &actual_format, &count, &remaining,
            &data)
            == Success
        && data && actual_type == type && actual_format == format) {
        // Xlib hands 32-bit items back as longs.
        std::size_t const item_size = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
        // With an 8-byte long, three 32-bit cardinals give 24 bytes, because `count` is in items,
        // not bytes.
        bytes.assign(data, data + count * item_size);
    }
    if (data)
        XFree(data);
    return bytes;
}

std::optional<pid_t> window_pid(Display* display, Window window)
{
    auto const bytes = property(display, window, "_NET_WM_PID", XA_CARDINAL, 32);
    if (bytes.size() < sizeof(long))
        return std::nullopt;
    return static_cast<pid_t>(*reinterpret_cast<long const*>(bytes.data()));
}

std::string window_title(Display* display, Window window)
{
    auto const bytes = property(display, window, "_NET_WM_NAME", XInternAtom(display, "UTF8_STRING", False), 8);
    return std::string(bytes.begin(), bytes.end());
}

// $DISPLAY. Throws when there is none.
Display* open_display()
{
    // A busy virtual display now and then refuses one connection; a missing one never answers.
    Display* display = nullptr;
    wait_until([&] { return (display = XOpenDisplay(nullptr)) != nullptr; }, std::chrono::seconds(5));
    if (!display)
        throw std::runtime_error("no X display: run the test under xvfb-run");
    return display;
}

}

XScreen::XScreen()
    : m_display(open_display())
{
    // A window can go between listing and reading it; Xlib's default handler would end the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

XScreen::~XScreen()
{
    XCloseDisplay(m_display);
}

std::vector<ShownWindow> XScreen::shown_windows(pid_t pid)
{
    // Waits for the server, so windows mapped by requests already sent show up in the tree.
    XSync(m_display, False);
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<ShownWindow> shown;
    if (!XQueryTree(m_display, DefaultRootWindow(m_display), &root_return, &parent, &children, &count))
        return shown;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        // A window destroyed since the listing fails here and is skipped instead of ending the
        // test.
        if (!XGetWindowAttributes(m_display, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        // An empty optional compares unequal to any pid, so windows without _NET_WM_PID are
        // dropped.
        if (window_pid(m_display, children[i]) != pid)
            continue;
        shown.push_back({ children[i], window_title(m_display, children[i]), attributes.width, attributes.height });
    }
    if (children)
        XFree(children);
    return shown;
}

void XScreen::request_close(XWindowId window)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With no event mask, the event goes to the client that created the window, which handles
    // WM_DELETE_WINDOW.
    XSendEvent(m_display, window, False, NoEventMask, &event);
    // Syncing makes sure the server has taken the event before this returns, so a test can check
    // for the close right after.
    XSync(m_display, False);
}

WindowImage XScreen::capture(XWindowId window)
{
    XSync(m_display, False);
    XWindowAttributes attributes;
    // A window that is gone or not viewable gives an empty image: width and height 0, no pixels.
    if (!XGetWindowAttributes(m_display, window, &attributes) || attributes.map_state != IsViewable)
        return {};
    XImage* image = XGetImage(m_display, window, 0, 0, static_cast<unsigned>(attributes.width),
        static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!image)
        return {};
    WindowImage shot { attributes.width, attributes.height, {} };
    shot.pixels.reserve(static_cast<std::size_t>(shot.width) * static_cast<std::size_t>(shot.height));
    // The masks say where each colour sits in a pixel; Xvfb's 24-bit visual gives 8 bits to each.
    auto const channel = [](unsigned long pixel, unsigned long mask) {
        // Shifts down to the mask's lowest set bit and keeps 8 bits: with red_mask 0xff0000 the
        // shift is 16, so pixel 0x336699 yields red 0x33.
        int shift = 0;
        while (mask != 0 && (mask & 1UL) == 0) {
            mask >>= 1;
            ++shift;
        }
        return static_cast<std::uint8_t>((pixel >> shift) & 0xff);
    };
    for (int y = 0; y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x) {
            unsigned long const pixel = XGetPixel(image, x, y);
            shot.pixels.push_back(
                { channel(pixel, image->red_mask), channel(pixel, image->green_mask), channel(pixel, image->blue_mask) });
        }
    }
    XDestroyImage(image);
    return shot;
}

std::pair<std::string, std::string> XScreen::window_class(XWindowId window)
{
    XClassHint hint {};
    if (!XGetClassHint(m_display, window, &hint))
        return {};
    std::pair<std::string, std::string> names { hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : "" };
    XFree(hint.res_name);
    XFree(hint.res_class);
    return names;
}

bool XScreen::has_icon(XWindowId window)
{
    // Width and height, then at least one pixel.
    return property(m_display, window, "_NET_WM_ICON", XA_CARDINAL, 32).size() > 2 * sizeof(long);
}

std::string XScreen::startup_id(XWindowId window)
{
    auto const bytes = property(m_display, window, "_NET_STARTUP_ID", XInternAtom(m_display, "UTF8_STRING", False), 8);
    return std::string(bytes.begin(), bytes.end());
}

StartupMessages::StartupMessages()
    : m_display(open_display())
{
    // Senders address the root window with this mask.
    XSelectInput(m_display, DefaultRootWindow(m_display), PropertyChangeMask);
    // Syncing makes the selection take effect before the constructor returns, so later messages
    // are not missed.
    XSync(m_display, False);
}

StartupMessages::~StartupMessages()
{
    XCloseDisplay(m_display);
}

std::vector<std::string> StartupMessages::received()
{
    Atom const begin = XInternAtom(m_display, "_NET_STARTUP_INFO_BEGIN", False);
    Atom const more = XInternAtom(m_display, "_NET_STARTUP_INFO", False);
    // Syncing first brings in everything the server has queued, and XPending then lets the loop
    // drain it without ever blocking.
    XSync(m_display, False);
    while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        if (event.type != ClientMessage || event.xclient.format != 8)
            continue;
        auto const type = event.xclient.message_type;
        if (type != begin && type != more)
            continue;
        // A message comes in pieces of 20 bytes from one window, the first marked BEGIN; a NUL ends it.
        auto& partial = m_partial[event.xclient.window];
        // A BEGIN piece discards any unfinished text from the same window.
        if (type == begin)
            partial.clear();
        for (char const byte : event.xclient.data.b) {
            // A message of 12 characters plus NUL ends inside its first piece, and bytes after the
            // NUL are ignored.
            if (byte == '\0') {
                m_complete.push_back(partial);
                // The loop breaks right after the erase because `partial` refers to the erased
                // entry.
                m_partial.erase(event.xclient.window);
                break;
            }
            partial.push_back(byte);
        }
    }
    // Returns every message completed since construction, not only those from this call.
    return m_complete;
}

}
