// The Python module `sorvane`: diffuse(), read() and write() on numpy arrays.
// The samples go through the picture files' rules (python/ArrayPlanes.h) and
// the filter through the programs' one filter loop (state/FilterRun.h), so an
// array gives the bits its file gives in sorvane-batch. Argument checks take
// the batch tool's ranges and messages, under the Python argument names.

#include "python/Arguments.h"
#include "python/ArrayPlanes.h"
#include "python/Calls.h"
#include "python/FileFunctions.h"
#include "python/PresetsAndMasks.h"

#include "SorvaneVersion.h"
#include "filter/FilterEngine.h"
#include "filter/FilterParameters.h"
#include "filter/ThreadPolicy.h"
#include "io/PictureFile.h"
#include "io/SizeGuard.h"
#include "state/ArgumentChecks.h"
#include "state/FilterRun.h"
#include "state/Mask.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <tbb/info.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace sorvane::python {

namespace {

// image[i, j(, k)] as text, in the caller's axis order.
std::string IndexText(const Image& image, const BadSample& bad, std::int32_t channel)
{
    std::vector<long long> index(image.channelAxis >= 0 ? 3 : 2);
    index[std::size_t(image.rowAxis)] = bad.y;
    index[std::size_t(image.columnAxis)] = bad.x;
    if (image.channelAxis >= 0)
        index[std::size_t(image.channelAxis)] = channel;
    std::string text = "image[";
    for (std::size_t i = 0; i < index.size(); ++i)
        text += (i ? ", " : "") + std::to_string(index[i]);
    return text + "]";
}

// An uninitialised array shaped and laid out as numpy.empty_like would, on
// the planes' storage: 2 MiB aligned, on huge pages, and taken from a freed
// plane of the same size where there is one (the previous call's result,
// say). A fresh numpy array of 36 MB costs a call more in page faults than
// converting its samples does.
py::array EmptyLike(const py::array& array, const char* dtype)
{
    const py::array layout = Numpy().attr("empty_like")(array, py::arg("dtype") = dtype); // never touched
    const std::size_t bytes = std::size_t(layout.nbytes());
    if (bytes == 0)
        return layout;
    auto storage = std::make_unique<FloatPlane>();
    const std::size_t floats = (bytes + sizeof(float) - 1) / sizeof(float);
    const std::size_t width = std::min<std::size_t>(floats, std::size_t(1) << 24);
    storage->Resize(std::int32_t(width), std::int32_t((floats + width - 1) / width));
    const void* data = storage->data.get();
    const py::capsule owner(storage.get(), [](void* plane) { delete static_cast<FloatPlane*>(plane); });
    storage.release();
    const std::vector<py::ssize_t> shape(layout.shape(), layout.shape() + layout.ndim());
    const std::vector<py::ssize_t> strides(layout.strides(), layout.strides() + layout.ndim());
    return py::array(layout.dtype(), shape, strides, data, owner);
}

// sorvane.UnstableError and sorvane.UnstableWarning, made with the module;
// never destroyed, as the engine's threads.
PyObject* g_unstableError = nullptr;
PyObject* g_unstableWarning = nullptr;

// What both carry: the 1-based iteration that went unstable and the time step.
py::object UnstableObject(PyObject* type, const UnstableIteration& unstable, const std::string& message)
{
    py::object raised = py::reinterpret_borrow<py::object>(type)(message);
    raised.attr("iteration") = unstable.iteration;
    raised.attr("time_step") = py::float_(double(unstable.timeStep));
    return raised;
}

[[noreturn]] void RaiseUnstable(const UnstableIteration& unstable, const std::string& message)
{
    const py::object raised = UnstableObject(g_unstableError, unstable, message);
    PyErr_SetObject(g_unstableError, raised.ptr());
    throw py::error_already_set();
}

void WarnUnstable(const UnstableIteration& unstable, const std::string& message)
{
    // The instance itself, so that a caller catching it finds the iteration;
    // raised when the caller's filters turn warnings into errors. Said at
    // the caller's line: above the package's diffuse(), its run() and its preset wrapper.
    py::module_::import("warnings")
        .attr("warn")(UnstableObject(g_unstableWarning, unstable, message), py::arg("stacklevel") = 4);
}

py::object Diffuse(py::handle imageArg, py::handle iterationsArg, const py::kwargs& floatArgs,
                   py::handle spaceControlArg, py::handle channelAxisArg, py::handle threadsArg, py::handle progressArg,
                   py::handle dtypeArg, py::handle onUnstableArg, py::handle maskArg, py::handle maskRuleArg)
{
    // The float keywords are the table's (kFloatFields); any other is refused
    // as Python refuses an unknown keyword.
    std::size_t known = 0;
    for (const FloatField& field : kFloatFields)
        known += floatArgs.contains(field.parameter->keyword) ? 1 : 0;
    if (known != floatArgs.size())
        for (const auto& [key, value] : floatArgs) {
            const std::string name = py::str(key);
            const bool isParameter = std::any_of(std::begin(kFloatFields), std::end(kFloatFields),
                                                 [&name](const FloatField& f) { return name == f.parameter->keyword; });
            if (!isParameter)
                Raise(PyExc_TypeError, "diffuse() got an unexpected keyword argument '" + name + "'");
        }
    // The parameters in the batch tool's order, so the first bad one is reported.
    FilterParameters parameters;
    for (const FloatField& field : kFloatFields) {
        const FloatParameter& p = *field.parameter;
        if (floatArgs.contains(p.keyword))
            parameters.*field.member = FloatArgument(floatArgs[p.keyword], p, p.keyword);
    }
    const std::int32_t iterations = IntegerArgument(iterationsArg, "iterations", 0, kMaxBatchIterations);
    if (!IsBool(spaceControlArg))
        Raise(PyExc_TypeError, "space_control must be True or False, got " + TypeName(spaceControlArg));
    parameters.spaceControl = py::bool_(py::reinterpret_borrow<py::object>(spaceControlArg));
    std::optional<std::int32_t> threads;
    if (!threadsArg.is_none())
        threads = IntegerArgument(threadsArg, "threads", 0, kMaxFilterThreads);
    if (!progressArg.is_none() && !PyCallable_Check(progressArg.ptr()))
        Raise(PyExc_TypeError, "progress must be callable or None, got " + TypeName(progressArg));
    bool raw = false; // dtype=float32: the planes themselves
    if (!dtypeArg.is_none()) {
        py::object dtype;
        try {
            dtype = Numpy().attr("dtype")(dtypeArg);
        } catch (const py::error_already_set&) {
            Raise(PyExc_TypeError, "dtype must be None or numpy.float32, got " + std::string(py::repr(dtypeArg)));
        }
        if (!dtype.equal(Numpy().attr("dtype")("float32")))
            Raise(PyExc_ValueError, "dtype must be None (the image's dtype) or numpy.float32 (the unclamped "
                                    "planes, 0..255 scale), got " +
                                        std::string(py::str(dtype)));
        raw = true;
    }
    if (!py::isinstance<py::str>(onUnstableArg))
        Raise(PyExc_TypeError, "on_unstable must be \"raise\" or \"keep\", got " + TypeName(onUnstableArg));
    const std::string onUnstable = py::str(onUnstableArg);
    if (onUnstable != "raise" && onUnstable != "keep")
        Raise(PyExc_ValueError,
              "on_unstable must be \"raise\" or \"keep\", got " + std::string(py::repr(onUnstableArg)));
    const bool keepBounded = onUnstable == "keep";
    const Image image = ImageArgument(imageArg, channelAxisArg);
    const ArrayLayout& in = image.layout;
    const std::int32_t colours = in.channels <= 2 ? 1 : 3; // a grey picture is filtered as one plane
    const bool alpha = in.channels == 2 || in.channels == 4;
    // Checked before any work, as the batch tool reads its mask before filtering.
    std::optional<FloatPlane> maskPlane;
    if (!maskArg.is_none())
        maskPlane = MaskArgument(maskArg, image);
    const MaskRule maskRule = maskRuleArg.is_none() ? MaskRule{} : MaskRuleArgument(maskRuleArg);

    // What the run holds at once: two planes (one channel at a time) for a
    // single iteration, else the loaded and current planes of every colour
    // and one being computed (with on_unstable="keep" one per colour, so
    // that the iteration before an unstable one survives it); the engine's
    // scratch, about two planes; alpha rescaled for the planes' scale; the
    // result.
    const std::uint64_t pixels = std::uint64_t(in.width) * std::uint64_t(in.height);
    const std::uint64_t runPlanes = iterations <= 1 ? 2 : keepBounded ? 3 * colours : 2 * colours + 1;
    // The mask, and the three planes a parametric one is measured on.
    const std::uint64_t maskPlanes = maskRule.kind != MaskKind::None ? 4 : maskPlane ? 1 : 0;
    const std::uint64_t planes = runPlanes + 2 + (alpha && raw ? 1 : 0) + maskPlanes;
    const SampleType outType = raw ? SampleType::Float32 : in.type;
    CheckMemory(pixels * (4 * planes + SampleBytes(outType) * std::uint64_t(in.channels)),
                "filtering an image of shape " + ShapeText(image.array));
    const py::array result = EmptyLike(image.array, raw ? "float32" : nullptr);
    const ArrayLayout out = LayoutOf(result, image, outType);
    const Rule rule = raw ? Rule::Raw : Rule::Scale;

    // Signal handlers run in the main thread only: other threads need not
    // take the lock between planes for them.
    const py::module_ threading = py::module_::import("threading");
    const bool mainThread = threading.attr("current_thread")().is(threading.attr("main_thread")());

    BadSample bad;
    std::int32_t badChannel = 0;
    std::exception_ptr failure; // raised by progress or a signal handler (Ctrl+C)
    std::optional<UnstableIteration> unstable;
    {
        py::gil_scoped_release unlocked;
        const CallInFlight inFlight;
        // Threads: SORVANE_THREADS, else all cores, read at every call.
        const int count = threads ? *threads : ThreadsSetting(std::getenv("SORVANE_THREADS")).value_or(0);
        std::unique_ptr<Worker> worker = Idle().Take();
        if (!worker)
            worker = std::make_unique<Worker>(count);
        // Back for the next call however this one ends.
        struct GiveBack {
            std::unique_ptr<Worker>& worker;
            ~GiveBack() { Idle().Give(std::move(worker)); }
        } giveBack{worker};
        FilterEngine& engine = worker->engine;
        engine.SetThreads(count); // a kept engine: nothing to do when the count is unchanged
        if (worker->width != in.width || worker->height != in.height) {
            engine.Release(); // sized for another picture
            worker->width = in.width;
            worker->height = in.height;
        }
        // The conversions run on as many threads as the filter.
        const int conversionThreads = std::max(1, std::min(engine.Threads(), tbb::info::default_concurrency()));
        if (!worker->arena || worker->arenaThreads != conversionThreads) {
            worker->arena.emplace(conversionThreads);
            worker->arenaThreads = conversionThreads;
        }
        tbb::task_arena& arena = *worker->arena;
        const auto load = [&](std::int32_t c, FloatPlane& plane, PlaneRange* range = nullptr) {
            if (!ToPlane(in, c, Rule::Scale, plane, bad, &arena, range))
                badChannel = c;
            return !bad.found;
        };
        // After iteration `done`: false to stop.
        const auto goOn = [&](std::int32_t done) {
            if (Exiting())
                return false;
            if (progressArg.is_none()) {
                // Ctrl+C: the signal handlers run in the main thread, with the lock.
                py::gil_scoped_acquire locked;
                if (PyErr_CheckSignals() != 0) {
                    failure = std::make_exception_ptr(py::error_already_set());
                    return false;
                }
                return true;
            }
            py::gil_scoped_acquire locked;
            try {
                const py::object answer = py::reinterpret_borrow<py::object>(progressArg)(done, iterations);
                if (answer.is_none())
                    return true;
                const int truth = PyObject_IsTrue(answer.ptr());
                if (truth < 0)
                    throw py::error_already_set();
                return truth != 0;
            } catch (...) {
                failure = std::current_exception();
                return false;
            }
        };
        // Between planes: true to stop, the run then dropped. An iteration of
        // a big picture takes seconds; Ctrl+C is heard within one plane.
        const auto interrupted = [&] {
            if (failure || Exiting())
                return true;
            if (!mainThread)
                return false;
            py::gil_scoped_acquire locked;
            if (PyErr_CheckSignals() != 0) {
                failure = std::make_exception_ptr(py::error_already_set());
                return true;
            }
            return false;
        };
        // A preset's parametric mask, measured on the picture as loaded (a
        // grey one as three equal planes, as a grey file loads).
        if (maskRule.kind != MaskKind::None) {
            FloatPlane planes[3];
            bool ok = true;
            for (std::int32_t c = 0; c < colours && ok; ++c)
                ok = load(c, planes[c]);
            if (ok) {
                const FloatPlane& g = colours == 3 ? planes[1] : planes[0];
                const FloatPlane& b = colours == 3 ? planes[2] : planes[0];
                maskPlane = ParametricMask(planes[0], g, b, maskRule, &engine);
            }
        }
        // Where the mask is 0 the picture as loaded, where it is 1 the
        // filtered planes, as the image state shows and saves them; the
        // blend goes into `filtered`.
        const auto blend = [&](const FloatPlane& loaded, FloatPlane& filtered) {
            if (!maskPlane)
                return;
            const FloatPlane* original[] = {&loaded};
            FloatPlane* to[] = {&filtered};
            engine.BlendPlanes(original, to, *maskPlane, to, 1);
        };
        // The filter's one loop (state/FilterRun.h), each plane checked
        // against the band of its loaded samples (their range taken by the
        // conversion).
        std::atomic<bool> stop{false};
        FilterRunControl control;
        control.stop = &stop;
        if (iterations <= 1) {
            // One channel after another: two planes suffice.
            FloatPlane loaded, current, filtered;
            PlaneRange range{};
            for (std::int32_t c = 0; c < colours && load(c, loaded, &range); ++c) {
                if (c > 0 && iterations == 1 && interrupted())
                    break;
                if (iterations == 0) {
                    FromPlane(loaded, rule, out, c, &arena);
                    continue;
                }
                SizePlane(filtered, in.width, in.height);
                const RunPlane plane{&loaded, &current, &filtered, StableBandOf(range), &loaded};
                const FilterRunOutcome outcome = RunFilterIterations(
                    engine, parameters, 1, std::span<const RunPlane>(&plane, 1), Advance::Swap, control);
                if (outcome.unstable) {
                    unstable = outcome.unstable;
                    if (keepBounded) // no iteration kept: every channel as loaded
                        for (std::int32_t k = 0; k < colours && load(k, loaded); ++k)
                            FromPlane(loaded, rule, out, k, &arena);
                    break;
                }
                blend(loaded, current);
                FromPlane(current, rule, out, c, &arena);
                filtered = std::move(current); // its storage for the next channel's step
            }
            if (!bad.found && !unstable && !failure && iterations == 1)
                goOn(1);
        } else {
            // Iteration by iteration over the colours, so that a stop keeps
            // whole iterations; the loaded planes serve as the first input.
            // Without keeping the iteration before an unstable one, one plane
            // serves as every colour's output.
            std::vector<FloatPlane> loaded(static_cast<std::size_t>(colours)),
                current(static_cast<std::size_t>(colours)),
                outputs(static_cast<std::size_t>(keepBounded ? colours : 1));
            std::vector<PlaneRange> ranges(static_cast<std::size_t>(colours));
            bool ok = true;
            for (std::int32_t c = 0; c < colours && ok; ++c)
                ok = load(c, loaded[std::size_t(c)], &ranges[std::size_t(c)]);
            std::int32_t done = 0;
            if (ok) {
                // Sized here, where they get huge pages: the run trades them around.
                for (std::vector<FloatPlane>* planes : {&current, &outputs})
                    for (FloatPlane& p : *planes)
                        SizePlane(p, in.width, in.height);
                std::vector<RunPlane> runPlanes;
                for (std::size_t c = 0; c < std::size_t(colours); ++c)
                    runPlanes.push_back(RunPlane{&loaded[c], &current[c], &outputs[keepBounded ? c : 0],
                                                 StableBandOf(ranges[c]), &loaded[c]});
                control.iterationDone = [&](std::int32_t kept, std::int32_t) {
                    if (!goOn(kept))
                        stop = true;
                };
                control.stopBetweenPlanes = true;
                control.betweenPlanes = [&] {
                    if (interrupted())
                        stop = true;
                };
                const FilterRunOutcome outcome =
                    RunFilterIterations(engine, parameters, iterations, runPlanes,
                                        keepBounded ? Advance::Swap : Advance::SwapEachPlane, control);
                done = outcome.done;
                unstable = outcome.unstable;
            }
            if (ok && !failure && (!unstable || keepBounded))
                for (std::int32_t c = 0; c < colours; ++c) {
                    if (done != 0)
                        blend(loaded[std::size_t(c)], current[std::size_t(c)]);
                    FromPlane(done == 0 ? loaded[std::size_t(c)] : current[std::size_t(c)], rule, out, c, &arena);
                }
        }
        if (alpha && !bad.found && !failure && (!unstable || keepBounded)) {
            const std::int32_t a = in.channels - 1;
            if (raw) {
                // On the planes' scale, by the same rules as the colours.
                FloatPlane scaled;
                BadSample ignored; // alpha is carried through, finite or not
                ToPlane(in, a, Rule::Scale, scaled, ignored);
                FromPlane(scaled, Rule::Raw, out, a);
            } else {
                CopyChannel(in, out, a);
            }
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    if (bad.found) {
        const std::string value = py::repr(py::float_(bad.value));
        const bool nonFinite = !std::isfinite(bad.value);
        Raise(PyExc_ValueError, "image must hold finite samples: " + IndexText(image, bad, badChannel) + " is " +
                                    value + (nonFinite ? "" : ", beyond the float range once scaled by 255") +
                                    " (NaN and infinity would spread through the filter)");
    }
    if (unstable) {
        const std::string message = UnstableText(*unstable) + "; " + kUnstableAdvice;
        if (!keepBounded)
            RaiseUnstable(*unstable, message + " (on_unstable=\"keep\" returns the last stable iteration)");
        // Kept: said all the same, as a warning the caller can filter or turn into an error.
        WarnUnstable(*unstable, message + "; the result holds the " + std::to_string(unstable->iteration - 1) +
                                    " iterations before it");
    }
    if (image.half && !raw)
        return result.attr("astype")("float16");
    return result;
}

constexpr const char* kDiffuseDoc = R"(Runs the anisotropic diffusion filter on an image; returns a new array.

image: 2-D (grey) or 3-D with 1 to 4 channels along channel_axis (grey,
    grey and alpha, RGB, RGBA); any memory layout. Samples as in picture
    files: uint8 as is, uint16 as v / 257, floating point (float16, float32,
    float64) as 0..1 scaled by 255; the filter works on 0..255. Every colour
    sample must be finite (ValueError naming the first one that is not).
iterations: 0 to 1000000; 0 only converts.
@FLOATS@, space_control: the filter's
    parameters, with the desktop program's and sorvane-batch's defaults and
    ranges.
channel_axis: the axis of the channels of a 3-D image (not used for 2-D).
threads: worker threads, 0 for all cores; None: SORVANE_THREADS, else all
    cores. The result does not depend on it.
progress: called as progress(done, iterations) after every iteration;
    returning False (any false value but None) stops after that iteration
    and the result holds the iterations done; an exception it raises stops
    the run and propagates.
dtype: None returns the image's dtype, written by the picture writers'
    rules (8-bit clamped and truncated, 16-bit round(clamp(v) * 257), float
    v / 255 unclamped); numpy.float32 returns the unclamped planes on the
    0..255 scale (alpha scaled alike). Grey and alpha are otherwise carried
    through untouched.
on_unstable: what happens when an iteration goes unstable (a value of a
    plane no longer finite, or beyond the loaded plane's range widened on
    both sides by that range's width, by 255 at least; a smaller time step
    avoids it). "raise" raises sorvane.UnstableError (an ArithmeticError)
    with the iteration's 1-based index in .iteration and the time step in
    .time_step; "keep" returns the last iteration before it, with a
    sorvane.UnstableWarning that carries the same.
mask: None, or a floating-point array of shape (height, width), values 0
    to 1: the result is image * (1 - mask) + filtered * mask per plane (in
    double, rounded to float once), before the conversion to the returned
    dtype; 1 everywhere gives the unmasked result bit for bit, 0 the image.
    The filter runs on the whole image as without it.

The interpreter lock is released while the filter runs.)";

// The docstring with the float keywords of the table in its order.
std::string DiffuseDoc()
{
    std::string keywords;
    for (const FloatField& field : kFloatFields)
        keywords += (keywords.empty() ? "" : ", ") + std::string(field.parameter->keyword);
    std::string doc = kDiffuseDoc;
    const std::string placeholder = "@FLOATS@";
    doc.replace(doc.find(placeholder), placeholder.size(), keywords);
    return doc;
}

} // namespace

} // namespace sorvane::python

