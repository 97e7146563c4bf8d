#include "progress_text.h"

#include <array>
#include <cmath>

namespace progress_text {

namespace {

using progress::Report;
using progress::Step;

constexpr std::chrono::seconds kTimeLeftAfter{10};

std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n);
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), " ");
    }
    return digits;
}

// Whole units, or tenths with a decimal comma while the total is under ten of them; done
// and total are rounded alike, so that a finished step shows the two equal.
std::string in_unit(std::uint64_t bytes, double unit, bool tenths) {
    if (!tenths) {
        return grouped(static_cast<std::uint64_t>(std::llround(static_cast<double>(bytes) / unit)));
    }
    const auto scaled =
        static_cast<std::uint64_t>(std::llround(static_cast<double>(bytes) * 10 / unit));
    return grouped(scaled / 10) + "," + std::to_string(scaled % 10);
}

std::string bytes_amount(std::uint64_t done, std::uint64_t total) {
    static const std::array<const char*, 4> kUnits = {"Б", "КБ", "МБ", "ГБ"};
    std::size_t unit = 0;
    double size = 1;
    while (unit + 1 < kUnits.size() && static_cast<double>(total) >= size * 1024) {
        size *= 1024;
        ++unit;
    }
    const bool tenths = unit > 0 && std::llround(static_cast<double>(total) * 10 / size) < 100;
    return in_unit(done, size, tenths) + " из " + in_unit(total, size, tenths) + " " + kUnits[unit];
}

// "из 1 файла", "из 21 файла", but "из 11 файлов", "из 4 000 файлов".
const char* files_word(std::uint64_t n) {
    return n % 10 == 1 && n % 100 != 11 ? "файла" : "файлов";
}

const char* step_name(Step step) {
    switch (step) {
    case Step::sorting:
        return "Сортировка";
    case Step::packing:
        return "Архивирование";
    case Step::restoring:
    case Step::unpacking:
        break;
    }
    return "Возврат";
}

std::string with_time_left(const std::string& text, const Report& report) {
    const std::string left = time_left(report);
    return left.empty() ? text : text + ", " + left;
}

} // namespace

std::string amount(const Report& report) {
    if (report.step == Step::sorting || report.step == Step::restoring) {
        return grouped(report.done) + " из " + grouped(report.total) + " " +
               files_word(report.total);
    }
    return bytes_amount(report.done, report.total);
}

int percent(const Report& report) {
    if (report.total == 0 || report.done >= report.total) {
        return 100;
    }
    return static_cast<int>(static_cast<double>(report.done) * 100 /
                            static_cast<double>(report.total));
}

std::string time_left(const Report& report) {
    if (report.elapsed < kTimeLeftAfter || report.done == 0 || report.done >= report.total) {
        return {};
    }
    const double seconds = std::chrono::duration<double>(report.elapsed).count() *
                           static_cast<double>(report.total - report.done) /
                           static_cast<double>(report.done);
    if (seconds < 60) {
        const auto fives = std::max<long long>(1, std::llround(seconds / 5));
        return "осталось около " + std::to_string(fives * 5) + " с";
    }
    const auto minutes = std::max<long long>(1, std::llround(seconds / 60));
    if (minutes < 60) {
        return "осталось около " + std::to_string(minutes) + " мин";
    }
    const std::string hours = "осталось около " + std::to_string(minutes / 60) + " ч";
    return minutes % 60 == 0 ? hours : hours + " " + std::to_string(minutes % 60) + " мин";
}

std::string window_text(const Report& report) {
    return with_time_left(std::string(step_name(report.step)) + ": " + amount(report), report);
}

std::string terminal_text(const Report& report) {
    return with_time_left(std::string(step_name(report.step)) + ": " +
                              std::to_string(percent(report)) + "% (" + amount(report) + ")",
                          report);
}

} // namespace progress_text
