#include "tools/BatchOptions.h"
#include "tools/BatchRun.h"
#include "tools/MultiBatch.h"
#include "io/OutputFile.h"
#include "filter/ThreadPolicy.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <system_error>
#include <unistd.h>

int main(int argc, char** argv)
{
    using namespace sorvane::batch;
    // Everything, the command line included, inside the handlers that turn
    // an allocation failure, or any other exception, into the tool's own
    // message and status.
    try {
        // Before any thread: the signals that end a run wait for the one
        // thread that removes the temporaries first.
        try {
            sorvane::StartSignalWatcher();
        } catch (const std::system_error& e) {
            std::cerr << "sorvane-batch: cannot start: " << e.what() << std::endl;
            return kExitFailed;
        }
        // Under ulimit -v the run's threads are counted and started now,
        // while the address space is free (filter/ThreadPolicy.h).
        sorvane::MachineThreads();
        const CommandLine cl = ParseCommandLine(std::vector<std::string>(argv, argv + argc),
                                                std::getenv("SORVANE_THREADS"), ::isatty(STDERR_FILENO) == 1);
        std::cout << cl.out << std::flush;
        std::cerr << cl.err << std::flush;
        // --threads (or SORVANE_THREADS, already checked) for every pass of
        // the run, reading and writing the files included.
        sorvane::SetProcessThreads(cl.options.threads);
        switch (cl.action) {
        case CommandLine::Action::Run: return RunBatch(cl.options, std::cerr);
        case CommandLine::Action::RunMany: return RunMany(cl.options, cl.many, std::cerr);
        case CommandLine::Action::Info: return RunInfo(cl.infoFile, std::cout, std::cerr);
        case CommandLine::Action::Exit: break;
        }
        return cl.exitCode;
    } catch (const std::bad_alloc&) {
        // stdio, not the streams: nothing here may need memory.
        std::fflush(stdout);
        std::fputs("sorvane-batch: Out of memory.\n", stderr);
        return kExitOutOfMemory;
    } catch (const std::exception& e) {
        // Whatever else escapes is a failed run with its reason, never a terminate.
        std::fflush(stdout);
        std::fprintf(stderr, "sorvane-batch: %s\n", e.what());
        return kExitFailed;
    } catch (...) {
        std::fflush(stdout);
        std::fputs("sorvane-batch: unexpected error\n", stderr);
        return kExitFailed;
    }
}
