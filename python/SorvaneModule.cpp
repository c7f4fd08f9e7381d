// The Python module `sorvane`: diffuse(), read() and write() on numpy arrays.
// The samples go through the picture files' rules (python/ArrayPlanes.h) and
// the filter through the programs' one filter loop (state/FilterRun.h), so an
// array gives the bits its file gives in sorvane-batch. Argument checks take
// the batch tool's ranges and messages, under the Python argument names.

#include "python/Arguments.h"
#include "python/ArrayPlanes.h"

#include "SorvaneVersion.h"
#include "filter/FilterEngine.h"
#include "filter/FilterParameters.h"
#include "filter/ThreadPolicy.h"
#include "io/Bmp.h"
#include "io/PictureFile.h"
#include "io/SizeGuard.h"
#include "state/ArgumentChecks.h"
#include "state/FilterRun.h"
#include "state/Mask.h"
#include "state/Preset.h"
#include "tools/Pfm.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <tbb/info.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace sorvane::python {

namespace {

// An engine and the arena of the conversions, kept from one call to the
// next: a call then finds the filter's scratch (two planes' worth) already
// faulted in and the worker threads started, as the batch tool's later
// iterations do. One is kept; calls at the same time make engines of their
// own.
struct Worker {
    explicit Worker(int threads) : engine(threads) {}

    FilterEngine engine;
    std::optional<tbb::task_arena> arena;
    int arenaThreads = 0;
    std::int32_t width = 0, height = 0; // the picture the scratch is sized for
};

class IdleWorker {
public:
    std::unique_ptr<Worker> Take()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return std::move(idle_);
    }

    void Give(std::unique_ptr<Worker> worker)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!idle_)
            idle_ = std::move(worker);
        lock.unlock();
        // Another call's engine is kept already: this one goes (outside the lock).
    }

    std::size_t ScratchBytes()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return idle_ ? idle_->engine.ScratchBytes() : 0;
    }

private:
    std::mutex mutex_;
    std::unique_ptr<Worker> idle_;
};

// Never destroyed: the engine's threads must not be stopped while the
// interpreter exits.
IdleWorker& Idle()
{
    static IdleWorker* const idle = new IdleWorker;
    return *idle;
}

// The calls running without the interpreter lock, so that the exit hook
// (_shutdown, registered by the package with atexit) can stop them and wait:
// the static objects that exit() destroys afterwards (the threads' scheduler,
// the plane cache) must not go while a daemon thread still filters.
struct InFlight {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
    std::atomic<bool> exiting{false};
    std::thread::id exitThread; // runs the exit hook, and any atexit function after it: never stopped
};

InFlight& Calls()
{
    static InFlight* const calls = new InFlight; // never destroyed, as Idle()
    return *calls;
}

// True in the threads the exit hook stops.
bool Exiting()
{
    const InFlight& calls = Calls();
    return calls.exiting.load() && std::this_thread::get_id() != calls.exitThread;
}

// Held by a call for its part without the interpreter lock; made and
// destroyed inside that part.
class CallInFlight {
public:
    CallInFlight()
    {
        InFlight& calls = Calls();
        std::unique_lock<std::mutex> lock(calls.mutex);
        while (Exiting()) // a call begun after the exit hook in another thread: never run
            calls.idle.wait(lock);
        ++calls.running;
    }
    CallInFlight(const CallInFlight&) = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;
    ~CallInFlight()
    {
        InFlight& calls = Calls();
        std::unique_lock<std::mutex> lock(calls.mutex);
        --calls.running;
        calls.idle.notify_all();
        // The interpreter is going: taking its lock again would end this
        // thread by a forced unwind through the lock's destructor
        // (std::terminate). The thread waits for the process to end instead;
        // the call's Python objects are never touched again.
        while (Exiting())
            calls.idle.wait(lock);
    }
};

// Stops the calls in flight after their current iteration and waits for them.
void Shutdown()
{
    py::gil_scoped_release unlocked; // a call's progress callback may need it to finish
    InFlight& calls = Calls();
    std::unique_lock<std::mutex> lock(calls.mutex);
    calls.exitThread = std::this_thread::get_id();
    calls.exiting = true;
    calls.idle.wait(lock, [&] { return calls.running == 0; });
}

