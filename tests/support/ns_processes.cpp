/*
 * Starts each named process with a directory of its own under the set's temporary directory as
 * working directory and one file taking both stdout and stderr. The actual spawn goes to the
 * subclass's SpawnIn. Both waits re-read that file every 20 ms until they succeed or the bound
 * runs out.
 */
#include "ns_processes.h"

#include <sys/stat.h>

#include "wait.h"

namespace cms {
namespace test {

Subprocess *ProcessSet::Start(int member, const std::string &name, std::vector<std::string> argv,
                              std::vector<std::string> env)
{
    std::string dir = tmp_.File(name);
    mkdir(dir.c_str(), 0755);
    SpawnOptions o;
    o.argv = std::move(argv);
    o.env = std::move(env);
    o.workdir = dir;
    // One path for both streams makes Subprocess duplicate stdout onto stderr, so the two
    // interleave in one file.
    o.stdout_path = o.stderr_path = Out(name);
    std::string err;
    Subprocess *p = SpawnIn(member, o, &err);
    EXPECT_NE(p, nullptr) << err;
    return p;
}

bool ProcessSet::WaitLine(const std::string &name, const std::string &line, int count, int timeout_ms)
{
    return WaitFor([&] { return CountLines(Read(name), line) >= count; }, timeout_ms, 20);
}

bool ProcessSet::WaitText(const std::string &name, const std::string &text, int timeout_ms)
{
    return WaitFor([&] { return Contains(Read(name), text); }, timeout_ms, 20);
}

}  // namespace test
}  // namespace cms
