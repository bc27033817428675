// A throw-away root folder holding /proc and /sys files, for the Linux
// readers that take a root to prepend to every path.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace velkutra::testing {

class FakeRoot {
 public:
  FakeRoot()
      : path_(std::filesystem::temp_directory_path() /
              ("velkutra-root-" + std::to_string(getpid()) + "-" + std::to_string(counter_++))) {
    std::filesystem::create_directories(path_);
  }
  ~FakeRoot() { std::filesystem::remove_all(path_); }
  FakeRoot(const FakeRoot&) = delete;
  FakeRoot& operator=(const FakeRoot&) = delete;

  void Write(const std::string& file, const std::string& text) const {
    const std::filesystem::path target = path_ / file.substr(1);
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target) << text;
  }
  void Copy(const std::filesystem::path& from, const std::string& file) const {
    const std::filesystem::path target = path_ / file.substr(1);
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(from, target, std::filesystem::copy_options::overwrite_existing);
  }
  std::string Path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

}  // namespace velkutra::testing
