// A stand-in for the tunnel core in the service's tests: "run -c FILE" copies the file's text to the
// report file named by FAKE_CORE_REPORT (with its pid and working directory), then runs until SIGTERM.
// FAKE_CORE_EXIT_AFTER_MS makes it end by itself.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace {
volatile std::sig_atomic_t g_terminated = 0;
void onTerm(int) {
    g_terminated = 1;
}
} // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::string(argv[1]) != "run" || std::string(argv[2]) != "-c")
        return 2;
    std::ifstream config(argv[3]);
    if (!config)
        return 3;
    std::stringstream text;
    text << config.rdbuf();
    const char* reportPath = std::getenv("FAKE_CORE_REPORT");
    char cwd[4096] = {};
    if (reportPath) {
        std::ofstream report(reportPath, std::ios::trunc);
        report << ::getpid() << '\n' << (::getcwd(cwd, sizeof cwd) ? cwd : "") << '\n' << text.str();
    }
    std::signal(SIGTERM, onTerm);
    const char* exitAfter = std::getenv("FAKE_CORE_EXIT_AFTER_MS");
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(exitAfter ? std::atol(exitAfter) : 1000L * 3600);
    while (!g_terminated && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (g_terminated && reportPath) {
        std::ofstream report(reportPath, std::ios::app);
        report << "\nterminated\n";
    }
    return 0;
}
