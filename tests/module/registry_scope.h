// A class registry of the test's own: a fresh temporary directory that
// POPCLIENT_CLASS_REGISTRY points into for the scope's life.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

class RegistryScope {
public:
    RegistryScope() {
        char pattern[] = "/tmp/popclient-registry-XXXXXX";
        directory_ = ::mkdtemp(pattern);
        path_ = directory_ + "/classes.reg";
        ::setenv("POPCLIENT_CLASS_REGISTRY", path_.c_str(), 1);
    }
    ~RegistryScope() {
        ::unsetenv("POPCLIENT_CLASS_REGISTRY");
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    RegistryScope(const RegistryScope&) = delete;
    RegistryScope& operator=(const RegistryScope&) = delete;
    const std::string& Path() const { return path_; }
    const std::string& Directory() const { return directory_; }

private:
    std::string directory_;
    std::string path_;
};
