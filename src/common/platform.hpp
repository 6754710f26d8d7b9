// The few system calls whose form differs between POSIX and Windows, for
// the code that calls the system directly instead of through the standard
// library or Asio. platform_posix.cpp and platform_windows.cpp implement
// them; the build chooses one.
//
// Paths are UTF-8 texts on both systems (Windows' wide-character calls are
// made with their UTF-16 form). Files are the C library's descriptors;
// every call that fails returns -1 and leaves the reason in errno, as the
// POSIX calls do (Windows' own error codes are turned into errno values).
#pragma once

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace common::platform {

// The characters that separate the parts of a path: "/" on POSIX, "/" and
// "\" on Windows.
extern const std::string_view kPathSeparators;

inline bool IsPathSeparator(char c) {
  return kPathSeparators.find(c) != std::string_view::npos;
}

// A UTF-8 path as a std::filesystem path, and back.
inline std::filesystem::path PathOf(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}
inline std::string Utf8Of(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// Opens a file to read. On Windows a directory opens too (its reads fail
// with EISDIR, as on POSIX).
int OpenRead(const std::string& path);
// Opens a file to append to, made (mode 0644) when missing. Other
// processes may read, rename and delete the file while it is open.
int OpenAppend(const std::string& path);
// Opens a file to write from its start, emptied first, made (mode 0644)
// when missing.
int OpenTruncate(const std::string& path);
// The bytes read (0 at the end) or written, or -1.
std::ptrdiff_t ReadSome(int fd, void* data, std::size_t size);
std::ptrdiff_t WriteSome(int fd, const void* data, std::size_t size);
int CloseFile(int fd);

// Makes a directory (mode 0755); EEXIST when it is there already.
int MakeDirectory(const std::string& path);
// Removes a file.
int RemoveFile(const std::string& path);
// Renames `from` to `to` unless `to` exists (then EEXIST).
int RenameNoReplace(const std::string& from, const std::string& to);

// The local calendar time of `t` and its distance from UTC in seconds
// (east positive), in the time zone the C library uses (TZ).
struct LocalCalendar {
  std::tm tm{};
  long utcOffset = 0;
};
LocalCalendar LocalTime(std::time_t t);
// The calendar time of `t` in UTC.
std::tm UtcTime(std::time_t t);

// The running executable's absolute path. POSIX: /proc/self/exe.
Result<std::string> ExecutablePath();
// The running process's id.
unsigned long ProcessId();
// The machine's host name, "" when unknown.
std::string HostName();
// The command line's arguments after the program name, as UTF-8.
std::vector<std::string> Arguments(int argc, char** argv);
// Makes standard output and error carry the program's bytes as they are
// (Windows' C runtime writes each line feed as CR LF otherwise).
void UseBinaryStandardStreams();

}  // namespace common::platform
