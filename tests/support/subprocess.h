#ifndef CMS_TEST_SUBPROCESS_H
#define CMS_TEST_SUBPROCESS_H

// Child processes for tests: start with arguments, extra environment, working
// directory and output files; wait with a time-out; kill. Every wait is bounded.

#include <sys/types.h>

#include <string>
#include <vector>

namespace cms {
namespace test {

struct SpawnOptions {
    std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no '/'
    std::vector<std::string> env;   // "NAME=value", added to (or replacing in) the current environment
    std::string workdir;            // empty: the current one
    std::string stdout_path;        // empty: inherited
    std::string stderr_path;        // empty: inherited; equal to stdout_path: both in one file
};

class Subprocess {
public:
    Subprocess() = default;
    ~Subprocess();  // kills and reaps a child still running
    Subprocess(const Subprocess &) = delete;
    Subprocess &operator=(const Subprocess &) = delete;

    bool Start(const SpawnOptions &opts, std::string *error = nullptr);
    // True when the child ended within timeout_ms; *status gets the waitpid status.
    bool Wait(int timeout_ms, int *status = nullptr);
    // Sends sig, then (for a polite signal) waits up to grace_ms before SIGKILL.
    void Kill(int sig = 9, int grace_ms = 2000);
    // Sends SIGSTOP and waits up to timeout_ms until every thread of the child
    // has stopped: the signal only asks, and on a busy machine a thread can
    // still run (answer a datagram, say) well after kill returns.
    bool Stop(int timeout_ms);
    bool Running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Exit code after a successful Wait (-1 when it died of a signal).
    int ExitCode() const { return exit_code_; }

private:
    pid_t pid_ = -1;
    int exit_code_ = -1;
};

// The limit of a command that is to finish (an encoder making a fixture, a
// probe, ip or iptables): it only ends a hang. A machine busy with other
// builds runs such a command many times slower than a quiet one (a 4K
// encode of 3 s took over a minute at a load of 65 on 8 cores).
constexpr int kCommandLimitMs = 600000;

// Runs argv to the end (at most timeout_ms, then killed); stdout and stderr
// together land in *output when given. Answers the exit code, -1 on failure
// or time-out.
int RunCommand(const std::vector<std::string> &argv, int timeout_ms = kCommandLimitMs, std::string *output = nullptr);

std::string ReadFile(const std::string &path);

// A fresh directory under TMPDIR (or /tmp), removed by its destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string File(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace test
}  // namespace cms

#endif
