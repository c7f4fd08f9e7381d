#include "tools/BatchRun.h"

#include "filter/Threads.h"
#include "io/Bmp.h"
#include "io/PictureFile.h"
#include "state/ImageState.h"
#include "tools/Pfm.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <optional>

namespace sorvane::batch {

namespace {

// The shell's services on a console: message boxes become lines on stderr,
// a redraw after an iteration becomes a progress line.
class ConsoleShell : public ShellServices {
public:
    ConsoleShell(std::ostream& err, bool progress) : err_(err), progress_(progress) {}

    void ShowError(const std::string& message) override { err_ << kToolName << ": " << message << '\n'; }
    void UpdateTitle() override {}
    void RedrawView() override
    {
        if (!progress_ || iteration_ == 0)
            return;
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        char elapsed[32];
        std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
        err_ << kToolName << ": iteration " << iteration_ << " of " << count_ << ", " << elapsed << " s" << std::endl;
        iteration_ = 0;
    }
    void BeginWaitCursor() override { start_ = Clock::now(); }
    void EndWaitCursor() override {}
    void IterationStarting(std::int32_t index, std::int32_t count) override
    {
        iteration_ = index;
        count_ = count;
    }

private:
    using Clock = std::chrono::steady_clock;
    std::ostream& err_;
    bool progress_;
    Clock::time_point start_ = Clock::now();
    std::int32_t iteration_ = 0;
    std::int32_t count_ = 0;
};

} // namespace

void ApplyFilterThreads(std::int32_t threads)
{
    // The only place the tool hands the thread count on. The tool has already
    // read and checked SORVANE_THREADS itself, so 0 here means the default.
    SetFilterThreads(threads);
}

int RunBatch(const BatchOptions& options, std::ostream& err)
{
    ApplyFilterThreads(options.threads);
    return RunPicture(options, err);
}

int RunPicture(const BatchOptions& options, std::ostream& err)
{
    try {
        ConsoleShell shell(err, options.progress);
        ImageState state(shell);
        state.workspace.timeStep = options.timeStep;
        state.workspace.sensitivity = options.sensitivity;
        state.workspace.isotropy = options.isotropy;
        state.workspace.threshold = options.threshold;
        state.workspace.spaceControl = options.spaceControl;
        state.monochrome = options.monochrome ? 1 : 0;
        state.iterations = options.iterations;

        if (!state.LoadFile(options.input))
            return kExitFailed;
        state.RunFilter();

        // The float map holds the output planes before Save clamps them. It is
        // committed only after the BMP has been written, so a failed run
        // leaves neither file changed.
        std::optional<PendingPfm> pfm;
        std::string error;
        if (!options.floatOutput.empty()) {
            pfm.emplace();
            if (!pfm->Write(options.floatOutput, state.outputRed, state.outputGreen, state.outputBlue, error)) {
                err << kToolName << ": " << error << '\n';
                return kExitFailed;
            }
        }
        if (!state.SaveFile(options.output))
            return kExitFailed;
        if (pfm && !pfm->Commit(error)) {
            err << kToolName << ": " << error << '\n';
            return kExitFailed;
        }
        return kExitOk;
    } catch (const std::bad_alloc&) {
        err << kToolName << ": Out of memory." << std::endl;
        return kExitOutOfMemory;
    } catch (const std::exception& e) {
        err << kToolName << ": " << e.what() << std::endl;
        return kExitFailed;
    }
}

int RunInfo(const std::filesystem::path& file, std::ostream& out)
{
    Picture picture;
    LoadResult result;
    bool ok = false;
    try {
        ok = LoadPicture(file, picture, result);
    } catch (const std::bad_alloc&) {
        // The status the reader reserves for a plane that cannot be sized.
        result.status = bmp::AllocationFailed;
        result.message = BmpStatusMessage(bmp::AllocationFailed);
    }
    out << result.status << ' ' << result.message;
    if (ok) {
        out << ' ' << picture.red.width << 'x' << picture.red.height;
        // BMP keeps its line as it always was; other formats say what they hold.
        const PictureFormat& f = picture.format;
        if (f.format != "bmp") {
            static const char* const layouts[] = {"grey", "grey+alpha", "RGB", "RGBA"};
            out << ' ' << f.format << ' ' << f.channels << (f.channels == 1 ? " channel (" : " channels (")
                << layouts[f.channels - 1] << ") " << SampleDepthName(f.depth);
            if (f.orientation != 1)
                out << " orientation " << f.orientation << " (size shown upright)";
        }
    }
    out << std::endl;
    return ok ? kExitOk : kExitFailed;
}

} // namespace sorvane::batch
