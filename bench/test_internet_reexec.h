#pragma once

// Benchmarks that need the test internet run themselves again inside tests/e2e/test_internet (root),
// with the build tree's certificates.

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <QString>

namespace tavrin::bench {

// True inside the test internet. Outside it replaces this process with the same command run inside,
// and returns false only when that cannot be started (after printing why).
inline bool runInsideTestInternet(int argc, char** argv) {
    if (qEnvironmentVariable("TAVRIN_TEST_INTERNET") == QLatin1String("1"))
        return true;
    namespace fs = std::filesystem;
    // Not __FILE__: a cached build compiles with paths relative to the build folder.
    const fs::path sourceRoot = TAVRIN_SOURCE_DIR;
    const fs::path self = fs::canonical("/proc/self/exe");
    std::string script = (sourceRoot / "tests/e2e/test_internet").string();
    std::string pki = (self.parent_path().parent_path() / "test_internet_pki").string();
    std::string selfPath = self.string();
    std::vector<char*> args{script.data(), const_cast<char*>("--pki"), pki.data(), const_cast<char*>("--"),
                            selfPath.data()};
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(script.c_str(), args.data());
    std::perror("test_internet");
    return false;
}

} // namespace tavrin::bench
