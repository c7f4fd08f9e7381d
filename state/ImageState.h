// The picture being worked on, in its stages, and what loads, filters and saves it.
#pragma once

#include "core/FloatPlane.h"
#include "filter/FilterEngine.h"
#include "filter/FilterParameters.h"
#include "io/OutputFile.h"
#include "io/PictureFile.h"
#include "state/FilterRun.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace sorvane {

// What the image state needs from whoever shows it: a window, the batch tool
// or a test.
class ShellServices {
public:
    virtual ~ShellServices() = default;
    // A picture file that could not be read or written; each program words
    // it in its own way (a message box, a line on stderr).
    virtual void ShowPictureError(const PictureError& error) = 0;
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

// Red, green and blue planes of one stage of the picture.
struct PlaneSet {
    FloatPlane red, green, blue;
    std::size_t Bytes() const { return (red.count() + green.count() + blue.count()) * sizeof(float); }
};

// The picture in its three stages (as loaded, input of the next iteration,
// result of the last one: the current planes hold the filter's own result,
// the outputs that result seen through the mask, see SetMask), the display
// buffer and the filter's options.
// Callers load, run, stop (FilterRunControl::stop), save and take snapshots
// for undo through the members below; the planes are theirs to read only.
class ImageState {
public:
    explicit ImageState(ShellServices& services) : services_(&services) {}
    // With the filter's thread count known up front (see FilterEngine).
    ImageState(ShellServices& services, int threads) : services_(&services), engine_(threads) {}
    ImageState(const ImageState&) = delete;
    ImageState& operator=(const ImageState&) = delete;

    // --- Options

    // For a caller that only saves the final result (the batch tool), set
    // before loading: no display buffer and no current planes (one plane of
    // scratch stands in for them while a run goes), so that a picture needs
    // five planes fewer and no conversion after every iteration. The output
    // planes hold the result as always; a run that fails part way or goes
    // unstable leaves them unfit to save. With a mask, a run ends by moving
    // the filter's planes into the current ones and blending the outputs
    // afresh.
    void SetSaveOnly(bool saveOnly) { saveOnly_ = saveOnly; }
    // Save-only, once the picture is filtered and masked as it is to be
    // saved: gives back all but the output planes and the alpha (the
    // originals, the filter's own planes, the mask and every scratch), so
    // that a save's buffers come on top of the outputs alone. Afterwards the
    // state can only save: CanFilter() is false and a mask is refused.
    void KeepOnlyOutputs();
    // Save-only, set before loading a picture whose filtered result is all
    // that is wanted of it (no mask, one run): the load keeps the originals
    // and one output plane, and the run takes each colour plane through all
    // its iterations in turn, giving back its original once it is done, so
    // that it holds seven planes rather than nine (five for one plane). The
    // outputs hold the picture once the run is over (with 0 iterations too),
    // and the run ends as KeepOnlyOutputs() would; one that fails (an
    // exception) or goes unstable leaves nothing to save (CanSave() false).
    // Each plane is checked against its band as in the interleaved run, so
    // unstable() names the same first iteration and plane, and the run
    // returns the same count of iterations kept. The progress of an
    // iteration is reported when every plane has completed it; a run with a
    // stop or an iterationDone (FilterRunControl) is refused
    // (std::logic_error). A mask is set before the run (see SetMask): each
    // plane is blended through it as soon as its iterations are done, before
    // its original is given back; one whose samples are what an 8-bit mask
    // file gives waits as bytes.
    void SetOutputsOnly(bool outputsOnly) { outputsOnly_ = outputsOnly; }
    // With SetOutputsOnly, set before the run: the outputs will be saved
    // through SampleToByte(clamp(v, 0, 255)) and nothing else (an 8-bit
    // save, see SavesClampedBytes; a float map only through SetPlaneDone).
    // Each plane done, and each original still to come that is whole
    // numbers 0..255, is then held as bytes until it is needed: about 22
    // bytes per pixel at peak, and the same saved bytes.
    void SetSavedAsBytes(bool savedAsBytes) { savedAsBytes_ = savedAsBytes; }
    // Set before loading: keep no display buffer (12 bytes per pixel). For a
    // shell that converts the output planes itself, as the window's tiles
    // are made; display() then stays empty and ProduceDisplay() makes the
    // buffer when one is wanted.
    void SetKeepDisplay(bool keep) { keepDisplay_ = keep; }
    // Set before loading: while the outputs are the filter's own result (no
    // mask, not clamped by a save), hold the current planes in the outputs
    // rather than beside them (12 bytes per pixel); they come apart for a
    // run, a mask or a clamping save, and join again when that ends. A
    // picture just loaded holds its originals there too, until the first
    // such change or trade. The planes read the same either way.
    void SetShareCurrent(bool share) { shareCurrent_ = share; }
    // The planes apart from the outputs as a run needs them (RunFilter does
    // it too), for a caller that reads the originals on another thread while
    // the run goes; throws std::bad_alloc with nothing changed.
    void SeparateForRun() { SeparateForRunPlanes(); }
    // The same for a save to `path` that will clamp the outputs (SaveFile
    // does it too).
    void PrepareSave(const std::filesystem::path& path);
    // With SetOutputsOnly: called with each colour plane's output (0 red,
    // 1 green, 2 blue; only 0 when FiltersOnePlane()) as soon as that plane
    // has been through its iterations, before it waits as bytes: for a
    // caller that writes the unclamped result as it comes rather than
    // holding it all as floats. A run that goes unstable or fails has called
    // it with planes that are no result. Empty: none.
    void SetPlaneDone(std::function<void(int plane, const FloatPlane& output)> done) { planeDone_ = std::move(done); }
    FilterParameters parameters() const;
    void SetParameters(const FilterParameters& parameters);
    std::int32_t iterations() const { return iterations_; }
    void SetIterations(std::int32_t iterations) { iterations_ = iterations; }
    std::int32_t monochrome() const { return monochrome_; }
    // Switching monochrome on averages the planes to grey at once and
    // redraws (a picture converted stays so when it is switched off again).
    void ApplyMonochrome(std::int32_t newValue);
    // The switch alone, converting nothing: for the stored settings and
    // options read before a picture is loaded, which the load then converts.
    void SetMonochrome(std::int32_t value) { monochrome_ = value; }
    // Runs the filter steps and the display fill: threads, instruction set
    // and scratch storage, released when the picture is replaced.
    FilterEngine& engine() { return engine_; }

