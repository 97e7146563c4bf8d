// Downloads still under way: the partial file that a browser or download client writes and
// renames when done, and Firefox's empty placeholder under the final name beside it. Moving
// either breaks the download, so the sorter leaves them alone while they are fresh.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace partial_download {

// The suffixes of partial downloads, compared in any case.
extern const std::vector<std::string_view> SUFFIXES;

// A partial file last written longer ago than this is an abandoned download.
inline constexpr std::chrono::hours FRESH_FOR{24};

// The files of one folder that belong to a download under way, gathered as it is listed.
class InProgress {
  public:
    InProgress();

    // Takes note of the regular file `name` of `folder`; only a name with a partial suffix
    // costs a look at the file's time.
    void note(const std::filesystem::path& folder, const std::filesystem::path& name);

    // A fresh partial file, or the placeholder X beside a fresh X.part.
    bool contains(const std::filesystem::path& name) const;

  private:
    std::filesystem::file_time_type fresh_since_;
    std::unordered_set<std::filesystem::path::string_type> names_;
};

} // namespace partial_download
