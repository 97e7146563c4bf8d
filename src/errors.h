// Errors travel as exceptions to the one handler that turns them into a log line; calls
// that report through an error_code join that path here.
#pragma once

#include <string>
#include <system_error>
#include <utility>

namespace errors {

inline void throw_if(const std::error_code& ec) {
    if (ec) {
        throw std::system_error(ec);
    }
}

// A failure on one entry, which its line names as `entry` ("Архив/Видео") before the text.
class EntryError : public std::system_error {
  public:
    EntryError(const std::error_code& ec, std::string entry)
        : std::system_error(ec), entry_(std::move(entry)) {}
    const std::string& entry() const noexcept { return entry_; }

  private:
    std::string entry_;
};

inline void throw_if(const std::error_code& ec, const std::string& entry) {
    if (ec) {
        throw EntryError(ec, entry);
    }
}

// A file that the system reported deleted and that is still there.
inline std::error_code still_there() noexcept {
    class Category final : public std::error_category {
      public:
        const char* name() const noexcept override { return "vellako"; }
        std::string message(int) const override { return "файл остался на месте"; }
    };
    static const Category category;
    return {1, category};
}

} // namespace errors
