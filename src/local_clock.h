// Local calendar time as the archiver compares it: a naive local date and time.
#pragma once

#include <compare>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

struct LocalDateTime {
    int year = 0;
    int month = 0; // 1..12
    int day = 0;   // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    long nanosecond = 0;

    auto operator<=>(const LocalDateTime&) const = default;
};

// The current local date and time.
LocalDateTime local_now();

// A file time as local date and time; nullopt when the platform cannot convert it.
// file_time_type::max(), a time past what the clock type holds, is later than any date.
std::optional<LocalDateTime> to_local(std::filesystem::file_time_type time);

// The same time of day, `days` calendar days earlier.
LocalDateTime days_before(const LocalDateTime& t, int days);

// "dd.mm.yyyy".
std::string format_date(const LocalDateTime& t);
