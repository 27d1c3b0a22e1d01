/*
 * Writes the core's configuration file, starts the core from a digest-checked descriptor and stops
 * it together with its process group. launch hands launchHere to the one JobThread, which hashes
 * the file, forks and waits on a pipe to learn whether the exec worked; the caller gets an object
 * that owns the child, or null. The child learns of its configuration only by path, so writeConfig
 * has to come before launch.
 */
#include "posix/posix_core_host.h"

#include "names.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tavrin::service {

namespace {

constexpr std::string_view kCoreFileName = "sing-box";

} // namespace

bool writeAll(int fd, std::string_view data, bool socket) {
    while (!data.empty()) {
        // A socket whose peer has gone must fail the write, not raise SIGPIPE.
        const auto n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                              : ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(std::size_t(n));
    }
    return true;
}

namespace {

// Only expected is folded to lower case, since sha256Hex already writes a to f. Two empty strings
// would match here, which is why launchHere turns away an empty setting before it calls this.
bool sameDigest(std::string_view actual, std::string_view expected) {
    if (actual.size() != expected.size())
        return false;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const char e = expected[i] >= 'A' && expected[i] <= 'F' ? char(expected[i] - 'A' + 'a') : expected[i];
        if (actual[i] != e)
            return false;
    }
    return true;
}

// Owns one child until it is reaped. _pid becomes -1 at that moment, because the number may then
// pass to another process and must not be signalled or waited for again.
class PosixCoreProcess final : public CoreProcess {
public:
    explicit PosixCoreProcess(pid_t pid) : _pid(pid) {}
    ~PosixCoreProcess() override {
        if (_pid > 0)
            terminate();
    }

    bool running() override {
        if (_pid <= 0)
            return false;
        // This call also reaps a core that has ended. Zero means it still runs; an error counts as
        // ended, like a reaped child.
        const auto r = ::waitpid(_pid, nullptr, WNOHANG);
        if (r == 0)
            return true;
        _pid = -1;
        return false;
    }

    void terminate() override {
        if (_pid <= 0)
            return;
        // The core leads its own group, so helpers it started go with it.
        ::kill(-_pid, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + kCoreStopWait;
        while (std::chrono::steady_clock::now() < until) {
            // The core itself has gone, but helpers in its group may have outlived SIGTERM, so the
            // group still gets SIGKILL.
            if (::waitpid(_pid, nullptr, WNOHANG) != 0) {
                ::kill(-_pid, SIGKILL);
                _pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(-_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
        _pid = -1;
    }

private:
    pid_t _pid;
};

} // namespace

// mkdir applies mode only to a folder it creates, so an existing one has its owner and bits
// checked here as well. lstat keeps a symbolic link from passing for the folder.
bool ensureOwnedFolder(const std::string& dir, unsigned mode, bool privateOnly) {
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    // Mode 0755 passes the 022 mask, which looks at write bits alone, and fails 077, which allows
    // group and others nothing.
    return (st.st_mode & (privateOnly ? 077u : 022u)) == 0;
}

std::string sha256Hex(int fd) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx)
        return {};
    // The rewind makes the digest cover the whole file wherever the descriptor stood; afterwards
    // the offset is left where reading stopped.
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 && ::lseek(fd, 0, SEEK_SET) == 0;
    std::array<char, 65536> buffer{};
    while (ok) {
        const auto n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        ok = EVP_DigestUpdate(ctx, buffer.data(), std::size_t(n)) == 1;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest.data(), &length) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // The high half of each byte comes first, so 0xA7 becomes "a7" and the 32 bytes of SHA-256
    // become 64 characters.
    for (unsigned i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xF]);
    }
    return out;
}

std::string PosixCoreHost::configPath() const {
    return _settings.stateDir + "/" + std::string(kConfigFileName);
}

std::string corePath(const std::string& coreDir) {
    return coreDir + "/" + std::string(kCoreFileName);
}

std::string PosixCoreHost::corePath() const {
    return service::corePath(_settings.coreDir);
}

