// The platform calls on Windows: the wide-character Win32 calls on the
// UTF-16 form of each path, files as the C library's descriptors over
// Win32 handles, and Win32 error codes turned into errno values.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/platform.hpp"
#include "common/platform_windows.hpp"

namespace common::platform {

// Converts in two calls: the first, given no buffer, returns the number of UTF-16 units, the
// second fills a string of that size. The length is passed explicitly, so the count includes no
// terminator. With flags 0, invalid UTF-8 doesn't fail the call but is replaced.
std::wstring Wide(std::string_view utf8) {
  // The call rejects a length of 0, so empty text is answered here.
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The reverse of Wide, with the same measure-then-fill pair of calls and the same early answer for
// empty text.
std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

namespace {

// The errno value of a Win32 error code, as the C library maps them.
int ErrnoOf(DWORD error) {
  // Several Win32 codes share one errno value, so callers can test for a cause such as ENOENT or
  // EEXIST as they do on POSIX. A code not listed becomes EINVAL.
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    default:
      return EINVAL;
  }
}

// Lets a function end with `return Fail(::GetLastError())`: errno is set and -1 returned together.
int Fail(DWORD error) {
  errno = ErrnoOf(error);
  return -1;
}

bool IsDirectory(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit too, so a missing path would pass
  // for a directory without the first test.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A handle of `path` as a descriptor. Every file is shared for reading,
// writing and deleting (renaming too), as POSIX files are.
int Open(const std::string& path, DWORD access, DWORD disposition, DWORD flags, int crtFlags) {
  HANDLE h = ::CreateFileW(Wide(path).c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(::GetLastError());
  // On success the descriptor owns the handle, and closing the descriptor closes both. Only when
  // this call fails must the handle be closed here.
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crtFlags);
  if (fd < 0) {
    // Kept across CloseHandle, so that the caller sees why the descriptor could not be made.
    int err = errno;
    ::CloseHandle(h);
    errno = err;
  }
  return fd;
}

}  // namespace

const std::string_view kPathSeparators = "/\\";

int OpenRead(const std::string& path) {
  // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS.
  return Open(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS,
              _O_RDONLY);
}

int OpenAppend(const std::string& path) {
  // Append-only access: every write goes to the end, whoever else writes.
  return Open(path, FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES, OPEN_ALWAYS,
              FILE_ATTRIBUTE_NORMAL, 0);
}

int OpenTruncate(const std::string& path) {
  // CREATE_ALWAYS empties an existing file and makes a missing one.
  return Open(path, GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
}

std::ptrdiff_t ReadSome(int fd, void* data, std::size_t size) {
  // _read takes an unsigned count but returns an int, so one call is capped at 1 GiB. A request
  // for 3 GiB returns at most 1 GiB, and the caller must go on from there.
  unsigned chunk = size > 0x40000000u ? 0x40000000u : static_cast<unsigned>(size);
  int n = ::_read(fd, data, chunk);
  if (n < 0) {
    BY_HANDLE_FILE_INFORMATION info;
    // The C library's errno doesn't tell that the descriptor is a directory, so after a failure
    // the handle is asked, and EISDIR replaces the value if it is one.
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (h != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(h, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      errno = EISDIR;
  }
  return n;
}

std::ptrdiff_t WriteSome(int fd, const void* data, std::size_t size) {
  // The same cap as in ReadSome: a larger buffer is written in part, and the result says how much.
  unsigned chunk = size > 0x40000000u ? 0x40000000u : static_cast<unsigned>(size);
  return ::_write(fd, data, chunk);
}

int CloseFile(int fd) {
  return ::_close(fd);
}

int MakeDirectory(const std::string& path) {
  std::wstring wide = Wide(path);
  if (::CreateDirectoryW(wide.c_str(), nullptr)) return 0;
  // Fetched before IsDirectory, whose own system call may overwrite the last error.
  DWORD error = ::GetLastError();
  // A drive's root ("C:\") can't be made but is there.
  if (error != ERROR_ALREADY_EXISTS && IsDirectory(wide)) error = ERROR_ALREADY_EXISTS;
  return Fail(error);
}

int RemoveFile(const std::string& path) {
  if (::DeleteFileW(Wide(path).c_str())) return 0;
  return Fail(::GetLastError());
}

int RenameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target makes the call fail, which ErrnoOf turns
  // into EEXIST. Without MOVEFILE_COPY_ALLOWED a file isn't moved to another volume by copying;
  // that fails as EXDEV.
  if (::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
  return Fail(::GetLastError());
}

LocalCalendar LocalTime(std::time_t t) {
  LocalCalendar out;
  __time64_t t64 = t;
  _localtime64_s(&out.tm, &t64);
  // The local calendar time read as UTC, less the moment itself.
  std::tm copy = out.tm;
  // In a zone two hours east, 12:00 UTC is 14:00 local; read as UTC that is 7200 seconds later,
  // the offset. _mkgmtime64 may alter its argument, hence the copy.
  out.utcOffset = static_cast<long>(_mkgmtime64(&copy) - t64);
  return out;
}

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
  __time64_t t64 = t;
  _gmtime64_s(&tm, &t64);
  return tm;
}

Result<std::string> ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) {
      // This error carries the Win32 code itself in the system category, not an errno value.
      std::error_code ec(static_cast<int>(::GetLastError()), std::system_category());
      return Error("GetModuleFileName: " + ec.message(), ec);
    }
    // A path that doesn't fit is cut and the buffer's full size returned, so only a smaller n
    // proves that the path is whole. Otherwise the buffer doubles, from 260 to 520 and so on, and
    // the call is repeated.
    if (n < path.size()) {
      path.resize(n);
      return Narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

unsigned long ProcessId() {
  return ::GetCurrentProcessId();
}

std::string HostName() {
  wchar_t name[256];
  // Goes in as the buffer's capacity and comes back as the name's length without the terminator.
  DWORD size = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  return Narrow(std::wstring_view(name, size));
}

void UseBinaryStandardStreams() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

std::vector<std::string> Arguments(int argc, char** argv) {
  int count = 0;
  // argv holds the arguments in the process's code page, which can lose characters, so the wide
  // command line is split again. argv serves only when that fails.
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> out;
  // Starts at 1 to leave out the program name. Narrow copies each argument, so the block can be
  // freed afterwards.
  for (int i = 1; i < count; ++i) out.push_back(Narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

}  // namespace common::platform
