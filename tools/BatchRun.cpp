#include "tools/BatchRun.h"

#include "core/FloatPlane.h"
#include "io/Bmp.h"
#include "io/PictureFile.h"
#include "state/ImageState.h"
#include "state/Mask.h"
#include "tools/Pfm.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace sorvane::batch {

namespace {

// The one place the batch tool words a picture file's error:
// "out.bmp: cannot write: Read-only file system", the status text where the
// system gave no reason ("in.bmp: Not bmp file"), or the status text alone.
std::string ErrorLine(const PictureError& error)
{
    if (!error.HasFixedText() || error.file.empty())
        return PictureStatusText(error);
    return error.file.string() + ": " + (error.reason.empty() ? PictureStatusText(error) : error.reason);
}

// The shell's services on a console: message boxes become lines on stderr,
// a redraw after an iteration becomes a progress line.
class ConsoleShell : public ShellServices {
public:
    ConsoleShell(std::ostream& err, bool progress) : err_(err), progress_(progress) {}

    void ShowPictureError(const PictureError& error) override { err_ << kToolName << ": " << ErrorLine(error) << '\n'; }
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

std::string CheckFiles(const BatchOptions& options)
{
    struct Named {
        const char* role;
        const std::filesystem::path* path;
    };
    const Named input{"INPUT", &options.input}, output{"OUTPUT", &options.output},
        floatOutput{"--float-output", &options.floatOutput}, mask{"--mask", &options.mask};
    std::vector<std::pair<Named, Named>> pairs{{output, input}};
    if (!options.mask.empty()) {
        pairs.emplace_back(output, mask);
        if (!options.floatOutput.empty())
            pairs.emplace_back(floatOutput, mask);
    }
    if (!options.floatOutput.empty()) {
        pairs.emplace_back(floatOutput, input);
        pairs.emplace_back(floatOutput, output);
    }
    for (const auto& [a, b] : pairs)
        if (SameFile(*a.path, *b.path))
            return std::string(a.role) + " " + a.path->string() + " is the same file as " + b.role + " " +
                   b.path->string();
    return {};
}

int RunBatch(const BatchOptions& options, std::ostream& err)
{
    try {
        if (const std::string clash = CheckFiles(options); !clash.empty()) {
            err << kToolName << ": " << clash << '\n';
            return kExitUsage;
        }
        // Destinations that can never be written are refused before any work.
        for (const std::filesystem::path* path : {&options.output, &options.floatOutput}) {
            if (path->empty())
                continue;
            if (Result<void> usable = CheckOutputPath(*path); !usable) {
                err << kToolName << ": " << usable.error().Message() << '\n';
                return kExitFailed;
            }
        }
        ConsoleShell shell(err, options.progress);
        // The tool has already read and checked SORVANE_THREADS itself, so 0
        // here means all cores.
        ImageState state(shell, options.threads);
        state.SetSaveOnly(true); // nothing is shown, only the result saved
        // Each colour plane goes through its iterations and its blend with
        // the mask in turn; its original is not needed after that.
        state.SetOutputsOnly(true);
        state.SetParameters(options);
        state.SetMonochrome(options.monochrome ? 1 : 0);
        state.SetIterations(options.iterations);

        // The mask is read and measured before the run, so that a bad one
        // costs no filtering; the run blends each plane through it as soon
        // as that plane is done. A mask file is read before the picture, so
        // that its reading never comes on top of the picture's planes; its
        // faults are told after the picture's, as the picture's come first.
        FloatPlane mask;
        std::string maskError;
        if (!options.mask.empty())
            maskError = ReadMask(options.mask, mask);
        if (!state.LoadFile(options.input))
            return kExitFailed;
        if (!options.mask.empty()) {
            if (maskError.empty())
                maskError = MaskSizeError(options.mask, mask, state.originalRed().size());
            if (!maskError.empty()) {
                err << kToolName << ": " << maskError << '\n';
                return kExitFailed;
            }
        }
        if (options.maskRule.kind != MaskKind::None) {
            FloatPlane measured = ParametricMask(state.originalRed(), state.originalGreen(), state.originalBlue(),
                                                 options.maskRule, &state.engine());
            if (mask.empty())
                mask = std::move(measured);
            else
                MultiplyMask(mask, measured);
        }
        if (!mask.empty())
            state.SetMask(std::move(mask));
        // Outputs saved as SampleToByte(clamp(v, 0, 255)) and as nothing
        // else wait as those bytes; a run plane by plane then writes the
        // float map as each plane is done, rather than keep the floats for
        // it (a picture without samples has no run: its map is written whole).
        const bool mapByPlanes = !options.floatOutput.empty() && state.CanFilter();
        state.SetSavedAsBytes(
            (options.floatOutput.empty() || mapByPlanes) && !IsPfmPath(options.output) &&
            SavesClampedBytes(OutputFormatForPath(options.output, state.loadedFormat().format), state.loadedFormat()));
        // One picture, and its mask, read: the readers' buffers are not
        // needed again.
        if (!options.morePictures)
            ReleaseReadBuffers();
        // Both files are written completely before either is put in place,
        // so a failed run leaves neither changed.
        OutputSet outputs;
        if (mapByPlanes) {
            bool ran = false;
            const Result<void> staged = outputs.Stage(options.floatOutput, [&](int fd) -> Result<void> {
                PfmByPlanes map(fd, state.originalRed().width, state.originalRed().height);
                const bool onePlane = state.FiltersOnePlane();
                struct Unhook {
                    ImageState& state;
                    ~Unhook() { state.SetPlaneDone({}); }
                } unhook{state};
                state.SetPlaneDone([&](int plane, const FloatPlane& output) { map.Put(plane, output, onePlane); });
                state.RunFilter();
                ran = true;
                if (state.unstable())
                    return FileError{.reason = "the run went unstable"}; // reported below, not as a write error
                return map.Finish();
            });
            if (!staged && !(ran && state.unstable())) {
                err << kToolName << ": " << staged.error().Message() << '\n';
                return kExitFailed;
            }
        } else {
            state.RunFilter();
        }
        // A run gone unstable holds no result worth writing: the picture fails.
        if (const std::optional<UnstableIteration>& unstable = state.unstable()) {
            err << kToolName << ": " << options.input.string() << ": " << UnstableText(*unstable)
                << (SmallerStepHelps(*unstable) ? std::string("; ") + kUnstableAdvice : std::string())
                << ". Nothing was written." << std::endl;
            return kExitFailed;
        }
        // Only the outputs are saved: the save's buffers (the format
        // helper's shared memory, the BMP rows) then come on top of them
        // alone. A single picture gives the freed planes back to the system;
        // a run over many keeps them for the next picture of the same size.
        state.KeepOnlyOutputs();
        if (!options.morePictures)
            ReleaseCachedPlanes();

        // The float map holds the output planes before Save clamps them.
        if (!options.floatOutput.empty() && !mapByPlanes) {
            if (Result<void> staged =
                    StagePfm(outputs, options.floatOutput, state.outputRed(), state.outputGreen(), state.outputBlue());
                !staged) {
                err << kToolName << ": " << staged.error().Message() << '\n';
                return kExitFailed;
            }
        }
        if (IsPfmPath(options.output)) {
            // The codecs would store an 8-bit pixmap under that name: the
            // picture as a float map instead, 0..1 as every float format.
            Result<void> written =
                StagePfm(outputs, options.output, state.outputRed(), state.outputGreen(), state.outputBlue(), true);
            if (written)
                written = outputs.Commit();
            if (!written) {
                err << kToolName << ": " << written.error().Message() << '\n';
                return kExitFailed;
            }
            for (const FileNote& note : outputs.notes())
                err << note.Message() << '\n';
            return kExitOk;
        }
        SaveOptions save;
        save.jpegQuality = options.jpegQuality;
        if (!state.SaveFile(options.output, outputs, save))
            return kExitFailed;
        // What the save could not carry along, or a warning of the writer.
        if (!state.saveNotes().empty())
            err << options.output.string() << ": " << state.saveNotes() << '\n';
        return kExitOk;
    } catch (const std::bad_alloc&) {
        err << kToolName << ": Out of memory." << std::endl;
        return kExitOutOfMemory;
    } catch (const std::exception& e) {
        err << kToolName << ": " << e.what() << std::endl;
        return kExitFailed;
    }
}

int RunInfo(const std::filesystem::path& file, std::ostream& out, std::ostream& err)
{
    std::optional<Result<Picture>> loaded;
    try {
        loaded.emplace(LoadPicture(file));
    } catch (const std::bad_alloc&) {
        // The status the reader reserves for a plane that cannot be sized.
        loaded.emplace(PictureError{bmp::AllocationFailed, {}, {}});
    }
    if (loaded->ok()) {
        const Picture& picture = loaded->value();
        out << bmp::Ok << ' ' << BmpStatusMessage(bmp::Ok) << ' ' << picture.red.width << 'x' << picture.red.height;
        // BMP keeps its line as it always was; other formats say what they hold.
        const PictureFormat& f = picture.format;
        if (f.format != "bmp") {
            static const char* const layouts[] = {"grey", "grey+alpha", "RGB", "RGBA"};
            out << ' ' << f.format << ' ' << f.channels << (f.channels == 1 ? " channel (" : " channels (")
                << layouts[f.channels - 1] << ") " << SampleDepthName(f.depth);
            if (f.orientation != 1)
                out << " orientation " << f.orientation << " (size shown upright)";
            if (f.frames > 1)
                out << " (the first of several frames, pages or layers)";
        }
        out << std::endl;
        return kExitOk;
    }
    const PictureError& error = loaded->error();
    out << error.status << ' ' << PictureStatusText(error) << std::endl;
    if (error.status == bmp::AllocationFailed) {
        err << kToolName << ": Out of memory." << std::endl;
        return kExitOutOfMemory;
    }
    // The system's reason, where the status text leaves it out.
    if (error.HasFixedText() && !error.reason.empty())
        err << kToolName << ": " << ErrorLine(error) << std::endl;
    return kExitFailed;
}

} // namespace sorvane::batch