bool PosixCoreHost::writeConfig(const std::string& document) {
    if (!ensureOwnedFolder(_settings.stateDir, 0700, true))
        return false;
    const auto path = configPath();
    ::unlink(path.c_str());
    // O_EXCL demands a new file after the unlink, so the document never lands in an existing one
    // with other permissions or through a link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = writeAll(fd, document, false);
    // close stands first so that the descriptor is released even after a failed write, and its own
    // error counts as a failure too.
    return ::close(fd) == 0 && ok;
}

void PosixCoreHost::removeConfig() {
    ::unlink(configPath().c_str());
}

JobThread::JobThread() {
    _thread = std::thread([this] {
        std::unique_lock guard(_lock);
        for (;;) {
            // The !_done part keeps a finished job from running again before run has cleared _job.
            // The job itself runs with _lock held, so it must not call run.
            _changed.wait(guard, [&] { return _quit || (_job && !_done); });
            if (_quit)
                return;
            (*_job)();
            _done = true;
            _changed.notify_all();
        }
    });
}

JobThread::~JobThread() {
    {
        std::lock_guard guard(_lock);
        _quit = true;
    }
    _changed.notify_all();
    _thread.join();
}

// Keeps only the address of job, which stays valid because run does not return before the job is
// done. A second caller waits until the first has cleared _job; workers and callers share one
// condition, hence notify_all.
void JobThread::run(const std::function<void()>& job) {
    std::unique_lock guard(_lock);
    _changed.wait(guard, [&] { return _job == nullptr; });
    _job = &job;
    _done = false;
    _changed.notify_all();
    _changed.wait(guard, [&] { return _done; });
    _job = nullptr;
    _changed.notify_all();
}

std::unique_ptr<CoreProcess> PosixCoreHost::launch() {
    // The delay passes on the caller's thread, so it does not occupy the launcher.
    if (_settings.launchDelay.count() > 0)
        std::this_thread::sleep_for(_settings.launchDelay);
    std::unique_ptr<CoreProcess> process;
    _launcher.run([&] { process = launchHere(); });
    return process;
}

std::unique_ptr<CoreProcess> PosixCoreHost::launchHere() {
    if (_settings.coreDigest.empty())
        return nullptr;
    const auto core = corePath();
    // The file checked is the file run: it is hashed and executed through the same descriptor.
    const int coreFd = ::open(core.c_str(), O_RDONLY | O_CLOEXEC);
    if (coreFd < 0)
        return nullptr;
    struct stat st {};
    if (::fstat(coreFd, &st) != 0 || !S_ISREG(st.st_mode) ||
        !sameDigest(sha256Hex(coreFd), _settings.coreDigest)) {
        ::close(coreFd);
        return nullptr;
    }
    // Built before the fork because the child may not allocate memory; argv only borrows the
    // characters of core and config.
    const auto config = configPath();
    std::vector<char*> argv{const_cast<char*>(core.c_str()), const_cast<char*>("run"),
                            const_cast<char*>("-c"), const_cast<char*>(config.c_str()), nullptr};
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(coreFd);
        return nullptr;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended before prctl took effect, no death signal would come. A changed
        // parent number reveals that, and the child leaves.
        if (::getppid() != parent)
            ::_exit(127);
        // The signal mask survives an exec. The service blocks SIGTERM for itself, and a core that
        // inherited this would leave terminate's SIGTERM pending.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        if (::chdir(_settings.coreDir.c_str()) == 0)
            ::fexecve(coreFd, argv.data(), environ);
        // Reached when chdir or the exec failed; errno is copied before write can change it.
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    ::close(coreFd);
    if (pid < 0) {
        ::close(report[0]);
        return nullptr;
    }
    // The report pipe closes on a successful exec and carries errno otherwise.
    int error = 0;
    ssize_t n;
    // The parent's own write end had to be closed first, or this read would never see the end of
    // the pipe after a successful exec.
    do {
        n = ::read(report[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    auto process = std::make_unique<PosixCoreProcess>(pid);
    if (n > 0)
        return nullptr; // the destructor reaps the child
    return process;
}

} // namespace tavrin::service