    // --- Load, run, save

    // Reads the file and makes it the picture. A failed read (message shown)
    // or an allocation failure (std::bad_alloc) leaves the previous picture,
    // its title and the command states exactly as they were.
    bool LoadFile(const std::filesystem::path& path);
    // Runs `iterations` filter iterations, redrawing after each; none without
    // a picture. If a stage throws (std::bad_alloc), the output planes are
    // put back to the last completed iteration before the exception passes
    // on, and the wait cursor is restored. An iteration that goes unstable
    // (a plane leaves its StableBand) ends the run: the output planes are put
    // back to the last completed iteration and unstable() says which it was.
    // Returns the number of iterations completed and kept.
    std::int32_t RunFilter(const FilterRunControl& control = {});
    // The iteration that ended the last run as unstable; none after a run
    // that stayed stable (or was stopped).
    const std::optional<UnstableIteration>& unstable() const { return unstable_; }
    // Writes the output planes in the format the name's extension picks (the
    // loaded file's format for an unknown one) at the loaded depth where that
    // format holds it. Integer formats clamp the output planes to 0..255 in
    // place first; float formats write them unclamped. False after a failure,
    // whose message has been shown.
    bool SaveFile(const std::filesystem::path& path, const SaveOptions& options = {});
    // The same, committing the picture together with the outputs already
    // staged in `together`: if any of them cannot be written, none changes.
    bool SaveFile(const std::filesystem::path& path, OutputSet& together, const SaveOptions& options = {});
    void FillDisplay();
    bool CanSave() const { return !outputRed_.empty(); }
    bool CanFilter() const { return !outputRed_.empty() && !originalRed().empty(); }
    // True when one plane stands for all three (monochrome mode or a grey picture).
    bool FiltersOnePlane() const { return monochrome_ != 0 || loadedFormat_.grey(); }

    // --- The mask

    // Where the filter's result shows: the outputs (and the display, saves,
    // read-outs) are MaskBlend(original, filtered, mask) per sample, while
    // the filter keeps running on the unmasked planes. An empty mask is none
    // (everything filtered, as without a mask). Takes effect at once, without
    // filtering again. std::invalid_argument for a mask of another size than
    // the picture; std::bad_alloc (a save-only state keeping its unmasked
    // planes apart) leaves the mask and the outputs as they were. Loading a
    // picture drops the mask: it belongs to its picture. With SetOutputsOnly
    // the mask is taken before the run, which blends through it, and
    // refused after it (std::logic_error).
    void SetMask(FloatPlane mask);
    const FloatPlane& mask() const { return mask_; }
    // A change of the mask inside columns x0..x1 and rows y0..y1 (ends
    // excluded, clipped to the picture) only, as a brush dab makes it:
    // `edit` changes the mask's samples there, then the outputs and the
    // display are blended afresh in that rectangle alone, as SetMask would.
    // Needs a mask; no redraw.
    void EditMask(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                  const std::function<void(FloatPlane&)>& edit);
    bool HasMask() const { return !mask_.empty(); }

    // --- Snapshots for undo

    // Copies of the current or the original planes; throw std::bad_alloc.
    PlaneSet CopyCurrent() const;
    PlaneSet CopyOriginals() const;
    // The output planes differ from the current ones seen through the mask:
    // a save clamped them.
    bool OutputClamped() const;
    // Trades the current planes with `current` and, where given, the
    // originals with `*originals` and the monochrome switch with
    // `*monochrome`; then refills the outputs from the current planes through
    // the mask (clamped to 0..255 when `outputClamped`) and the display; a
    // mask of another size than the planes traded in is dropped. Only moves
    // and copies between planes of one picture's size (with SetShareCurrent,
    // clamped outputs may need planes of their own: std::bad_alloc then
    // comes first, with nothing changed).
    void Exchange(PlaneSet& current, PlaneSet* originals, std::optional<std::int32_t>& monochrome, bool outputClamped);

