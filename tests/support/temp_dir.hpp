// A fresh directory for one test or stand-in, removed with everything in it
// when the object goes.
#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace support {

class TempDir {
 public:
  // "<parent>/<prefix>-XXXXXX" (six random letters and digits), made now;
  // throws when it can't be made.
  explicit TempDir(std::string_view prefix = "tidewire-test",
                   const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    static constexpr char kChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    std::uniform_int_distribution<int> pick(0, sizeof kChars - 2);
    std::string pattern;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = std::string(prefix) + "-";
      for (int i = 0; i < 6; ++i) name += kChars[pick(random)];
      pattern = (parent / name).string();
      std::error_code ec;
      if (std::filesystem::create_directory(pattern, ec)) {
        path_ = std::move(pattern);
        return;
      }
      if (ec) break;
    }
    throw std::runtime_error("cannot create a temporary directory " + pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // The path of `name` inside the directory.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace support