// Frees the kept engine (its scratch and threads) and the cached planes.
void Release()
{
    py::gil_scoped_release unlocked;
    Idle().Take().reset();
    ReleaseCachedPlanes();
}

// SORVANE_THREADS as the batch tool reads it: None when unset or empty.
py::object EnvironmentThreads()
{
    const char* text = std::getenv("SORVANE_THREADS");
    if (text == nullptr || *text == '\0')
        return py::none();
    std::int32_t threads = 0;
    if (const std::string error = ParseIntegerOption("SORVANE_THREADS", text, 0, kMaxFilterThreads, threads);
        !error.empty())
        Raise(PyExc_ValueError, error);
    return py::int_(threads);
}

void CheckMemory(std::uint64_t bytes, const std::string& what)
{
    // As the picture readers judge it: a request beyond what the system can
    // still give would only be granted on paper and end in the kernel's
    // out-of-memory killer.
    const std::uint64_t available = AvailableMemory() + CachedPlaneBytes() + Idle().ScratchBytes();
    if (available != 0 && bytes > available)
        Raise(PyExc_MemoryError, what + " needs " + std::to_string(bytes >> 20) + " MiB, only " +
                                     std::to_string(available >> 20) + " MiB are available");
}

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

// The mask argument: a floating-point array of the image's height and width,
// every value from 0 to 1 (NaN refused: the blend would pass it into the
// result). As a plane of the image's rows and columns, rounded to float.
FloatPlane MaskArgument(py::handle maskArg, const Image& image)
{
    const py::module_ np = Numpy();
    const py::ssize_t h = image.layout.height, w = image.layout.width;
    const std::string wanted = "(" + std::to_string(h) + ", " + std::to_string(w) + ")";
    py::array array;
    try {
        array = np.attr("asarray")(maskArg);
    } catch (const py::error_already_set&) {
        Raise(PyExc_TypeError, "mask must be None or a floating-point array of shape " + wanted);
    }
    if (array.dtype().kind() != 'f')
        Raise(PyExc_TypeError,
              "mask must be a floating-point array (values 0 to 1), got dtype " + std::string(py::str(array.dtype())));
    if (array.ndim() != 2 || array.shape(0) != h || array.shape(1) != w)
        Raise(PyExc_ValueError,
              "mask must have the image's height and width, shape " + wanted + ", got " + ShapeText(array));
    const py::object outside = np.attr("logical_not")(
        np.attr("logical_and")(np.attr("greater_equal")(array, 0), np.attr("less_equal")(array, 1)));
    if (py::bool_(outside.attr("any")())) {
        const py::tuple at = np.attr("unravel_index")(np.attr("argmax")(outside), array.attr("shape"));
        const py::object value = array[at];
        Raise(PyExc_ValueError, "mask must hold values from 0 to 1: mask[" + std::string(py::str(at[0])) + ", " +
                                    std::string(py::str(at[1])) + "] is " + std::string(py::repr(py::float_(value))));
    }
    const auto samples =
        py::array_t<float, py::array::c_style>(np.attr("ascontiguousarray")(array, py::arg("dtype") = "float32"));
    FloatPlane mask;
    mask.Resize(std::int32_t(w), std::int32_t(h));
    std::copy_n(samples.data(), mask.count(), mask.data.get());
    return mask;
}