    // --- The picture, to read

    const std::string& fileTitle() const { return fileTitle_; }
    const FloatPlane& originalRed() const { return originalsInOutputs_ ? outputRed_ : originalRed_; }
    const FloatPlane& originalGreen() const { return originalsInOutputs_ ? outputGreen_ : originalGreen_; }
    const FloatPlane& originalBlue() const { return originalsInOutputs_ ? outputBlue_ : originalBlue_; }
    const FloatPlane& currentRed() const { return currentInOutputs_ ? outputRed_ : currentRed_; }
    const FloatPlane& currentGreen() const { return currentInOutputs_ ? outputGreen_ : currentGreen_; }
    const FloatPlane& currentBlue() const { return currentInOutputs_ ? outputBlue_ : currentBlue_; }
    const FloatPlane& outputRed() const { return outputRed_; }
    const FloatPlane& outputGreen() const { return outputGreen_; }
    const FloatPlane& outputBlue() const { return outputBlue_; }
    // 3w x h: red, green, blue of each output pixel divided by 255; empty
    // when not kept (SetKeepDisplay).
    const FloatPlane& display() const { return display_; }
    // The same buffer made now from the output planes, kept or not; empty
    // without a picture. Throws std::bad_alloc.
    FloatPlane ProduceDisplay();
    // What the loaded file was (format, depth, channels, orientation) and its
    // metadata, so that Save writes the picture back alike. A grey picture
    // is filtered as one plane, as in monochrome mode.
    const PictureFormat& loadedFormat() const { return loadedFormat_; }
    const PictureMetadata& metadata() const { return metadata_; }
    // What the user should hear about the last successful save, joined by
    // "; ": what its format could not carry ("saved without the EXIF block,
    // which the format cannot hold") and the writer's warnings ("written,
    // but its folder could not be synced (...)"; another output of the set
    // as "<file>: ..."). Empty when everything went along. Nothing below
    // prints it: each front end shows it.
    const std::string& saveNotes() const { return saveNotes_; }
    // The loaded alpha channel in the file's own units, carried through
    // untouched; empty without one.
    const FloatPlane& alpha() const { return alpha_; }

private:
    friend class ImageStateProbe; // tests and benchmarks that build a picture by hand

    // The run of SetOutputsOnly, plane by plane.
    std::int32_t RunPlaneByPlane(const FilterRunControl& control);
    void RestoreOutputFromCurrent() noexcept;
    // The current planes (and originals held there) apart from the outputs
    // again, as copies; throws std::bad_alloc with nothing changed.
    void SeparateCurrent();
    // The originals alone.
    void SeparateOriginals();
    // What a run needs apart from the outputs: a picture not filtered yet
    // (the outputs hold its originals and current planes alike) needs only
    // its originals, which its first iteration starts from.
    void SeparateForRunPlanes();
    // An integer format: the outputs are clamped before they are written.
    bool ClampsOnSave(const std::string& format) const;
    // Back into the outputs when they equal the current planes (no mask, not
    // clamped), and SetShareCurrent asked for it.
    void JoinCurrent() noexcept;
    // The same without comparing: after a run without a mask, whose outputs
    // are its last kept iteration whatever the current planes hold.
    void ShareCurrent() noexcept;
    // Outputs from the unmasked planes through the mask (a copy without one).
    void BlendOutputs();

    ShellServices* services_;
    std::string fileTitle_;
    std::int32_t monochrome_ = 0;
    std::int32_t iterations_ = 1;
    FloatPlane originalRed_, originalGreen_, originalBlue_;
    FloatPlane currentRed_, currentBlue_, currentGreen_;
    FloatPlane outputRed_, outputGreen_, outputBlue_;
    FloatPlane display_;
    FloatPlane mask_;
    bool saveOnly_ = false;
    bool outputsOnly_ = false;
    bool savedAsBytes_ = false;
    bool keepDisplay_ = true;
    bool shareCurrent_ = false;
    // The current planes are empty: the outputs hold them (and the
    // originals too while originalsInOutputs_, which implies it).
    bool currentInOutputs_ = false;
    bool originalsInOutputs_ = false;
    // The current planes, held in the outputs, equal the originals held
    // apart (SeparateForRunPlanes): the next run starts from the originals.
    bool currentIsOriginal_ = false;
    std::function<void(int, const FloatPlane&)> planeDone_;
    FilterParameters parameters_;
    PictureFormat loadedFormat_;
    PictureMetadata metadata_;
    std::string saveNotes_;
    FloatPlane alpha_;
    FilterEngine engine_;
    FloatPlane stepScratch_; // save-only runs: the output of the plane being filtered
    std::optional<UnstableIteration> unstable_;
    // The bands of the original planes, while they hold what was loaded.
    StableBand bands_[3]{};
    bool bandsKnown_ = false;
};

} // namespace sorvane
