// The terminal on Windows: a pseudo console (ConPTY) fed through two named pipes, with the child
// in a job object so that ending it by force ends what it started too.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "sys/pty.h"
#include "sys/win_text.h"

namespace quon::platform {
namespace {

// How long a hung-up child gets to leave by itself before it is ended by force.
constexpr DWORD kHangupGraceMs = 100;
// ConPTY writes a screen's worth at a time; a pipe this large keeps it from waiting on us.
constexpr DWORD kPipeBuffer = 64 * 1024;

// The pseudo console is shared by the terminal and its child: the child closes it once it has
// ended, which is what ends the output stream (the console keeps its pipe open until then).
class Console {
 public:
  explicit Console(HPCON h) : h_(h) {}
  ~Console() { close(); }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  HPCON get() {
    std::lock_guard lock(m_);
    return h_;
  }
  AppResult<void> resize(PtySize size) {
    std::lock_guard lock(m_);
    if (!h_) return fail(AppError::io("the pseudo console is closed"));
    const COORD c{static_cast<SHORT>(size.cols), static_cast<SHORT>(size.rows)};
    const HRESULT hr = ::ResizePseudoConsole(h_, c);
    if (FAILED(hr)) return fail(win32_error(HRESULT_CODE(hr)));
    return {};
  }
  // Attached programs get CTRL_CLOSE_EVENT, the console's hang-up.
  void close() {
    HPCON h;
    {
      std::lock_guard lock(m_);
      h = std::exchange(h_, nullptr);
    }
    if (h) ::ClosePseudoConsole(h);
  }

 private:
  std::mutex m_;
  HPCON h_;
};

class WinReader final : public PtyReader {
 public:
  WinReader(UniqueHandle pipe, UniqueHandle io_event, UniqueHandle interrupt)
      : pipe_(std::move(pipe)), io_event_(std::move(io_event)), interrupt_(std::move(interrupt)) {}

  AppResult<std::size_t> read(char* buf, std::size_t len) override {
    const DWORD want = static_cast<DWORD>(len > 0x7fffffff ? 0x7fffffff : len);
    for (;;) {
      if (::WaitForSingleObject(interrupt_.get(), 0) == WAIT_OBJECT_0) return std::size_t{0};
      OVERLAPPED ov{};
      ov.hEvent = io_event_.get();
      ::ResetEvent(ov.hEvent);
      if (!::ReadFile(pipe_.get(), buf, want, nullptr, &ov)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) return std::size_t{0};
        if (err != ERROR_IO_PENDING) return fail(win32_error(err));
        const HANDLE waits[2] = {ov.hEvent, interrupt_.get()};
        if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
          ::CancelIoEx(pipe_.get(), &ov);
          DWORD ignored = 0;
          (void)::GetOverlappedResult(pipe_.get(), &ov, &ignored, TRUE);
          return std::size_t{0};
        }
      }
      DWORD got = 0;
      if (!::GetOverlappedResult(pipe_.get(), &ov, &got, TRUE)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) return std::size_t{0};
        return fail(win32_error(err));
      }
      // A byte pipe can still carry an empty write; it is not the end of the stream.
      if (got > 0) return std::size_t{got};
    }
  }

  void interrupt() override { ::SetEvent(interrupt_.get()); }

 private:
  UniqueHandle pipe_;
  UniqueHandle io_event_;
  UniqueHandle interrupt_;
};

class WinWriter final : public PtyWriter {
 public:
  WinWriter(UniqueHandle pipe, UniqueHandle wake)
      : pipe_(std::move(pipe)), wake_(std::move(wake)) {}

  AppResult<std::size_t> write_some(std::string_view data) override {
    if (data.empty()) return std::size_t{0};
    const DWORD n = static_cast<DWORD>(data.size() > 0x10000 ? 0x10000 : data.size());
    DWORD written = 0;
    // The pipe is in no-wait mode: a full buffer takes what fits, possibly nothing.
    if (!::WriteFile(pipe_.get(), data.data(), n, &written, nullptr)) {
      return fail(last_win32_error());
    }
    return std::size_t{written};
  }

  bool wait_writable(std::chrono::microseconds max) override {
    // A no-wait pipe tells nobody when the console has read from it, so a full one is tried
    // again after a short while (or at once on wake()) instead of being waited on.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(max).count();
    const DWORD wait = static_cast<DWORD>(std::clamp<long long>(ms, 0, kRetryFullPipeMs));
    // An auto-reset event: a wake-up ends one wait.
    return ::WaitForSingleObject(wake_.get(), wait) == WAIT_TIMEOUT && wait == kRetryFullPipeMs;
  }

  void wake() override { ::SetEvent(wake_.get()); }

 private:
  static constexpr DWORD kRetryFullPipeMs = 2;
  UniqueHandle pipe_;
  UniqueHandle wake_;
};

