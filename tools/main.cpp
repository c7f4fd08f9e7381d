#include "tools/BatchOptions.h"
#include "tools/BatchRun.h"
#include "tools/MultiBatch.h"

#include <cstdlib>
#include <iostream>
#include <unistd.h>

int main(int argc, char** argv)
{
    using namespace sorvane::batch;
    const CommandLine cl = ParseCommandLine(std::vector<std::string>(argv, argv + argc), std::getenv("SORVANE_THREADS"),
                                            ::isatty(STDERR_FILENO) == 1);
    std::cout << cl.out << std::flush;
    std::cerr << cl.err << std::flush;
    switch (cl.action) {
    case CommandLine::Action::Run: return RunBatch(cl.options, std::cerr);
    case CommandLine::Action::RunMany: return RunMany(cl.options, cl.many, std::cerr);
    case CommandLine::Action::Info: return RunInfo(cl.infoFile, std::cout);
    case CommandLine::Action::Exit: break;
    }
    return cl.exitCode;
}
