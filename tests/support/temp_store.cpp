#include "support/temp_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>
#include <system_error>

#include "gateway/weather.h"
#include "platform/posix/paths.h"

namespace orvane::test {

namespace fs = std::filesystem;

namespace {
constexpr const char* kVariables[] = {
    "HOME",           "XDG_DATA_HOME",   "XDG_CONFIG_HOME",        "XDG_STATE_HOME",
    "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "ORVANE_WEATHER_BASE_URL"};
// Code under test may look up the weather (the persona context does): it
// goes to a loopback port nobody listens on, unless a test chose a server.
constexpr const char* kNoWeatherServer = "http://127.0.0.1:9";
}  // namespace

TempHome::TempHome() {
    std::string pattern = (fs::temp_directory_path() / "orvane-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    root_ = pattern;
    for (const char* name : kVariables) {
        const char* value = getenv(name);
        saved_env_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    const std::pair<const char*, fs::path> layout[] = {
        {"HOME", root_},
        {"XDG_DATA_HOME", root_ / "data"},
        {"XDG_CONFIG_HOME", root_ / "config"},
        {"XDG_STATE_HOME", root_ / "state"},
        {"XDG_CACHE_HOME", root_ / "cache"},
        {"XDG_RUNTIME_DIR", root_ / "run"},
    };
    for (const auto& [name, dir] : layout) {
        setenv(name, dir.c_str(), 1);
    }
    setenv("ORVANE_WEATHER_BASE_URL", kNoWeatherServer, 0);
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
}

TempHome::~TempHome() {
    // Fetches started under this home end before its environment goes.
    gateway::wait_for_weather_fetches();
    for (const auto& [name, value] : saved_env_) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
}

fs::path TempHome::data_dir() const {
    return platform::data_dir();
}

fs::path TempHome::db_path() const {
    return storage::Store::db_path_in(data_dir());
}

TempStore::TempStore() {
    auto opened = storage::Store::open(home_.db_path(), keys_);
    if (!opened) {
        ADD_FAILURE() << "Store::open failed: " << opened.error().display();
        throw std::runtime_error(opened.error().display());
    }
    store_ = std::move(*opened);
}

void TempStore::refuse_writes(bool refuse) {
    auto done = store_->with_connection([refuse](storage::sql::Connection& c) {
        return c.exec(refuse ? "PRAGMA query_only = 1;" : "PRAGMA query_only = 0;");
    });
    EXPECT_TRUE(done) << done.error().display();
}

}  // namespace orvane::test
