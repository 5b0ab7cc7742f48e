/*
 * Sets or clears the skip-taskbar and skip-pager states in a window's `_NET_WM_STATE`, over the
 * xcb connection Qt already holds. For a visible window it sends a request to the root window, for
 * the window manager to act on; for one that is not visible it rewrites the property itself.
 * Without an X11 connection, or when the atoms it needs can't be had, the call changes nothing.
 */
#include "app/taskbar_presence.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QWidget>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace brenvik::app {

namespace {

// Waits for the server's answer. The 0 (only_if_exists) lets the server create a name it doesn't
// know yet, so XCB_ATOM_NONE comes back only when the request itself fails.
xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    auto cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t result = reply->atom;
    std::free(reply);
    return result;
}

}  // namespace

void setTaskbarEntryHidden(QWidget& window, bool hidden) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return;
    xcb_connection_t* connection = x11->connection();
    // winId() creates the native window if there is none yet, so the property has a window to sit
    // on before the first show.
    const xcb_window_t id = static_cast<xcb_window_t>(window.winId());
    const xcb_atom_t state = atom(connection, "_NET_WM_STATE");
    const xcb_atom_t skipTaskbar = atom(connection, "_NET_WM_STATE_SKIP_TASKBAR");
    const xcb_atom_t skipPager = atom(connection, "_NET_WM_STATE_SKIP_PAGER");
    if (state == XCB_ATOM_NONE || skipTaskbar == XCB_ATOM_NONE) return;

    if (window.isVisible()) {
        // A mapped window's state belongs to the window manager: ask it.
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = id;
        event.type = state;
        event.data.data32[0] = hidden ? 1 : 0;  // _NET_WM_STATE_ADD / _REMOVE
        event.data.data32[1] = skipTaskbar;
        event.data.data32[2] = skipPager;
        event.data.data32[3] = 1;  // from a normal application
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
    } else {
        // Before mapping the property is ours; Qt merges its own states into it when it maps.
        std::vector<xcb_atom_t> atoms;
        auto cookie = xcb_get_property(connection, 0, id, state, XCB_ATOM_ATOM, 0, 64);
        if (auto* reply = xcb_get_property_reply(connection, cookie, nullptr)) {
            const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
            const int count = xcb_get_property_value_length(reply) / static_cast<int>(sizeof(xcb_atom_t));
            for (int i = 0; i < count; ++i) {
                // Both skip states are left out here and added again below only when hiding, so
                // repeated calls pile up no duplicates. Hiding {ABOVE, SKIP_TASKBAR} gives {ABOVE,
                // SKIP_TASKBAR, SKIP_PAGER}; showing it gives {ABOVE}.
                if (values[i] != skipTaskbar && values[i] != skipPager) atoms.push_back(values[i]);
            }
            std::free(reply);
        }
        if (hidden) {
            atoms.push_back(skipTaskbar);
            atoms.push_back(skipPager);
        }
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(atoms.size()), atoms.data());
    }
    // xcb only queues requests; without the flush the change could wait until something else is
    // sent.
    xcb_flush(connection);
}

}  // namespace brenvik::app
