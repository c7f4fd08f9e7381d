// Colour-managed drawing through LittleCMS, and the monitor profile from X11.
#include "ColourTransform.h"

#include <QGuiApplication>

#include <lcms2.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace sorvane {
namespace {

// Converts 8-bit RGBA pixels between two RGB ICC profiles with LittleCMS, and reads and watches
// the profile published on the X11 root window. Make opens both profiles, links them and tries the
// result on a grid of colours, handing back an object only when some byte changes; Apply and
// Applied then run it over raw pixels or a whole tiled image. The opened profiles last only as
// long as the call to Make, the linked transform as long as its object. MonitorProfile fetches the
// property's bytes on request, while MonitorProfileWatcher only signals a change and carries no
// bytes.
struct ProfileCloser {
    void operator()(void* profile) const { cmsCloseProfile(static_cast<cmsHPROFILE>(profile)); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

// An RGB profile from ICC bytes, sRGB for none; null when unusable.
Profile OpenRgbProfile(const std::string& icc, const char* whose, std::string* why)
{
    cmsHPROFILE profile =
        icc.empty() ? cmsCreate_sRGBProfile() : cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
    if (profile == nullptr) {
        if (why != nullptr)
            *why = std::string("the ") + whose + " colour profile cannot be read";
        return nullptr;
    }
    // Make links both sides as TYPE_RGBA_8, so a grey or CMYK profile could not serve. The handle
    // has no owner yet at this point, hence the explicit close.
    if (cmsGetColorSpace(profile) != cmsSigRgbData) {
        cmsCloseProfile(profile);
        if (why != nullptr)
            *why = std::string("the ") + whose + " colour profile is not an RGB profile";
        return nullptr;
    }
    return Profile(profile);
}

} // namespace

std::shared_ptr<const ColourTransform> ColourTransform::Make(const std::string& pictureIcc,
                                                             const std::string& monitorIcc, std::string* why)
{
    // Cleared before any return, so that null with an empty `why` means no transform is needed and
    // null with text means a failure.
    if (why != nullptr)
        why->clear();
    if (pictureIcc.empty() && monitorIcc.empty())
        return nullptr;
    const Profile source = OpenRgbProfile(pictureIcc, "picture's", why);
    if (!source)
        return nullptr;
    const Profile target = OpenRgbProfile(monitorIcc, "monitor's", why);
    if (!target)
        return nullptr;
    // NOCACHE: the one-pixel cache is what keeps a transform from being
    // shared between threads.
    cmsHTRANSFORM transform = cmsCreateTransform(source.get(), TYPE_RGBA_8, target.get(), TYPE_RGBA_8,
                                                 INTENT_PERCEPTUAL, cmsFLAGS_COPY_ALPHA | cmsFLAGS_NOCACHE);
    if (transform == nullptr) {
        if (why != nullptr)
            *why = "the picture's colour profile cannot be linked to the monitor's";
        return nullptr;
    }
    // The object owns the transform from here on, so the early return after the trial frees it
    // through the destructor. The constructor is private, which rules out std::make_shared.
    auto made = std::shared_ptr<const ColourTransform>(new ColourTransform(transform));
    // Most photos carry an sRGB profile and most monitors publish none: a
    // transform that changes no byte is not worth a pass over every picture.
    std::vector<std::uint8_t> grid;
    // Steps of 15 reach both ends of the range: 0, 15, ... 255 is 18 values a channel, so 18 x 18
    // x 18 = 5832 pixels are tried.
    for (int r = 0; r < 256; r += 15)
        for (int g = 0; g < 256; g += 15)
            for (int b = 0; b < 256; b += 15)
                grid.insert(grid.end(), {std::uint8_t(r), std::uint8_t(g), std::uint8_t(b), 255});
    std::vector<std::uint8_t> drawn = grid;
    made->Apply(drawn.data(), drawn.size() / 4);
    // The comparison is exact: one channel off by one at a single grid colour is enough to keep
    // the transform.
    if (drawn == grid)
        return nullptr;
    return made;
}

ColourTransform::~ColourTransform()
{
    cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform_));
}

void ColourTransform::Apply(std::uint8_t* rgba, std::size_t pixels) const
{
    // LittleCMS counts pixels in 32 bits.
    constexpr std::size_t kChunk = std::size_t(1) << 24;
    // With 20,000,000 pixels the first pass takes 16,777,216 and the second the remaining
    // 3,222,784. Source and destination are the same address, so the buffer is converted in place;
    // zero pixels make no call.
    for (std::size_t done = 0; done < pixels; done += kChunk) {
        const std::size_t n = std::min(kChunk, pixels - done);
        cmsDoTransform(static_cast<cmsHTRANSFORM>(transform_), rgba + 4 * done, rgba + 4 * done, cmsUInt32Number(n));
    }
}

