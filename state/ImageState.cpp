#include "state/ImageState.h"

#include "io/Bmp.h"
#include "io/FormatModule.h"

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

std::string FileErrorText(const std::string& status, const FileError& error)
{
    std::string text = status + "\n" + error.file.string();
    if (!error.reason.empty())
        text += ": " + error.reason;
    return text;
}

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
    Picture picture;
    LoadResult result;
    // Beside the three original planes: current, output and the display's three floats.
    // Save-only: the outputs and a plane of scratch for the runs.
    const std::uint64_t morePlaneBytesPerPixel = saveOnly ? 4 * (3 + 1) : 4 * (3 + 3 + 3);
    if (!LoadPicture(path, picture, result, morePlaneBytesPerPixel)) {
        if (result.error.file.empty())
            services_->ShowError(result.message);
        else
            services_->ShowFileError(result.message, result.error);
        return false;
    }
    FloatPlane origR = std::move(picture.red), origG = std::move(picture.green), origB = std::move(picture.blue);
    FloatPlane curR, curG, curB, outR, outG, outB, disp;
    if (!saveOnly) {
        curR.Resize(origR.size());
        curG.Resize(origG.size());
        curB.Resize(origB.size());
    }
    outR.Resize(origR.size());
    outG.Resize(origG.size());
    outB.Resize(origB.size());
    if (!saveOnly) {
        if (3 * std::int64_t(origR.width) > std::numeric_limits<std::int32_t>::max())
            throw std::bad_alloc();
        disp.Resize(3 * origR.width, origR.height);
    }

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
    loadedFormat = std::move(picture.format);
    metadata = std::move(picture.metadata);
    alpha = std::move(picture.alpha);
    engine.Release(); // sized for the previous picture
    stepScratch_ = FloatPlane();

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

std::int32_t ImageState::RunFilter(const FilterRunControl& control)
{
    WaitCursor cursor(*services_);
    // The filter stages cannot work on empty planes (no picture, or a file
    // that loaded as 0 x N).
    if (!CanFilter())
        return 0;
    std::int32_t done = 0;
    for (std::int32_t i = 0; i < iterations; ++i) {
        if (control.stop != nullptr && control.stop->load())
            break;
        services_->IterationStarting(i + 1, iterations);
        try {
            if (saveOnly) {
                FilterOutputsInPlace();
            } else {
                FilterPlane(originalRed, currentRed, outputRed);
                if (FiltersOnePlane()) {
                    CopySamples(outputRed, outputGreen);
                    CopySamples(outputRed, outputBlue);
                } else {
                    FilterPlane(originalGreen, currentGreen, outputGreen);
                    FilterPlane(originalBlue, currentBlue, outputBlue);
                }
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
        CopySamples(outputRed, currentRed); // (none in a save-only state)
        CopySamples(outputGreen, currentGreen);
        CopySamples(outputBlue, currentBlue);
        ++done;
        if (control.iterationDone)
            control.iterationDone(done, iterations);
    }
    return done;
}

void ImageState::FilterOutputsInPlace()
{
    stepScratch_.Resize(outputRed.size());
    // The output becomes the step's input by trading storage with the
    // scratch, and the step writes the new output over the old input.
    const auto step = [&](const FloatPlane& original, FloatPlane& output) {
        std::swap(stepScratch_, output);
        try {
            FilterPlane(original, stepScratch_, output);
        } catch (...) {
            std::swap(stepScratch_, output);
            throw;
        }
    };
    step(originalRed, outputRed);
    if (FiltersOnePlane()) {
        CopySamples(outputRed, outputGreen);
        CopySamples(outputRed, outputBlue);
    } else {
        step(originalGreen, outputGreen);
        step(originalBlue, outputBlue);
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

bool ImageState::SaveFile(const std::filesystem::path& path, const SaveOptions& options)
{
    OutputSet single;
    return SaveFile(path, single, options);
}

bool ImageState::SaveFile(const std::filesystem::path& path, OutputSet& together, const SaveOptions& options)
{
    const std::string format = OutputFormatForPath(path, loadedFormat.format);
    FileError error;
    // Without the format module no extension but ".bmp" is known, and a
    // ".png" must not quietly become a BMP file.
    if (format == "bmp" && !path.extension().empty() && OutputFormatForPath(path, std::string()) != "bmp" &&
        formats::Module() == nullptr) {
        error.file = path;
        error.reason = "cannot write: " + formats::LoadError();
        services_->ShowFileError(BmpStatusMessage(bmp::CannotWriteFile), error);
        return false;
    }
    const SampleDepth depth = format == "bmp" ? SampleDepth::UInt8 : OutputDepth(format, loadedFormat.depth);
    if (depth == SampleDepth::UInt8 || depth == SampleDepth::UInt16) {
        outputRed.Clamp(0.0f, 255.0f);
        outputGreen.Clamp(0.0f, 255.0f);
        outputBlue.Clamp(0.0f, 255.0f);
    }
    if (format == "bmp") {
        BmpStatus status = bmp::NotSet;
        if (!WriteBmp(path, outputRed, outputGreen, outputBlue, status, error, &together)) {
            if (error.file.empty())
                services_->ShowError(BmpStatusMessage(status));
            else
                services_->ShowFileError(BmpStatusMessage(status), error);
            return false;
        }
        return true;
    }
    if (!WritePicture(path, format, outputRed, outputGreen, outputBlue, alpha, loadedFormat, metadata, options,
                      error, &together)) {
        services_->ShowFileError(BmpStatusMessage(bmp::CannotWriteFile), error);
        return false;
    }
    return true;
}

void ImageState::ApplyMonochrome(std::int32_t newValue)
{
    if (monochrome == 0 && newValue != 0) {
        AverageToGrey(originalRed, originalGreen, originalBlue);
        if (saveOnly) {
            AverageToGrey(outputRed, outputGreen, outputBlue);
        } else {
            AverageToGrey(currentRed, currentGreen, currentBlue);
            CopySamples(currentRed, outputRed);
            CopySamples(currentGreen, outputGreen);
            CopySamples(currentBlue, outputBlue);
        }
        FillDisplay();
        services_->RedrawView();
    }
    monochrome = newValue;
}

void ImageState::FillDisplay()
{
    if (outputRed.height == 0 || display.empty())
        return;
    // Each sample as float(double(sample) / 255.0), rows spread over the cores.
    engine.FillDisplay(outputRed, outputGreen, outputBlue, display);
}

} // namespace sorvane