class WinChild final : public ChildProcess {
 public:
  WinChild(UniqueHandle process, UniqueHandle job, DWORD pid, std::shared_ptr<Console> console)
      : process_(std::move(process)),
        job_(std::move(job)),
        pid_(pid),
        console_(std::move(console)) {}
  ~WinChild() override {
    if (!reaped_) {
      force_end();
      (void)wait();
    }
  }

  AppResult<std::optional<std::uint32_t>> try_wait() override {
    if (reaped_) return std::optional<std::uint32_t>(code_);
    const DWORD w = ::WaitForSingleObject(process_.get(), 0);
    if (w == WAIT_TIMEOUT) return std::optional<std::uint32_t>{};
    if (w != WAIT_OBJECT_0) return fail(last_win32_error());
    QUON_TRY(collect());
    return std::optional<std::uint32_t>(code_);
  }

  AppResult<std::optional<std::uint32_t>> wait_for(std::chrono::milliseconds max) override {
    if (reaped_) return std::optional<std::uint32_t>(code_);
    const auto ms = std::clamp<long long>(max.count(), 0, INFINITE - 1);
    const DWORD w = ::WaitForSingleObject(process_.get(), static_cast<DWORD>(ms));
    if (w == WAIT_TIMEOUT) return std::optional<std::uint32_t>{};
    if (w != WAIT_OBJECT_0) return fail(last_win32_error());
    QUON_TRY(collect());
    return std::optional<std::uint32_t>(code_);
  }

  AppResult<void> kill() override {
    if (reaped_) return {};
    // Closing the console is the hang-up: its programs get CTRL_CLOSE_EVENT and may leave
    // cleanly; whatever is still there after the grace period is ended with the whole job.
    console_->close();
    if (::WaitForSingleObject(process_.get(), kHangupGraceMs) == WAIT_OBJECT_0) {
      if (job_.valid()) ::TerminateJobObject(job_.get(), 1);
      return {};
    }
    force_end();
    return {};
  }

  AppResult<std::uint32_t> wait() override {
    if (reaped_) return code_;
    if (::WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) {
      return fail(last_win32_error());
    }
    QUON_TRY(collect());
    return code_;
  }

  std::int64_t pid() const override { return pid_; }

 private:
  void force_end() {
    if (job_.valid()) ::TerminateJobObject(job_.get(), 1);
    ::TerminateProcess(process_.get(), 1);
  }

  AppResult<void> collect() {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) return fail(last_win32_error());
    reaped_ = true;
    code_ = code;
    // With the child gone the console has nothing more to say: closing it ends the stream.
    console_->close();
    return {};
  }

  UniqueHandle process_;
  UniqueHandle job_;
  DWORD pid_;
  std::shared_ptr<Console> console_;
  bool reaped_ = false;
  std::uint32_t code_ = 0;
};

// Quoted so that CommandLineToArgvW and the C runtimes give back exactly `arg`.
void append_quoted(std::wstring& out, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    out += arg;
    return;
  }
  out.push_back(L'"');
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(*it);
  }
  out.push_back(L'"');
}

// Our environment with `overrides` set on top; names compare without case, as Windows does.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::wstring> entries;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += std::wcslen(p) + 1) entries.emplace_back(p);
    ::FreeEnvironmentStringsW(env);
  }
  for (const auto& [k, v] : overrides) {
    const std::wstring key = to_wide(k);
    std::erase_if(entries, [&](const std::wstring& e) {
      // "=C:" style entries keep the current folder of each drive: the name starts after the '='.
      const std::size_t eq = e.find(L'=', 1);
      return eq == key.size() && ::_wcsnicmp(e.c_str(), key.c_str(), key.size()) == 0;
    });
    entries.push_back(key + L"=" + to_wide(v));
  }
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// A name without a folder is looked up as CreateProcess would, with ".exe" added when missing;
// finding it first gives a missing program the same NotFound as on POSIX.
AppResult<std::wstring> resolve_program(const std::string& program) {
  if (program.empty()) return fail(win32_error(ERROR_FILE_NOT_FOUND));
  const std::wstring wide = to_wide(program);
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::SearchPathW(nullptr, wide.c_str(), L".exe", static_cast<DWORD>(buf.size()),
                                  buf.data(), nullptr);
    if (n == 0) return fail(last_win32_error());
    if (n < buf.size()) return std::wstring(buf.data(), n);
    buf.resize(n + 1);
  }
}

std::atomic<unsigned> g_pipe_serial{0};

struct PipePair {
  UniqueHandle ours;
  UniqueHandle console_end;
};

