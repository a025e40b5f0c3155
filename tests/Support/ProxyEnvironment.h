#pragma once
// Gives a test a proxy environment of its own: every proxy variable cleared,
// GNOME's settings read from a key file in a temporary folder (empty: mode
// none), and everything put back at the end.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

class ScopedProxyEnvironment {
public:
    ScopedProxyEnvironment()
    {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/proxyenv-XXXXXX";
        if (mkdtemp(pattern.data())) folder_ = pattern;
        for (const char* name : kNames) Save(name);
        for (const char* name : kNames) unsetenv(name);
        Save("GSETTINGS_BACKEND");
        Save("XDG_CONFIG_HOME");
        setenv("GSETTINGS_BACKEND", "keyfile", 1);
        setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
    }
    ~ScopedProxyEnvironment()
    {
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }
    ScopedProxyEnvironment(const ScopedProxyEnvironment&) = delete;
    ScopedProxyEnvironment& operator=(const ScopedProxyEnvironment&) = delete;

    void Set(const char* name, const char* value) { setenv(name, value, 1); }

    // GNOME settings as key file text: groups such as [system/proxy].
    void SetGnome(const std::string& keyfile)
    {
        std::filesystem::create_directories(folder_ + "/glib-2.0/settings");
        std::ofstream(folder_ + "/glib-2.0/settings/keyfile") << keyfile;
    }

    static constexpr const char* kNames[] = {
        "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};

private:
    void Save(const char* name)
    {
        const char* value = getenv(name);
        saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }

    std::string folder_;
    std::map<std::string, std::optional<std::string>> saved_;
};