std::shared_ptr<DisplayImage> ColourTransform::Applied(const DisplayImage& image) const
{
    auto copy = std::make_shared<DisplayImage>(image);
    // The reduced levels are converted directly, not averaged again from the converted base, so
    // each of their pixels is the transform of an average.
    for (DisplayTile& tile : copy->tiles)
        for (DisplayLevel& level : tile.levels)
            Apply(level.rgba.data(), level.rgba.size() / 4);
    return copy;
}

MonitorProfileWatcher::MonitorProfileWatcher(std::function<void()> changed) : m_changed(std::move(changed))
{
    const auto* x11 = qGuiApp == nullptr ? nullptr : qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 == nullptr ? nullptr : x11->connection();
    if (connection == nullptr)
        return;
    static const char kName[] = "_ICC_PROFILE";
    // The 0 asks the server to create the atom if nobody has yet, so that a profile published
    // later can still be matched. On an early return m_atom stays 0, which turns the filter and
    // the destructor into no-ops.
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof kName - 1, kName), nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (atom == nullptr || screen == nullptr) {
        std::free(atom);
        return;
    }
    m_atom = atom->atom;
    std::free(atom);
    m_root = screen->root;
    // Property changes of the root window reach this client only when asked
    // for; the events Qt already asks for are kept.
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, m_root), nullptr);
    // Setting the mask replaces this client's whole selection on the window, so the old bits have
    // to be merged in first.
    const std::uint32_t mask =
        (attributes != nullptr ? attributes->your_event_mask : 0u) | XCB_EVENT_MASK_PROPERTY_CHANGE;
    std::free(attributes);
    xcb_change_window_attributes(connection, m_root, XCB_CW_EVENT_MASK, &mask);
    // No reply is awaited for the change, so without a flush it could sit in the output buffer.
    xcb_flush(connection);
    qGuiApp->installNativeEventFilter(this);
}

MonitorProfileWatcher::~MonitorProfileWatcher()
{
    if (m_atom != 0 && qGuiApp != nullptr)
        qGuiApp->removeNativeEventFilter(this);
}

bool MonitorProfileWatcher::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (m_atom == 0 || eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit only marks an event sent by another client: 0x9C and 0x1C both count as type 28,
    // a property change.
    if ((event->response_type & 0x7F) != XCB_PROPERTY_NOTIFY)
        return false;
    const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
    if (notify->window == m_root && notify->atom == m_atom && m_changed)
        m_changed();
    return false; // Qt sees it as well
}

std::string MonitorProfile()
{
    const auto* x11 = qGuiApp == nullptr ? nullptr : qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 == nullptr ? nullptr : x11->connection();
    if (connection == nullptr)
        return {};
    static const char kName[] = "_ICC_PROFILE";
    // Here the 1 means look up only: if the atom does not exist, no window can have the property,
    // and the answer is XCB_ATOM_NONE.
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, sizeof kName - 1, kName), nullptr);
    if (atom == nullptr)
        return {};
    const xcb_atom_t name = atom->atom;
    std::free(atom);
    if (name == XCB_ATOM_NONE)
        return {};
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (screen == nullptr)
        return {};
    // A profile is a few kilobytes; 64 MB (in 4-byte units) bounds a bogus one.
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, screen->root, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 16u << 20),
        nullptr);
    if (reply == nullptr)
        return {};
    std::string bytes;
    // A missing property comes back with format 0 and so gives an empty string, as does one stored
    // in 16- or 32-bit units.
    if (reply->format == 8)
        bytes.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                     std::size_t(xcb_get_property_value_length(reply)));
    std::free(reply);
    return bytes;
}

std::string SrgbProfile()
{
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    cmsUInt32Number size = 0;
    std::string bytes;
    // Saving takes two calls: with a null buffer LittleCMS only reports the size, then the second
    // call fills a buffer of that size.
    if (profile != nullptr && cmsSaveProfileToMem(profile, nullptr, &size) && size > 0) {
        bytes.resize(size);
        if (!cmsSaveProfileToMem(profile, bytes.data(), &size))
            bytes.clear();
    }
    if (profile != nullptr)
        cmsCloseProfile(profile);
    return bytes;
}

} // namespace sorvane
