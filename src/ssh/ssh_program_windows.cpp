/*
 * Runs the ssh client as a windowless child process and returns what it printed on standard
 * output. The arguments are joined into one quoted command line, and the child gets a pipe for its
 * output and NUL for its input and errors. The parent waits for the child to end first and reads
 * the pipe afterwards, so all the output has to fit in the pipe's buffer. A failed launch, a
 * timeout and a non-zero exit status each come back as an error without the output.
 */
#include <windows.h>

#include <vector>

#include "ssh/ssh_program.h"
#include "sys/win_text.h"

namespace quon {
namespace {

using platform::to_wide;
using platform::UniqueHandle;

// Far more than `ssh -G` prints; the client's output waits in the pipe until it has exited.
constexpr DWORD kPipeBuffer = 1 << 20;

// One argument as the C runtime of the child splits its command line again.
void append_quoted(std::wstring& out, const std::wstring& arg) {
  if (!out.empty()) out.push_back(L' ');
  // An empty argument has to be quoted too, or it would vanish from the command line and shift
  // those after it.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    out += arg;
    return;
  }
  out.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only in front of a quote, so they are held back until the next
    // character is known. For a\"b one backslash is pending at the quote: 1 * 2 + 1 = 3 are
    // written, which the child reads as one backslash and a literal quote.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
}

// Non-empty storage stands for an initialised list, which the destructor then deletes.
struct AttributeList {
  std::vector<char> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  }
  ~AttributeList() {
    if (!storage.empty()) ::DeleteProcThreadAttributeList(get());
  }
};

}  // namespace

AppResult<std::string> run_ssh_client(const std::vector<std::string>& args, int timeout_ms) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, &inherit, kPipeBuffer)) return fail(platform::last_win32_error());
  UniqueHandle read_end(r);
  UniqueHandle write_end(w);
  ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  UniqueHandle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, OPEN_EXISTING, 0, nullptr));
  UniqueHandle null_err(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inherit, OPEN_EXISTING, 0, nullptr));
  if (null_in.get() == INVALID_HANDLE_VALUE || null_err.get() == INVALID_HANDLE_VALUE)
    return fail(platform::last_win32_error());

  // Only these three handles reach the child, whatever else of ours is inheritable.
  HANDLE handles[] = {null_in.get(), write_end.get(), null_err.get()};
  AttributeList attrs;
  // The first call below is expected to fail: it only reports how many bytes a list with one
  // attribute takes.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  attrs.storage.resize(size);
  if (!::InitializeProcThreadAttributeList(attrs.get(), 1, 0, &size)) {
    // Emptied so that the destructor does not delete a list that was never initialised.
    attrs.storage.clear();
    return fail(platform::last_win32_error());
  }
  // The list keeps a pointer to `handles` rather than a copy, so the array has to outlive the
  // CreateProcessW call.
  if (!::UpdateProcThreadAttribute(attrs.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                   sizeof handles, nullptr, nullptr))
    return fail(platform::last_win32_error());

  std::wstring cmdline;
  append_quoted(cmdline, to_wide(kSshClient));
  for (const auto& a : args) append_quoted(cmdline, to_wide(a));
  STARTUPINFOEXW si{};
  // The size of the extended structure, which goes with EXTENDED_STARTUPINFO_PRESENT below.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.get();
  si.StartupInfo.hStdOutput = write_end.get();
  si.StartupInfo.hStdError = null_err.get();
  si.lpAttributeList = attrs.get();
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, hence the mutable buffer. Handle inheritance
  // must be on for the handle list to apply.
  if (!::CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, nullptr,
                        &si.StartupInfo, &pi)) {
    return fail(AppError::io(std::string("无法运行 ") + kSshClient + "：" +
                             platform::last_win32_error().text()));
  }
  UniqueHandle process(pi.hProcess);
  UniqueHandle thread(pi.hThread);
  // While this process held a write end, the pipe would never report its end and the read loop
  // below would hang.
  write_end.reset();

  if (::WaitForSingleObject(process.get(), static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    return fail(AppError::io(std::string(kSshClient) + " 没有按时结束"));
  }
  // Starts as a failure, so an exit code that cannot be fetched is not taken for success.
  DWORD code = 1;
  ::GetExitCodeProcess(process.get(), &code);
  std::string out;
  char buf[8192];
  DWORD got = 0;
  // The child has gone and our write end is closed: reading ends at the pipe's end.
  while (::ReadFile(read_end.get(), buf, sizeof buf, &got, nullptr) && got > 0)
    out.append(buf, got);
  if (code != 0)
    return fail(AppError::io(std::string(kSshClient) + " 退出状态 " + std::to_string(code)));
  return out;
}

}  // namespace quon
