// For the platform's tests on both systems: a fresh folder in the system's
// temporary folder, removed with all it holds when the test ends.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>

#include "platform/stop_record.h"

namespace vyr {

class TestFolder {
 public:
  /// The folder "<temporary folder>/<name>.<pid>", made empty.
  explicit TestFolder(const std::string& name)
      : path_(PathInFolder(std::filesystem::temp_directory_path().string(),
                           name + "." + std::to_string(CurrentProcessId()))) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    std::filesystem::create_directories(path_, ignored);
  }
  ~TestFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::string& path() const { return path_; }

  /// The file `name` in the folder.
  std::string operator/(const std::string& name) const { return PathInFolder(path_, name); }

  /// How many entries the folder `dir` holds.
  static size_t EntriesIn(const std::string& dir) {
    std::error_code ignored;
    const std::filesystem::directory_iterator entries(dir, ignored);
    return static_cast<size_t>(std::distance(begin(entries), end(entries)));
  }

 private:
  std::string path_;
};

}  // namespace vyr
