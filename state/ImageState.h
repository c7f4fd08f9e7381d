#pragma once

#include "core/FloatPlane.h"
#include "filter/FilterEngine.h"
#include "filter/FilterWorkspace.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace sorvane {

// What the image state needs from whoever shows it: a window, the batch tool
// or a test.
class ShellServices {
public:
    virtual ~ShellServices() = default;
    // An error message box with an OK button and the error icon.
    virtual void ShowError(const std::string& message) = 0;
    virtual void UpdateTitle() = 0;
    // Redraw the view from the display buffer now, without waiting for a paint.
    virtual void RedrawView() = 0;
    virtual void BeginWaitCursor() = 0;
    virtual void EndWaitCursor() = 0;
    // Called before filter iteration `index` (1-based) of `count` starts.
    virtual void IterationStarting(std::int32_t index, std::int32_t count)
    {
        (void)index;
        (void)count;
    }
};

// red <- ((green + red) + blue) / 3 in double, stored as float; green and
// blue then become copies of red.
void AverageToGrey(FloatPlane& red, FloatPlane& green, FloatPlane& blue);

// The picture in its three stages (as loaded, input of the next iteration,
// result of the last one), the display buffer and the filter's options.
class ImageState {
public:
    std::string fileTitle;
    std::int32_t monochrome = 0;
    std::int32_t iterations = 1;
    FloatPlane originalRed, originalGreen, originalBlue;
    FloatPlane currentRed, currentBlue, currentGreen;
    FloatPlane outputRed, outputGreen, outputBlue;
    // 3w x h: red, green, blue of each output pixel divided by 255.
    FloatPlane display;
    FilterWorkspace workspace;
    // Runs the filter steps and the display fill: threads, instruction set
    // and scratch storage, released when the picture is replaced.
    FilterEngine engine;

    explicit ImageState(ShellServices& services) : services_(&services) {}
    ImageState(const ImageState&) = delete;
    ImageState& operator=(const ImageState&) = delete;

    // Reads the file and makes it the picture. A failed read (message shown)
    // or an allocation failure (std::bad_alloc) leaves the previous picture,
    // its title and the command states exactly as they were.
    bool LoadFile(const std::filesystem::path& path);
    // Runs `iterations` filter iterations, redrawing after each; none without
    // a picture. If a stage throws (std::bad_alloc), the output planes are
    // put back to the last completed iteration before the exception passes
    // on, and the wait cursor is restored.
    void RunFilter();
    // Clamps the output planes to 0..255 and writes them; false after a
    // failure, whose message has been shown.
    bool SaveFile(const std::filesystem::path& path);
    void ApplyMonochrome(std::int32_t newValue);
    void FillDisplay();
    bool CanSave() const { return !outputRed.empty(); }
    bool CanFilter() const { return !outputRed.empty() && !originalRed.empty(); }

private:
    void FilterPlane(const FloatPlane& original, const FloatPlane& current, FloatPlane& output);
    void RestoreOutputFromCurrent() noexcept;

    ShellServices* services_;
};

} // namespace sorvane
