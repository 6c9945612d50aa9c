/*
 * Starts children with posix_spawnp, laying extra environment entries over the inherited ones and
 * redirecting output through spawn file actions. Wait polls waitpid without blocking every 5 ms,
 * so no wait is unbounded. RunCommand builds on Subprocess, with a temporary file as the combined
 * output. TempDir removes its directory by running rm through RunCommand.
 */
#include "subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "thread_watch.h"
#include "wait.h"

extern char **environ;

namespace cms {
namespace test {

namespace {

void SleepMs(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// An extra entry drops every inherited variable whose text before '=' matches. The extras are then
// appended in their own order. Example: extra CMS_X=value drops an inherited CMS_X=old.
std::vector<std::string> MergedEnv(const std::vector<std::string> &extra)
{
    std::vector<std::string> out;
    for (char **e = environ; e && *e; ++e) {
        std::string kv(*e);
        std::string key = kv.substr(0, kv.find('='));
        bool replaced = false;
        for (const auto &x : extra)
            if (x.substr(0, x.find('=')) == key) replaced = true;
        if (!replaced) out.push_back(kv);
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// The pointers stay valid only while v lives unchanged, so Start keeps args and env alive across
// posix_spawnp.
std::vector<char *> CStrings(std::vector<std::string> &v)
{
    std::vector<char *> out;
    for (auto &s : v) out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

}  // namespace

Subprocess::~Subprocess()
{
    if (Running()) Kill(SIGKILL);
}

bool Subprocess::Start(const SpawnOptions &opts, std::string *error)
{
    if (Running() || opts.argv.empty()) {
        if (error) *error = Running() ? "already running" : "no program";
        return false;
    }
    std::vector<std::string> args = opts.argv;
    std::vector<std::string> env = MergedEnv(opts.env);
    std::vector<char *> argv = CStrings(args);
    std::vector<char *> envp = CStrings(env);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in order, so this chdir happens first and relative output paths resolve
    // against workdir.
    if (!opts.workdir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.workdir.c_str());
    const int flags = O_WRONLY | O_CREAT | O_TRUNC;  // must survive the exec
    if (!opts.stdout_path.empty()) posix_spawn_file_actions_addopen(&fa, 1, opts.stdout_path.c_str(), flags, 0644);
    if (!opts.stderr_path.empty()) {
        // dup2 shares one open file, so the two streams write at one offset instead of overwriting
        // each other as two O_TRUNC opens would.
        if (opts.stderr_path == opts.stdout_path)
            posix_spawn_file_actions_adddup2(&fa, 1, 2);
        else
            posix_spawn_file_actions_addopen(&fa, 2, opts.stderr_path.c_str(), flags, 0644);
    }
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns the error number rather than setting errno, hence strerror(rc).
    if (rc != 0) {
        if (error) *error = std::string("spawn ") + opts.argv[0] + ": " + strerror(rc);
        return false;
    }
    pid_ = pid;
    exit_code_ = -1;
    return true;
}

bool Subprocess::Wait(int timeout_ms, int *status)
{
    if (!Running()) return true;
    const long long deadline = static_cast<long long>(NowMs()) + timeout_ms;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        // ECHILD means the child is already reaped. The object is then marked ended with exit code
        // -1, and a caller's *status gets 0.
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            exit_code_ = (r == pid_ && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
            pid_ = -1;
            if (status) *status = st;
            return true;
        }
        if (static_cast<long long>(NowMs()) >= deadline) return false;
        SleepMs(5);
    }
}

bool Subprocess::Stop(int timeout_ms)
{
    // Stop does not reap the child, so Running stays true.
    if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return false;
    return WaitFor([&] { return AllThreadsStopped(pid_); }, timeout_ms, 1);
}

void Subprocess::Kill(int sig, int grace_ms)
{
    if (!Running()) return;
    kill(pid_, sig);
    // For SIGKILL the grace wait is skipped. With any other signal, a child that ends within
    // grace_ms is reaped and no SIGKILL follows.
    if (sig != SIGKILL && Wait(grace_ms)) return;
    if (sig != SIGKILL) kill(pid_, SIGKILL);
    Wait(10000);  // SIGKILL cannot be ignored; this only reaps
}

int RunCommand(const std::vector<std::string> &argv, int timeout_ms, std::string *output)
{
    char path[] = "/tmp/cms_cmd_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return -1;
    close(fd);
    SpawnOptions opts;
    opts.argv = argv;
    opts.stdout_path = opts.stderr_path = path;
    Subprocess p;
    std::string err;
    int code = -1;
    if (!p.Start(opts, &err)) {
        if (output) *output = err;
    } else {
        // On time-out the child is killed and reaped and code stays -1. Output still gets whatever
        // was written.
        if (p.Wait(timeout_ms))
            code = p.ExitCode();
        else
            p.Kill(SIGKILL);
        if (output) *output = ReadFile(path);
    }
    unlink(path);
    return code;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/cms_test_XXXXXX";
    // When mkdtemp fails, path_ stays empty and the destructor removes nothing.
    if (mkdtemp(&tmpl[0]) != nullptr) path_ = tmpl;
}

TempDir::~TempDir()
{
    if (!path_.empty()) RunCommand({"rm", "-rf", "--", path_}, 20000);
}

}  // namespace test
}  // namespace cms