// A parametric rule from the package: (kind, low, high, soft), kind
// "luminance" or "saturation", as a preset gives it.
MaskRule MaskRuleArgument(py::handle ruleArg)
{
    MaskRule rule;
    const py::tuple t = py::reinterpret_borrow<py::tuple>(ruleArg);
    const std::string kind = py::str(t[0]);
    rule.kind = kind == "luminance"    ? MaskKind::Luminance
                : kind == "saturation" ? MaskKind::Saturation
                                       : MaskKind::None;
    rule.range = MaskRange{t[1].cast<double>(), t[2].cast<double>(), t[3].cast<double>()};
    return rule;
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
                                    "planes, 0..255 scale), got " + std::string(py::str(dtype)));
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

    BadSample bad;
    std::int32_t badChannel = 0;
    std::exception_ptr failure; // raised by progress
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
            if (!bad.found && !unstable && iterations == 1)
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
        Raise(PyExc_ValueError,
              "image must hold finite samples: " + IndexText(image, bad, badChannel) + " is " + value +
                  (nonFinite ? "" : ", beyond the float range once scaled by 255") +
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

// The metadata blocks a caller can carry from one file to another: each
// bytes, or None where the file has none.
constexpr const char* kMetadataKeys[] = {"exif", "xmp", "icc"};

std::string* MetadataBlock(PictureMetadata& metadata, const std::string& key)
{
    return key == "exif" ? &metadata.exif : key == "xmp" ? &metadata.xmp : key == "icc" ? &metadata.icc : nullptr;
}

py::object Read(py::handle pathArg, py::handle metadataArg)
{
    const std::filesystem::path path = PathArgument(pathArg);
    if (!IsBool(metadataArg))
        Raise(PyExc_TypeError, "metadata must be True or False, got " + TypeName(metadataArg));
    const bool withMetadata = py::bool_(py::reinterpret_borrow<py::object>(metadataArg));
    std::optional<Result<Picture>> loaded;
    {
        py::gil_scoped_release unlocked;
        const CallInFlight inFlight;
        // Beside the planes, the array returned: up to 4 samples of 4 bytes.
        loaded.emplace(LoadPicture(path, 16));
    }
    if (!loaded->ok()) {
        const PictureError& error = loaded->error();
        std::string message = PictureStatusText(error);
        if (error.HasFixedText() && !error.file.empty())
            message = error.file.string() + ": " + (error.reason.empty() ? message : error.reason);
        std::error_code ec;
        Raise(std::filesystem::exists(path, ec) ? PyExc_OSError : PyExc_FileNotFoundError, message);
    }
    Picture& picture = loaded->value();
    const PictureFormat& format = picture.format;
    const SampleType type = format.depth == SampleDepth::UInt8    ? SampleType::UInt8
                            : format.depth == SampleDepth::UInt16 ? SampleType::UInt16
                                                                  : SampleType::Float32;
    const char* dtype = type == SampleType::UInt8 ? "uint8" : type == SampleType::UInt16 ? "uint16" : "float32";
    const std::int32_t channels = format.channels;
    const py::ssize_t h = picture.red.height, w = picture.red.width;
    py::list shape;
    shape.append(h);
    shape.append(w);
    if (channels > 1)
        shape.append(channels);
    const py::array array = Numpy().attr("empty")(shape, py::arg("dtype") = dtype);
    Image image;
    image.layout.width = std::int32_t(w);
    image.layout.height = std::int32_t(h);
    image.layout.channels = channels;
    image.channelAxis = channels > 1 ? 2 : -1;
    const ArrayLayout out = LayoutOf(array, image, type);
    {
        py::gil_scoped_release unlocked;
        const FloatPlane* colours[3] = {&picture.red, &picture.green, &picture.blue};
        for (std::int32_t c = 0; c < (format.grey() ? 1 : 3); ++c)
            FromPlane(*colours[c], Rule::Scale, out, c);
        if (format.hasAlpha())
            FromPlane(picture.alpha, Rule::Raw, out, channels - 1); // the file's own units
    }
    if (!withMetadata)
        return array;
    py::dict blocks;
    for (const char* key : kMetadataKeys) {
        const std::string& block = *MetadataBlock(picture.metadata, key);
        blocks[key] = block.empty() ? py::object(py::none()) : py::object(py::bytes(block));
    }
    return py::make_tuple(array, blocks);
}

// metadata=: what read(..., metadata=True) gave, or a dict of some of its
// keys. Refused where the writer could not hold it (BMP, float maps) rather
// than dropped unseen.
PictureMetadata MetadataArgument(py::handle metadataArg, const std::string& format, const std::filesystem::path& path)
{
    PictureMetadata metadata;
    if (metadataArg.is_none())
        return metadata;
    if (!PyDict_Check(metadataArg.ptr()))
        Raise(PyExc_TypeError,
              "metadata must be None or a dict with keys 'exif', 'xmp', 'icc', got " + TypeName(metadataArg));
    for (const auto& [keyArg, value] : py::reinterpret_borrow<py::dict>(metadataArg)) {
        std::string* block = py::isinstance<py::str>(keyArg) ? MetadataBlock(metadata, py::cast<std::string>(keyArg))
                                                             : nullptr;
        if (block == nullptr)
            Raise(PyExc_ValueError, "metadata has no key " + std::string(py::repr(keyArg)) +
                                        "; its keys are 'exif', 'xmp', 'icc'");
        const std::string key = py::cast<std::string>(keyArg);
        if (value.is_none())
            continue;
        if (PyBytes_Check(value.ptr()))
            *block = py::cast<std::string>(value);
        else if (PyByteArray_Check(value.ptr()))
            block->assign(PyByteArray_AsString(value.ptr()), std::size_t(PyByteArray_Size(value.ptr())));
        else
            Raise(PyExc_TypeError, "metadata['" + key + "'] must be None or bytes, got " + TypeName(value));
    }
    if (!metadata.empty() && (format == "bmp" || format == "pfm"))
        Raise(PyExc_ValueError, "path " + path.string() + ": a " + (format == "bmp" ? "BMP file" : "float map (.pfm)") +
                                    " holds no metadata; write without metadata=, or to a format that holds it");
    return metadata;
}

// quality=: None leaves the format's own default (95 for JPEG, 100 for
// WebP); a quality another format has no use for is refused rather than
// dropped, so that a caller asking for a small file learns it is not one.
void QualityArgument(py::handle qualityArg, const std::string& format, const std::filesystem::path& path,
                     SaveOptions& options)
{
    if (qualityArg.is_none())
        return;
    if (PyBool_Check(qualityArg.ptr()) || !PyIndex_Check(qualityArg.ptr()))
        Raise(PyExc_TypeError, "quality must be None or an integer from 1 to 100, got " + TypeName(qualityArg));
    const Py_ssize_t quality = PyNumber_AsSsize_t(qualityArg.ptr(), nullptr); // saturates
    if (quality == -1 && PyErr_Occurred())
        throw py::error_already_set();
    if (quality < 1 || quality > 100)
        Raise(PyExc_ValueError, "quality must be from 1 to 100, got " + std::string(py::repr(qualityArg)));
    if (format != "jpeg" && format != "webp")
        Raise(PyExc_ValueError, "path " + path.string() + ": quality applies to JPEG and WebP files only, not " +
                                    (format.empty() ? std::string("this extension") : format));
    options.jpegQuality = std::int32_t(quality);
    options.webpQuality = std::int32_t(quality);
}

// compression=: a TIFF's coding by name, a PNG's zlib level; refused for
// other formats, as quality= is.
void CompressionArgument(py::handle compressionArg, const std::string& format, const std::filesystem::path& path,
                         SaveOptions& options)
{
    if (compressionArg.is_none())
        return;
    if (format == "tiff") {
        if (!py::isinstance<py::str>(compressionArg))
            Raise(PyExc_TypeError, "compression of a TIFF file must be None or one of 'none', 'lzw', 'zip', "
                                   "'deflate', 'packbits', got " + TypeName(compressionArg));
        const std::string name = py::cast<std::string>(compressionArg);
        if (name != "none" && name != "lzw" && name != "zip" && name != "deflate" && name != "packbits")
            Raise(PyExc_ValueError, "compression of a TIFF file must be one of 'none', 'lzw', 'zip', 'deflate', "
                                    "'packbits', got " + std::string(py::repr(compressionArg)));
        options.tiffCompression = name == "deflate" ? "zip" : name;
        return;
    }
    if (format == "png") {
        if (PyBool_Check(compressionArg.ptr()) || !PyIndex_Check(compressionArg.ptr()))
            Raise(PyExc_TypeError, "compression of a PNG file must be None or an integer from 0 to 9, got " +
                                       TypeName(compressionArg));
        const Py_ssize_t level = PyNumber_AsSsize_t(compressionArg.ptr(), nullptr);
        if (level == -1 && PyErr_Occurred())
            throw py::error_already_set();
        if (level < 0 || level > 9)
            Raise(PyExc_ValueError, "compression of a PNG file must be from 0 to 9, got " +
                                        std::string(py::repr(compressionArg)));
        options.pngLevel = std::int32_t(level);
        return;
    }
    Raise(PyExc_ValueError, "path " + path.string() + ": compression applies to TIFF and PNG files only, not " +
                                (format.empty() ? std::string("this extension") : format));
}

void Write(py::handle pathArg, py::handle imageArg, py::handle channelAxisArg, py::handle qualityArg,
           py::handle compressionArg, py::handle metadataArg)
{
    const std::filesystem::path path = PathArgument(pathArg);
    const Image image = ImageArgument(imageArg, channelAxisArg);
    const ArrayLayout& in = image.layout;
    // The codecs would store an 8-bit pixmap under .pfm: a float map
    // instead, as the batch tool writes its OUTPUT so named.
    const bool floatMap = batch::IsPfmPath(path);
    const std::string format = floatMap ? "pfm" : OutputFormatForPath(path, "");
    if (floatMap && (in.channels == 2 || in.channels == 4))
        Raise(PyExc_ValueError, "path " + path.string() + ": a float map (.pfm) holds no alpha; write the image "
                                "without its alpha channel, or to a format that holds it (.tif, .exr, .png)");
    if (format.empty()) {
        std::string known;
        for (const std::string& extension : WritableExtensions())
            known += (known.empty() ? "" : ", ") + extension;
        Raise(PyExc_ValueError, "path " + path.string() + ": no picture format is written for its extension; "
                                "one of " + known);
    }
    SaveOptions options;
    QualityArgument(qualityArg, format, path, options);
    CompressionArgument(compressionArg, format, path, options);
    const PictureMetadata metadata = MetadataArgument(metadataArg, format, path);
    PictureFormat source;
    source.format = format;
    source.channels = in.channels;
    source.depth = image.half                        ? SampleDepth::Half
                   : in.type == SampleType::UInt8  ? SampleDepth::UInt8
                   : in.type == SampleType::UInt16 ? SampleDepth::UInt16
                                                   : SampleDepth::Float;
    const std::uint64_t pixels = std::uint64_t(in.width) * std::uint64_t(in.height);
    // Four planes, and the writer's samples.
    CheckMemory(pixels * (4 * 4 + 16), "writing an image of shape " + ShapeText(image.array));

    bool ok = false;
    std::string message, notes;
    {
        py::gil_scoped_release unlocked;
        const CallInFlight inFlight;
        // A grey picture holds the same samples in its three planes, as a
        // grey file loads.
        FloatPlane red, green, blue, alpha;
        BadSample ignored; // NaN and infinity are written as the writers write them
        ToPlane(in, 0, Rule::Scale, red, ignored);
        if (source.grey()) {
            green.CopyFrom(red);
            blue.CopyFrom(red);
        } else {
            ToPlane(in, 1, Rule::Scale, green, ignored);
            ToPlane(in, 2, Rule::Scale, blue, ignored);
        }
        if (source.hasAlpha())
            ToPlane(in, in.channels - 1, Rule::Raw, alpha, ignored);
        // As the programs save: integer formats get the planes clamped first.
        const SampleDepth depth = format == "bmp" ? SampleDepth::UInt8 : OutputDepth(format, source.depth);
        if (!floatMap && (depth == SampleDepth::UInt8 || depth == SampleDepth::UInt16))
            for (FloatPlane* plane : {&red, &green, &blue})
                plane->Clamp(0.0f, 255.0f);
        FileError error;
        if (floatMap) {
            ok = batch::WritePfm(path, red, green, blue, message, true, &notes);
        } else if (format == "bmp") {
            BmpStatus status = bmp::NotSet;
            ok = WriteBmp(path, red, green, blue, status, error, nullptr, &notes);
            if (!ok)
                message = error.file.empty() ? std::string(BmpStatusMessage(status))
                                             : error.Message();
        } else {
            ok = WritePicture(path, format, red, green, blue, alpha, source, metadata, options, error,
                              nullptr, &notes);
            if (!ok)
                message = error.Message();
        }
    }
    if (!ok)
        Raise(PyExc_OSError, message);
    // The file is written; what the user should still hear (a folder that
    // could not be synced, say) is a warning, said at the caller's line.
    if (!notes.empty())
        py::module_::import("warnings")
            .attr("warn")(path.string() + ": " + notes, py::arg("stacklevel") = 2);
}

// The user's folder ($XDG_CONFIG_HOME/Zentrova/presets, else under $HOME),
// then the package's: yours hide a shipped preset of the same name.
std::vector<std::filesystem::path> FolderArguments(py::handle foldersArg)
{
    std::vector<std::filesystem::path> folders{UserPresetFolder(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"))};
    for (py::handle folder : foldersArg)
        folders.push_back(PathArgument(folder));
    return folders;
}

// [(name, file)] of the folders, as sorvane-batch --list-presets lists them.
py::list ListPresetsOf(py::handle foldersArg)
{
    py::list list;
    for (const PresetEntry& entry : ListPresets(FolderArguments(foldersArg)))
        list.append(py::make_tuple(entry.name, entry.file.string()));
    return list;
}

// A preset found by name in the folders, or read from its file: what it
// names under the Python keywords ("monochrome" and "mask_rule", (kind, low,
// high, soft) or None for Kind=none, where it names them), and "file".
py::dict ReadPresetOf(py::handle nameArg, py::handle foldersArg)
{
    if (!py::isinstance<py::str>(nameArg) && !py::isinstance<py::bytes>(nameArg) &&
        !py::hasattr(nameArg, "__fspath__"))
        Raise(PyExc_TypeError, "preset must be None, a preset's name or a path to a preset file, got " +
                                   TypeName(nameArg));
    const std::string nameOrFile = PathArgument(nameArg).string();
    std::string notFound;
    const std::filesystem::path file = FindPreset(nameOrFile, FolderArguments(foldersArg), notFound);
    if (file.empty()) {
        const std::string option = "--list-presets lists them";
        if (const std::size_t at = notFound.find(option); at != std::string::npos)
            notFound.replace(at, option.size(), "sorvane.presets() lists them");
        Raise(PyExc_ValueError, "preset: " + notFound);
    }
    Preset preset;
    PresetError bad;
    if (!ReadPreset(file, preset, bad))
        Raise(PyExc_ValueError, "preset: " + bad.Message());
    py::dict values;
    values["file"] = file.string();
    for (const FloatField& field : kFloatFields)
        if (const std::optional<float>& value = preset.Float(*field.parameter))
            values[field.parameter->keyword] = double(*value);
    if (preset.spaceControl)
        values["space_control"] = *preset.spaceControl;
    if (preset.iterations)
        values["iterations"] = *preset.iterations;
    if (preset.monochrome)
        values["monochrome"] = *preset.monochrome;
    if (preset.mask) {
        if (preset.mask->kind == MaskKind::None)
            values["mask_rule"] = py::none();
        else
            values["mask_rule"] = py::make_tuple(MaskKindName(preset.mask->kind), preset.mask->range.low,
                                                 preset.mask->range.high, preset.mask->range.soft);
    }
    return values;
}

constexpr const char* kDiffuseDoc = R"(Runs the anisotropic diffusion filter on an image; returns a new array.

image: 2-D (grey) or 3-D with 1 to 4 channels along channel_axis (grey,
    grey and alpha, RGB, RGBA); any memory layout. Samples as in picture
    files: uint8 as is, uint16 as v / 257, floating point (float16, float32,
    float64) as 0..1 scaled by 255; the filter works on 0..255. Every colour
    sample must be finite (ValueError naming the first one that is not).
iterations: 0 to 1000000; 0 only converts.
time_step, isotropy, sensitivity, threshold, space_control: the filter's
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
    m.def(
        "diffuse",
        [](py::object image, py::object iterations, py::object spaceControl, py::object channelAxis, py::object threads,
           py::object progress, py::object dtype, py::object onUnstable, py::object mask, py::object maskRule,
           const py::kwargs& floats) {
            return Diffuse(image, iterations, floats, spaceControl, channelAxis, threads, progress, dtype, onUnstable,
                           mask, maskRule);
        },
        kDiffuseDoc, py::arg("image"), py::arg("iterations") = kDefaultIterations, py::kw_only(),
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
        py::arg("path"), py::arg("image"), py::kw_only(), py::arg("channel_axis") = -1,
        py::arg("quality") = py::none(), py::arg("compression") = py::none(), py::arg("metadata") = py::none());
}
