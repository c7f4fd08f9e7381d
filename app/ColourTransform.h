// Colour-managed drawing: the picture's profile into the monitor's, on display bytes only.
#pragma once

#include "DisplayImage.h"

#include <QAbstractNativeEventFilter>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sorvane {

// A transform of 8-bit RGBA display bytes from a picture's ICC profile to the
// monitor's. It changes only what is drawn: the filter's planes never pass
// through it. Apply may be called from several threads at once.
class ColourTransform {
public:
    // From `pictureIcc` (empty: sRGB) into `monitorIcc` (empty: sRGB). Null
    // when both are sRGB or the transform changes no byte of a grid over the
    // colour cube, when a profile cannot be read or is not an RGB one, or
    // when LittleCMS cannot link them; `why` then says which (empty when no
    // transform is needed).
    static std::shared_ptr<const ColourTransform> Make(const std::string& pictureIcc, const std::string& monitorIcc,
                                                       std::string* why = nullptr);
    ~ColourTransform();
    ColourTransform(const ColourTransform&) = delete;
    ColourTransform& operator=(const ColourTransform&) = delete;

    // `pixels` RGBA pixels in place; alpha is kept.
    void Apply(std::uint8_t* rgba, std::size_t pixels) const;
    // A copy of `image` with every level transformed.
    std::shared_ptr<DisplayImage> Applied(const DisplayImage& image) const;

private:
    explicit ColourTransform(void* transform) : transform_(transform) {}
    void* transform_; // cmsHTRANSFORM
};

// The monitor's profile as the X server publishes it (the root window's
// _ICC_PROFILE property); empty when there is none or no X11 connection.
std::string MonitorProfile();

// Calls `changed` (from the event loop) whenever the root window's
// _ICC_PROFILE property is set, changed or removed: a colour-management
// daemon or the user has given the monitor another profile.
class MonitorProfileWatcher : public QAbstractNativeEventFilter {
public:
    explicit MonitorProfileWatcher(std::function<void()> changed);
    ~MonitorProfileWatcher() override;
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    std::function<void()> m_changed;
    std::uint32_t m_root = 0, m_atom = 0; // 0 without an X11 connection
};

// An sRGB profile, as LittleCMS builds it.
std::string SrgbProfile();

} // namespace sorvane