// A named pipe rather than an anonymous one: our read end can then wait with overlapped I/O (so
// interrupt() can wake it) and our write end can be made non-blocking.
AppResult<PipePair> make_pipe(bool inbound) {
  const std::wstring name = L"\\\\.\\pipe\\quon-pty-" + std::to_wstring(::GetCurrentProcessId()) +
                            L"-" + std::to_wstring(g_pipe_serial.fetch_add(1)) + L"-" +
                            std::to_wstring(::GetTickCount64());
  const DWORD open_mode =
      (inbound ? PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED : PIPE_ACCESS_OUTBOUND) |
      FILE_FLAG_FIRST_PIPE_INSTANCE;
  const DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_REJECT_REMOTE_CLIENTS |
                          (inbound ? PIPE_WAIT : PIPE_NOWAIT);
  PipePair p;
  p.ours = UniqueHandle(::CreateNamedPipeW(name.c_str(), open_mode, pipe_mode, 1, kPipeBuffer,
                                           kPipeBuffer, 0, nullptr));
  if (!p.ours.valid()) return fail(last_win32_error());
  p.console_end = UniqueHandle(::CreateFileW(name.c_str(), inbound ? GENERIC_WRITE : GENERIC_READ,
                                             0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!p.console_end.valid()) return fail(last_win32_error());
  return p;
}

class AttributeList {
 public:
  AppResult<void> init(HPCON console) {
    SIZE_T size = 0;
    (void)::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return fail(last_win32_error());
    }
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console,
                                     sizeof(HPCON), nullptr, nullptr)) {
      return fail(last_win32_error());
    }
    return {};
  }
  ~AttributeList() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

class WinPty final : public Pty {
 public:
  WinPty(std::shared_ptr<Console> console, UniqueHandle out_read, UniqueHandle in_write)
      : console_(std::move(console)),
        out_read_(std::move(out_read)),
        in_write_(std::move(in_write)) {}

  AppResult<void> resize(PtySize size) override { return console_->resize(size); }

  AppResult<std::unique_ptr<ChildProcess>> spawn(const CommandSpec& cmd) override {
    if (spawned_) return fail(AppError::io("the terminal already has its child"));
    auto app = resolve_program(cmd.program);
    if (!app) return fail(std::move(app.error()));
    std::wstring cmdline;
    append_quoted(cmdline, to_wide(cmd.program));
    for (const auto& a : cmd.args) {
      cmdline.push_back(L' ');
      append_quoted(cmdline, to_wide(a));
    }
    std::wstring env = environment_block(cmd.env);
    const std::wstring cwd = cmd.cwd ? to_wide(*cmd.cwd) : std::wstring();

    AttributeList attrs;
    QUON_TRY(attrs.init(console_->get()));
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    // No STARTF_USESTDHANDLES: the child's standard handles are the pseudo console's (with empty
    // handles given, Wine hands the child no console at all). Our own standard handles do not
    // leak in, as nothing is inherited.
    si.lpAttributeList = attrs.get();

    // Suspended until it is in the job, so nothing it starts escapes the job.
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(
            app->c_str(), cmdline.data(), nullptr, nullptr, FALSE,
            EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
            env.data(), cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi)) {
      return fail(last_win32_error());
    }
    UniqueHandle process(pi.hProcess);
    UniqueHandle thread(pi.hThread);
    spawned_ = true;
    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (job.valid()) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                     sizeof limits) ||
          !::AssignProcessToJobObject(job.get(), process.get())) {
        // Nested jobs are refused on old systems: the child alone is still ours to end.
        job.reset();
      }
    }
    ::ResumeThread(thread.get());
    return std::unique_ptr<ChildProcess>(
        std::make_unique<WinChild>(std::move(process), std::move(job), pi.dwProcessId, console_));
  }

  AppResult<std::unique_ptr<PtyReader>> take_reader() override {
    if (!out_read_.valid()) return fail(AppError::io("the reader was already taken"));
    UniqueHandle io_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    UniqueHandle interrupt(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!io_event.valid() || !interrupt.valid()) return fail(last_win32_error());
    return std::unique_ptr<PtyReader>(std::make_unique<WinReader>(
        std::move(out_read_), std::move(io_event), std::move(interrupt)));
  }

  AppResult<std::unique_ptr<PtyWriter>> take_writer() override {
    if (!in_write_.valid()) return fail(AppError::io("the writer was already taken"));
    UniqueHandle wake(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!wake.valid()) return fail(last_win32_error());
    return std::unique_ptr<PtyWriter>(
        std::make_unique<WinWriter>(std::move(in_write_), std::move(wake)));
  }

 private:
  std::shared_ptr<Console> console_;
  UniqueHandle out_read_;
  UniqueHandle in_write_;
  bool spawned_ = false;
};

}  // namespace

AppResult<std::unique_ptr<Pty>> open_pty(PtySize size) {
  auto out = make_pipe(true);
  if (!out) return fail(std::move(out.error()));
  auto in = make_pipe(false);
  if (!in) return fail(std::move(in.error()));
  HPCON h = nullptr;
  const COORD c{static_cast<SHORT>(size.cols), static_cast<SHORT>(size.rows)};
  const HRESULT hr = ::CreatePseudoConsole(c, in->console_end.get(), out->console_end.get(), 0, &h);
  if (FAILED(hr)) return fail(win32_error(HRESULT_CODE(hr)));
  // The console has its own copies of its ends; ours close when `in` and `out` go.
  return std::unique_ptr<Pty>(std::make_unique<WinPty>(std::make_shared<Console>(h),
                                                       std::move(out->ours), std::move(in->ours)));
}

}  // namespace quon::platform
