// How far filter runs stray from the loaded picture's range, by time step:
// the measurements behind the band outside of which a run counts as
// unstable (state/FilterRun.h). Values only, no timing.
//
//   sorvane_stability_sweep [--iterations N] [--steps 1,2,5,10] [--no-space-control] PICTURE...
//
// PICTURE is a file, or one of the built-in pictures: edges, noise, lines,
// stripes, dots. For every picture and time step it prints the loaded range,
// the farthest the run went below and above it over N iterations, where the
// farthest point was reached, and the first iteration whose excess passed
// 64, 255 and 1000 or held a value that is not finite.

#include "filter/FilterEngine.h"
#include "io/PictureFile.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace sorvane;

struct Planes {
    std::string name;
    std::vector<FloatPlane> colours;
};

std::uint32_t Next(std::uint32_t& state)
{
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

// Pictures with the hardest cases for the explicit term: full-contrast
// edges, noise, one-pixel lines, stripes at the pixel pitch, and dots.
Planes Synthetic(const std::string& kind)
{
    constexpr std::int32_t w = 640, h = 480;
    Planes p{kind, {}};
    std::uint32_t state = 7;
    for (int c = 0; c < 3; ++c) {
        FloatPlane plane;
        plane.Resize(w, h);
        for (std::int32_t y = 0; y < h; ++y)
            for (std::int32_t x = 0; x < w; ++x) {
                float v = 0.0f;
                if (kind == "edges")
                    v = ((x / 40 + y / 40) % 2 != 0) != (x * 3 + y > 1200) ? 255.0f : 0.0f;
                else if (kind == "noise")
                    v = float(Next(state) % 256);
                else if (kind == "lines")
                    v = (x % 9 == 0 || (x + 2 * y) % 23 == 0) ? 255.0f : 0.0f;
                else if (kind == "stripes")
                    v = ((x + c) % 2 == 0) ? 255.0f : 0.0f;
                else if (kind == "dots")
                    v = (x % 5 == 0 && y % 5 == 0) ? 255.0f : float(40 + 10 * c);
                plane.at(x, y) = v;
            }
        p.colours.push_back(std::move(plane));
    }
    return p;
}

bool Load(const std::string& name, Planes& out)
{
    if (name == "edges" || name == "noise" || name == "lines" || name == "stripes" || name == "dots") {
        out = Synthetic(name);
        return true;
    }
    Result<Picture> loaded = LoadPicture(name);
    if (!loaded) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), PictureStatusText(loaded.error()).c_str());
        return false;
    }
    out.name = name;
    out.colours.push_back(std::move(loaded->red));
    if (!loaded->format.grey()) {
        out.colours.push_back(std::move(loaded->green));
        out.colours.push_back(std::move(loaded->blue));
    }
    return true;
}

void Range(const FloatPlane& p, float& low, float& high, bool& finite)
{
    for (std::size_t i = 0; i < p.count(); ++i) {
        const float v = p.data[i];
        finite = finite && std::isfinite(v);
        low = std::min(low, v);
        high = std::max(high, v);
    }
}

void Sweep(FilterEngine& engine, const Planes& picture, float step, std::int32_t iterations, bool spaceControl)
{
    float low = std::numeric_limits<float>::max(), high = -low;
    bool finite = true;
    for (const FloatPlane& p : picture.colours)
        Range(p, low, high, finite);
    FilterParameters parameters;
    parameters.timeStep = step;
    parameters.spaceControl = spaceControl;
    std::vector<FloatPlane> current(picture.colours.size()), next(picture.colours.size());
    for (std::size_t c = 0; c < current.size(); ++c)
        current[c].CopyFrom(picture.colours[c]);
    double worst = 0.0, worstLow = low, worstHigh = high;
    std::int32_t worstAt = 0;
    const double marks[] = {64.0, 255.0, 1000.0};
    std::int32_t passed[3] = {0, 0, 0};
    std::int32_t notFinite = 0;
    for (std::int32_t i = 1; i <= iterations && notFinite == 0; ++i) {
        float l = std::numeric_limits<float>::max(), hi = -l;
        bool f = true;
        for (std::size_t c = 0; c < current.size(); ++c) {
            engine.FilterStep(picture.colours[c], current[c], next[c], parameters);
            Range(next[c], l, hi, f);
            std::swap(current[c], next[c]);
        }
        if (!f) {
            notFinite = i;
            break;
        }
        const double excess = std::max(double(low) - double(l), double(hi) - double(high));
        if (excess > worst) {
            worst = excess;
            worstAt = i;
        }
        worstLow = std::min(worstLow, double(l));
        worstHigh = std::max(worstHigh, double(hi));
        for (int m = 0; m < 3; ++m)
            if (passed[m] == 0 && excess > marks[m])
                passed[m] = i;
    }
    std::printf("%-28s step %5.2f  loaded %7.1f..%7.1f  reached %12.1f..%12.1f  excess %12.1f at %4d  "
                ">64 at %4d  >255 at %4d  >1000 at %4d  not finite at %4d\n",
                picture.name.c_str(), double(step), double(low), double(high), worstLow, worstHigh, worst, worstAt,
                passed[0], passed[1], passed[2], notFinite);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    std::int32_t iterations = 1000;
    std::vector<float> steps{0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 4.0f, 5.0f, 7.0f, 10.0f};
    bool spaceControl = true;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--iterations" && i + 1 < argc) {
            iterations = std::atoi(argv[++i]);
        } else if (a == "--steps" && i + 1 < argc) {
            steps.clear();
            std::string list = argv[++i];
            for (std::size_t at = 0; at < list.size();) {
                const std::size_t comma = std::min(list.find(',', at), list.size());
                steps.push_back(std::strtof(list.substr(at, comma - at).c_str(), nullptr));
                at = comma + 1;
            }
        } else if (a == "--no-space-control") {
            spaceControl = false;
        } else {
            names.push_back(a);
        }
    }
    if (names.empty()) {
        std::fprintf(stderr, "usage: %s [--iterations N] [--steps 1,2,5] [--no-space-control] PICTURE...\n", argv[0]);
        return 2;
    }
    FilterEngine engine;
    for (const std::string& name : names) {
        Planes picture;
        if (!Load(name, picture))
            return 1;
        for (float step : steps)
            Sweep(engine, picture, step, iterations, spaceControl);
    }
    return 0;
}
