#include "state/ImageState.h"

#include "io/Bmp.h"

#include <cstring>
#include <limits>
#include <new>

namespace sorvane {

namespace {

// Copies between planes of equal size; never resizes.
void CopySamples(const FloatPlane& from, FloatPlane& to)
{
    if (from.data && to.data)
        std::memcpy(to.data.get(), from.data.get(), from.count() * sizeof(float));
}

class WaitCursor {
public:
    explicit WaitCursor(ShellServices& services) : services_(services) { services_.BeginWaitCursor(); }
    ~WaitCursor() { services_.EndWaitCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

private:
    ShellServices& services_;
};

} // namespace

void AverageToGrey(FloatPlane& red, FloatPlane& green, FloatPlane& blue)
{
    const std::size_t n = red.count();
    for (std::size_t i = 0; i < n; ++i)
        red.data[i] = static_cast<float>(((double(green.data[i]) + double(red.data[i])) + double(blue.data[i])) / 3.0);
    CopySamples(red, green);
    CopySamples(red, blue);
}

bool ImageState::LoadFile(const std::filesystem::path& path)
{
    // Everything is built in planes of our own and taken over only when the
    // read and every sizing succeeded, so no failure leaves a half-loaded picture.
    FloatPlane origR, origG, origB;
    BmpStatus status = bmp::NotSet;
    if (!ReadBmp(path, origR, origG, origB, status)) {
        services_->ShowError(BmpStatusMessage(status));
        return false;
    }
    FloatPlane curR, curG, curB, outR, outG, outB, disp;
    curR.Resize(origR.size());
    curG.Resize(origG.size());
    curB.Resize(origB.size());
    outR.Resize(origR.size());
    outG.Resize(origG.size());
    outB.Resize(origB.size());
    if (3 * std::int64_t(origR.width) > std::numeric_limits<std::int32_t>::max())
        throw std::bad_alloc();
    disp.Resize(3 * origR.width, origR.height);

    if (monochrome != 0)
        AverageToGrey(origR, origG, origB);
    CopySamples(origR, curR);
    CopySamples(origG, curG);
    CopySamples(origB, curB);
    CopySamples(origR, outR);
    CopySamples(origG, outG);
    CopySamples(origB, outB);
    std::string title = path.stem().string();

    // Nothing below can fail.
    originalRed = std::move(origR);
    originalGreen = std::move(origG);
    originalBlue = std::move(origB);
    currentRed = std::move(curR);
    currentGreen = std::move(curG);
    currentBlue = std::move(curB);
    outputRed = std::move(outR);
    outputGreen = std::move(outG);
    outputBlue = std::move(outB);
    display = std::move(disp);
    fileTitle = std::move(title);
    engine.Release(); // sized for the previous picture

    FillDisplay();
    services_->UpdateTitle();
    services_->RedrawView();
    return true;
}

void ImageState::FilterPlane(const FloatPlane& original, const FloatPlane& current, FloatPlane& output)
{
    // The structure tensor, the diffusion tensor and the step, fused: the
    // same output bits without the tensors' round trips through memory.
    engine.FilterStep(original, current, output, workspace);
}

void ImageState::RunFilter()
{
    WaitCursor cursor(*services_);
    // The filter stages cannot work on empty planes (no picture, or a file
    // that loaded as 0 x N).
    if (!CanFilter())
        return;
    for (std::int32_t i = 0; i < iterations; ++i) {
        services_->IterationStarting(i + 1, iterations);
        try {
            FilterPlane(originalRed, currentRed, outputRed);
            if (monochrome != 0) {
                CopySamples(outputRed, outputGreen);
                CopySamples(outputRed, outputBlue);
            } else {
                FilterPlane(originalGreen, currentGreen, outputGreen);
                FilterPlane(originalBlue, currentBlue, outputBlue);
            }
        } catch (...) {
            // A stage that fails may leave an output plane half computed (rows
            // solved, columns not) or one colour an iteration ahead. Put the
            // output planes back to the last completed iteration, which the
            // current planes and the display still hold, so that Save never
            // writes a half-filtered picture.
            RestoreOutputFromCurrent();
            throw;
        }
        FillDisplay();
        services_->RedrawView();
        CopySamples(outputRed, currentRed);
        CopySamples(outputGreen, currentGreen);
        CopySamples(outputBlue, currentBlue);
    }
}

void ImageState::RestoreOutputFromCurrent() noexcept
{
    const auto restore = [](const FloatPlane& current, FloatPlane& output) {
        // Only equal sizes, so this never allocates while storage is short.
        if (output.width == current.width && output.height == current.height)
            CopySamples(current, output);
    };
    restore(currentRed, outputRed);
    restore(currentGreen, outputGreen);
    restore(currentBlue, outputBlue);
}

bool ImageState::SaveFile(const std::filesystem::path& path)
{
    outputRed.Clamp(0.0f, 255.0f);
    outputGreen.Clamp(0.0f, 255.0f);
    outputBlue.Clamp(0.0f, 255.0f);
    BmpStatus status = bmp::NotSet;
    if (!WriteBmp(path, outputRed, outputGreen, outputBlue, status)) {
        services_->ShowError(BmpStatusMessage(status));
        return false;
    }
    return true;
}

void ImageState::ApplyMonochrome(std::int32_t newValue)
{
    if (monochrome == 0 && newValue != 0) {
        AverageToGrey(originalRed, originalGreen, originalBlue);
        AverageToGrey(currentRed, currentGreen, currentBlue);
        CopySamples(currentRed, outputRed);
        CopySamples(currentGreen, outputGreen);
        CopySamples(currentBlue, outputBlue);
        FillDisplay();
        services_->RedrawView();
    }
    monochrome = newValue;
}

void ImageState::FillDisplay()
{
    if (outputRed.height == 0)
        return;
    // Each sample as float(double(sample) / 255.0), rows spread over the cores.
    engine.FillDisplay(outputRed, outputGreen, outputBlue, display);
}

} // namespace sorvane
