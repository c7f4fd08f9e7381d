#include "tools/BatchRun.h"

#include "io/Bmp.h"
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

int RunBatch(const BatchOptions& options, std::ostream& err)
{
    try {
        ConsoleShell shell(err, options.progress);
        ImageState state(shell);
        // The tool has already read and checked SORVANE_THREADS itself, so 0
        // here means all cores.
        state.engine.SetThreads(options.threads);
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
    FloatPlane red, green, blue;
    BmpStatus status = bmp::NotSet;
    bool ok = false;
    try {
        ok = ReadBmp(file, red, green, blue, status);
    } catch (const std::bad_alloc&) {
        // The status the reader reserves for a plane that cannot be sized.
        status = bmp::AllocationFailed;
    }
    out << status << ' ' << BmpStatusMessage(status);
    if (ok)
        out << ' ' << red.width << 'x' << red.height;
    out << std::endl;
    return ok ? kExitOk : kExitFailed;
}

} // namespace sorvane::batch
