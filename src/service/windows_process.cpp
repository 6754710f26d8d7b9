// Starting programs on Windows: CreateProcessW with a quoted command line,
// only the standard handles inherited.
#include <windows.h>

#include <algorithm>
#include <string>
#include <thread>

#include "service/command_line.hpp"
#include "service/process.hpp"
#include "service/windows_text.hpp"

namespace service {
namespace {

// Closes the handle it holds on every way out.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void Close() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// The null device, inheritable.
Handle OpenNul(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr));
}

// Starts the program with the three standard handles (inheritable) and no
// other handle of this process: a pipe's write end that another program
// started at the same time inherited would keep the pipe open. Fails with
// the system's error.
common::Result<PROCESS_INFORMATION> Spawn(const std::string& path,
                                          const std::vector<std::string>& args, HANDLE in,
                                          HANDLE out, HANDLE err) {
  // The list must not name a handle twice (RunQuiet gives one for all three).
  HANDLE inherited[3];
  DWORD count = 0;
  for (HANDLE h : {in, out, err}) {
    if (std::find(inherited, inherited + count, h) == inherited + count) inherited[count++] = h;
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string storage(size, '\0');
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return LastError();
  struct Cleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~Cleanup() { ::DeleteProcThreadAttributeList(list); }
  } cleanup{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   count * sizeof(HANDLE), nullptr, nullptr)) {
    return LastError();
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = attributes;

  std::wstring application = Wide(path);
  std::wstring commandLine = Wide(CommandLine(args));
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                        &process)) {
    return LastError();
  }
  return process;
}

// Reads the pipe to its end.
void Drain(HANDLE pipe, std::string& sink) {
  char buf[4096];
  DWORD got = 0;
  while (::ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) sink.append(buf, got);
}

}  // namespace

common::Result<ProcessOutput> RunProcess(const std::string& path,
                                         const std::vector<std::string>& args) {
  auto failed = [&](const common::Error& e) { return common::Error(path + ": " + e.text, e.code); };
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle outRead, outWrite, errRead, errWrite;
  if (!::CreatePipe(outRead.out(), outWrite.out(), &inherit, 0) ||
      !::CreatePipe(errRead.out(), errWrite.out(), &inherit, 0)) {
    return failed(LastError());
  }
  // The read ends stay in this process only.
  ::SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);
  Handle nul = OpenNul(GENERIC_READ);
  if (!nul) return failed(LastError());

  auto started = Spawn(path, args, nul.get(), outWrite.get(), errWrite.get());
  if (!started) return failed(started.error());
  Handle process(started->hProcess), thread(started->hThread);
  // The program's ends of the pipes close with it.
  outWrite.Close();
  errWrite.Close();

  ProcessOutput result;
  std::thread errReader([&] { Drain(errRead.get(), result.err); });
  Drain(outRead.get(), result.out);
  errReader.join();

  if (::WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED) return failed(LastError());
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return failed(LastError());
  result.exitStatus = static_cast<int>(code);
  return result;
}

common::Status RunQuiet(const std::string& path, const std::vector<std::string>& args) {
  Handle nul = OpenNul(GENERIC_READ | GENERIC_WRITE);
  if (!nul) return LastError("start " + path + ": ");
  auto started = Spawn(path, args, nul.get(), nul.get(), nul.get());
  if (!started) {
    return common::Error("start " + path + ": " + started.error().text, started.error().code);
  }
  Handle process(started->hProcess), thread(started->hThread);
  nul.Close();
  DWORD code = 0;
  if (::WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED ||
      !::GetExitCodeProcess(process.get(), &code)) {
    return LastError("wait " + path + ": ");
  }
  if (code == 0) return common::Ok();
  return common::Error("exit status " + std::to_string(code));
}

}  // namespace service
