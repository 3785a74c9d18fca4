#pragma once
// Sets TZ for one test and puts the previous value back. Changes the process
// environment: use it from the test's thread only.

#include <stdlib.h>
#include <time.h>

#include <ctime>

#include <cstdint>
#include <optional>
#include <string>

namespace orvane::test {

class ScopedTz {
public:
    explicit ScopedTz(const char* zone) {
        if (const char* old = getenv("TZ")) {
            previous_ = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTz() {
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ScopedTz(const ScopedTz&) = delete;
    ScopedTz& operator=(const ScopedTz&) = delete;

private:
    std::optional<std::string> previous_;
};

// The Unix time of a wall-clock reading taken as UTC, whatever TZ says.
inline std::int64_t utc(int year, int month, int day, int hour, int minute = 0, int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace orvane::test
