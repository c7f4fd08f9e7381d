// Soak run: load, filter and save through the image state, as the desktop
// program does, many times in one process, printing the resident memory.
// After the first cycles (the filter's scratch and the allocator's pools
// reach their size) it must stay flat.
//
//   sorvane_soak [picture.bmp] [cycles] [iterations]
#include "state/ImageState.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

class QuietShell : public sorvane::ShellServices {
public:
    void ShowPictureError(const sorvane::PictureError& error) override
    {
        std::fprintf(stderr, "error: %s\n", sorvane::PictureErrorText(error).c_str());
    }
    void UpdateTitle() override {}
    void RedrawView() override {}
    void BeginWaitCursor() override {}
    void EndWaitCursor() override {}
};

long ResidentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace

int main(int argc, char** argv)
{
    const std::filesystem::path picture = argc > 1 ? argv[1] : SORVANE_SOAK_PICTURE;
    const int cycles = argc > 2 ? std::atoi(argv[2]) : 200;
    const int iterations = argc > 3 ? std::atoi(argv[3]) : 1;
    std::string folder = (std::filesystem::temp_directory_path() / "sorvane-soak-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr)
        return 1;
    const std::filesystem::path output = std::filesystem::path(folder) / "soak.bmp";

    QuietShell shell;
    sorvane::ImageState state(shell);
    state.SetIterations(iterations);
    long afterWarmUp = 0, peakAfterWarmUp = 0;
    constexpr int kWarmUp = 10;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        // Alternate with the picture just saved, so each load replaces a picture.
        if (!state.LoadFile(cycle % 2 == 1 || cycle == 2 ? picture : output))
            return 1;
        state.RunFilter();
        if (!state.SaveFile(output))
            return 1;
        const long rss = ResidentKiB();
        if (cycle == kWarmUp)
            afterWarmUp = peakAfterWarmUp = rss;
        if (cycle > kWarmUp && rss > peakAfterWarmUp)
            peakAfterWarmUp = rss;
        if (cycle == 1 || cycle % 20 == 0 || cycle == kWarmUp)
            std::printf("cycle %4d: resident %ld KiB\n", cycle, rss);
    }
    std::printf("%dx%d, %d cycles of load, %d iteration(s), save: resident after cycle %d %ld KiB, "
                "highest after it %ld KiB (+%ld KiB)\n",
                state.outputRed().width, state.outputRed().height, cycles, iterations, kWarmUp, afterWarmUp,
                peakAfterWarmUp, peakAfterWarmUp - afterWarmUp);
    std::filesystem::remove_all(folder);
    return 0;
}