PYBIND11_MODULE(_sorvane, m)
{
    using namespace sorvane;
    using namespace sorvane::python;
    m.doc() = "The compiled part of the package sorvane (python/sorvane): use the package's functions.";
    m.attr("__version__") = kProductVersion;
    // For the package (python/sorvane/__init__.py): its atexit hook, release() and the threads check.
    m.def("_shutdown", [] { Shutdown(); });
    m.def("_release", [] { Release(); });
    m.def("_environment_threads", [] { return EnvironmentThreads(); });
    // The defaults as the batch tool reads them: its default texts, rounded to float.
    const auto byDefault = [](const FloatParameter& p) { return py::float_(std::strtod(p.defaultText, nullptr)); };
    g_unstableError = PyErr_NewExceptionWithDoc(
        "sorvane.UnstableError",
        "A filter run went unstable: .iteration is the 1-based iteration, .time_step the time step; a smaller "
        "time step avoids it.",
        PyExc_ArithmeticError, nullptr);
    g_unstableWarning = PyErr_NewExceptionWithDoc(
        "sorvane.UnstableWarning",
        "diffuse(on_unstable=\"keep\") returned the iterations before one that went unstable (.iteration, "
        ".time_step).",
        PyExc_RuntimeWarning, nullptr);
    if (g_unstableError == nullptr || g_unstableWarning == nullptr)
        throw py::error_already_set();
    m.add_object("UnstableError", py::reinterpret_borrow<py::object>(g_unstableError));
    m.add_object("UnstableWarning", py::reinterpret_borrow<py::object>(g_unstableWarning));
    // Lives as long as the module: pybind keeps the pointer.
    static const std::string diffuseDoc = DiffuseDoc();
    m.def(
        "diffuse",
        [](py::object image, py::object iterations, py::object spaceControl, py::object channelAxis, py::object threads,
           py::object progress, py::object dtype, py::object onUnstable, py::object mask, py::object maskRule,
           const py::kwargs& floats) {
            return Diffuse(image, iterations, floats, spaceControl, channelAxis, threads, progress, dtype, onUnstable,
                           mask, maskRule);
        },
        diffuseDoc.c_str(), py::arg("image"), py::arg("iterations") = kDefaultIterations, py::kw_only(),
        py::arg("space_control") = kDefaultSpaceControl, py::arg("channel_axis") = -1, py::arg("threads") = py::none(),
        py::arg("progress") = py::none(), py::arg("dtype") = py::none(), py::arg("on_unstable") = "raise",
        py::arg("mask") = py::none(), py::arg("_mask_rule") = py::none());
    m.def("_list_presets", [](py::object folders) { return ListPresetsOf(folders); });
    m.def("_read_preset", [](py::object name, py::object folders) { return ReadPresetOf(name, folders); });
    // The float parameters as the package's signature, docstring and stubs
    // must state them (its tests compare): keyword, default, low, high, as the
    // batch tool reads them (its texts, rounded to float), and the texts.
    py::list floatParameters;
    for (const FloatField& field : kFloatFields) {
        const FloatParameter& p = *field.parameter;
        floatParameters.append(py::make_tuple(p.keyword, byDefault(p), double(p.low), double(p.high), p.defaultText,
                                              p.lowText, p.highText));
    }
    m.attr("_float_parameters") = py::tuple(floatParameters);
    m.def(
        "read", [](py::object path, py::object metadata) { return Read(path, metadata); },
        R"(Reads a picture file into a new array, upright.

Grey pictures give a 2-D array, others (height, width, channels) with 2
(grey and alpha), 3 (RGB) or 4 (RGBA) channels. 8-bit files give uint8,
16-bit uint16, floating-point files float32 (0..1). BMP and every format the
programs read. OSError (FileNotFoundError for a missing file) with the
programs' message when the file cannot be read. metadata=True gives
(array, dict) instead, the dict's 'exif', 'xmp' and 'icc' the file's blocks
as bytes, or None where it has none.)",
        py::arg("path"), py::kw_only(), py::arg("metadata") = false);
    m.def(
        "write",
        [](py::object path, py::object image, py::object channelAxis, py::object quality, py::object compression,
           py::object metadata) { Write(path, image, channelAxis, quality, compression, metadata); },
        R"(Writes an array as a picture file in the format its extension names.

The array's dtype gives the depth (uint8: 8-bit, uint16: 16-bit, float: 0..1
floating point) where the format holds it, as the programs save a picture
loaded at that depth; grey (2-D, or 1 or 2 channels) is written grey, alpha
where the format holds it (not in BMP). quality: None, or 1 to 100 for a
JPEG (default 95) or WebP (default 100) file; ValueError for another format.
compression: None, a TIFF's 'none', 'lzw', 'zip' (or 'deflate') or
'packbits', or a PNG's zlib level 0 to 9; ValueError for another format.
metadata: None, or a dict as read(..., metadata=True) gives: its blocks go
along where the format holds them (not in BMP or .pfm). The file appears complete or not at all. OSError when it cannot be written.)",
        py::arg("path"), py::arg("image"), py::kw_only(), py::arg("channel_axis") = -1, py::arg("quality") = py::none(),
        py::arg("compression") = py::none(), py::arg("metadata") = py::none());
}
