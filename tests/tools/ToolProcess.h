#pragma once

// Starting a built program from a test and collecting what it wrote.

#include "TestFiles.h"

#include <fcntl.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace sorvane::testing {

using ToolEnv = std::vector<std::pair<std::string, std::string>>;

// Starts `program` with `args`, stdout on .stdout and stderr on .stderr in `dir`,
// SORVANE_THREADS cleared (a test picks its own threads), then `env` set. The
// caller reaps it.
inline pid_t SpawnTool(const std::string& program, const TempDir& dir, const std::vector<std::string>& args,
                       const ToolEnv& env = {})
{
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string outPath = (dir / ".stdout").string(), errPath = (dir / ".stderr").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0)
            ::_exit(126);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::unsetenv("SORVANE_THREADS");
        for (const auto& [name, value] : env)
            ::setenv(name.c_str(), value.c_str(), 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// What a finished SpawnTool run wrote to its stdout and stderr.
inline void ReadToolOutput(const TempDir& dir, std::string& out, std::string& err)
{
    const auto outBytes = ReadBytes(dir / ".stdout"), errBytes = ReadBytes(dir / ".stderr");
    out.assign(outBytes.begin(), outBytes.end());
    err.assign(errBytes.begin(), errBytes.end());
}

} // namespace sorvane::testing
