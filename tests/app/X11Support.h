/*
 * Lets a test change the colour profile that the X server announces, over the connection Qt
 * already holds. RootProfile finds the connection, atom and root window once, and Set then uses
 * them. The connection belongs to Qt, so a RootProfile must be destroyed before the application
 * object.
 */
#pragma once

// The X server behind the window tests: atoms and the root window's colour profile.

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sorvane::test {

inline xcb_atom_t X11Atom(xcb_connection_t* connection, const char* name)
{
    // The 0 asks the server to create the atom if it does not exist. The reply is the caller's to
    // free, and free accepts null.
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

inline xcb_connection_t* X11Connection()
{
    // Null when Qt runs on a platform other than X11.
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 != nullptr ? x11->connection() : nullptr;
}

// The X server's _ICC_PROFILE property on the root window, set and removed.
class RootProfile {
public:
    RootProfile()
    {
        connection_ = X11Connection();
        if (connection_ == nullptr)
            return;
        atom_ = X11Atom(connection_, "_ICC_PROFILE");
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~RootProfile() { Set({}); }
    bool usable() const { return connection_ != nullptr; }
    void Set(const std::string& bytes)
    {
        if (connection_ == nullptr)
            return;
        if (bytes.empty())
            xcb_delete_property(connection_, root_, atom_);
        else
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, root_, atom_, XCB_ATOM_CARDINAL, 8,
                                std::uint32_t(bytes.size()), bytes.data());
        // The server handles requests in order, so once this reply arrives the property change has
        // taken effect.
        free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); // round trip
    }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_atom_t atom_ = XCB_ATOM_NONE;
    xcb_window_t root_ = 0;
};

} // namespace sorvane::test
