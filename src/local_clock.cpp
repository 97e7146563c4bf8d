#include "local_clock.h"

#include "platform.h"

#include <chrono>
#include <cstdio>
#include <limits>

namespace {

LocalDateTime from_tm(const std::tm& tm, long nanosecond) {
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
            tm.tm_min,         tm.tm_sec,     nanosecond};
}

std::optional<LocalDateTime> to_local(std::chrono::system_clock::time_point t) {
    const auto since_epoch = t.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    const auto tm = platform::local_time(static_cast<std::time_t>(seconds.count()));
    if (!tm) {
        return std::nullopt;
    }
    return from_tm(*tm, static_cast<long>(nanos.count()));
}

// What the platform gives for a time later than the clock type holds: later than any other.
constexpr LocalDateTime kNever{std::numeric_limits<int>::max(), 12, 31, 23, 59, 59, 999'999'999};

} // namespace

LocalDateTime local_now() {
    // The clock's own time always converts; fall back to the epoch only in theory.
    return to_local(std::chrono::system_clock::now()).value_or(LocalDateTime{1970, 1, 1});
}

std::optional<LocalDateTime> to_local(std::filesystem::file_time_type time) {
    if (time == std::filesystem::file_time_type::max()) {
        return kNever;
    }
    return to_local(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::file_clock::to_sys(time)));
}

LocalDateTime days_before(const LocalDateTime& t, int days) {
    using namespace std::chrono;
    const year_month_day date{year{t.year}, month{static_cast<unsigned>(t.month)},
                              day{static_cast<unsigned>(t.day)}};
    const year_month_day earlier{sys_days{date} - std::chrono::days{days}};
    LocalDateTime result = t;
    result.year = static_cast<int>(earlier.year());
    result.month = static_cast<int>(static_cast<unsigned>(earlier.month()));
    result.day = static_cast<int>(static_cast<unsigned>(earlier.day()));
    return result;
}

std::string format_date(const LocalDateTime& t) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02d.%02d.%04d", t.day, t.month, t.year);
    return buffer;
}
