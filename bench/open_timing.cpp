// Time to open a picture through the format helper against the module loaded
// in this process (a timed run, no Google Benchmark):
//   sorvane_open_timing FILE [ROUNDS]
// Each round opens the file once in each mode, in turns, after one untimed
// open that starts the helper and loads the codecs; prints the median and
// the fastest of each, and the ratio of the medians.

#include "io/FormatModule.h"
#include "io/PictureFile.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Opens the file `rounds` + 1 times in a child process in the given mode
// (the mode is chosen once per process) and returns the times of all but the first.
std::vector<double> TimesInChild(const char* file, int rounds, bool inProcess)
{
    int pipefd[2];
    if (::pipe(pipefd) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        sorvane::formats::ChooseIsolation(inProcess ? sorvane::formats::Isolation::InProcess
                                                    : sorvane::formats::Isolation::Helper);
        std::vector<double> times;
        for (int i = 0; i <= rounds; ++i) {
            const auto start = std::chrono::steady_clock::now();
            sorvane::Result<sorvane::Picture> loaded = sorvane::LoadPicture(file);
            const bool ok = loaded.ok();
            const sorvane::Picture picture = ok ? std::move(loaded.value()) : sorvane::Picture();
            // Every sample touched once, as the program's first use of the picture does.
            double sum = 0;
            for (const sorvane::FloatPlane* p : {&picture.red, &picture.green, &picture.blue})
                for (std::size_t k = 0; k < p->count(); k += 1024)
                    sum += p->data[k];
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!ok || sum < 0) {
                std::fprintf(stderr, "%s\n", sorvane::PictureStatusText(loaded.error()).c_str());
                ::_exit(1);
            }
            if (i > 0)
                times.push_back(seconds);
        }
        if (sorvane::formats::CurrentIsolation() !=
            (inProcess ? sorvane::formats::Isolation::InProcess : sorvane::formats::Isolation::Helper)) {
            std::fprintf(stderr, "the mode asked for is not available\n");
            ::_exit(1);
        }
        (void)!::write(pipefd[1], times.data(), times.size() * sizeof(double));
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::vector<double> times(static_cast<std::size_t>(rounds));
    std::size_t got = 0;
    for (ssize_t n;
         got < times.size() * sizeof(double) &&
         (n = ::read(pipefd[0], reinterpret_cast<char*>(times.data()) + got, times.size() * sizeof(double) - got)) > 0;)
        got += std::size_t(n);
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (got != times.size() * sizeof(double) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return times;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [ROUNDS]\n", argv[0]);
        return 2;
    }
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
    std::vector<double> in, helper;
    // Alternating processes, so that both modes see the same machine load.
    for (int i = 0; i < rounds; ++i) {
        const std::vector<double> a = TimesInChild(argv[1], 3, true);
        const std::vector<double> b = TimesInChild(argv[1], 3, false);
        if (a.empty() || b.empty())
            return 1;
        in.insert(in.end(), a.begin(), a.end());
        helper.insert(helper.end(), b.begin(), b.end());
    }
    const double mi = Median(in), mh = Median(helper);
    std::printf("in process:  median %.1f ms, fastest %.1f ms\n", mi * 1e3,
                *std::min_element(in.begin(), in.end()) * 1e3);
    std::printf("helper:      median %.1f ms, fastest %.1f ms\n", mh * 1e3,
                *std::min_element(helper.begin(), helper.end()) * 1e3);
    std::printf("helper / in process: %.3f\n", mh / mi);
    return 0;
}
