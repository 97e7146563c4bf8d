// A progress report in words, as the window and the terminal show it: Russian number forms
// (a space between thousands, a decimal comma) and units Б, КБ, МБ, ГБ.
#pragma once

#include "progress.h"

#include <cstdint>
#include <string>

namespace progress_text {

// "1 200 из 4 000 файлов", "1,2 из 5,4 ГБ".
std::string amount(const progress::Report& report);

// The share done in whole percent, 0 to 100; a step with nothing to do is done.
int percent(const progress::Report& report);

// "осталось около 2 мин" once the step has taken 10 s and has something to go by; else "".
std::string time_left(const progress::Report& report);

// The window's words: "Сортировка: 1 200 из 4 000 файлов", with the time left after a comma.
std::string window_text(const progress::Report& report);

// The terminal's line: "Архивирование: 37% (1,2 из 3,2 ГБ)", with the time left likewise.
std::string terminal_text(const progress::Report& report);

} // namespace progress_text
