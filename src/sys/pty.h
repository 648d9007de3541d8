#pragma once
// A pseudo-terminal with one child process in it. Callers never see a file descriptor or a
// console handle: a POSIX pty sits behind this today, a Windows pseudo console can sit behind the
// same interface.
//
// Threads: a PtyReader belongs to one reader thread, except interrupt(), which any thread may
// call; so may PtyWriter::wake(). Everything else belongs to the one thread that owns the
// terminal.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/app_error.h"

namespace quon::platform {

struct PtySize {
  std::uint16_t cols = 120;
  std::uint16_t rows = 40;
};

// How the program in the terminal has set up its line discipline: reading whole lines
// (canonical) or byte by byte (raw), and whether typed characters are echoed. A program that asks
// for a secret turns the echo off; a full-screen session turns canonical mode off.
struct PtyMode {
  bool canonical = true;
  bool echo = true;
};

// A program to start inside the terminal. The environment is inherited, with `env` set on top.
struct CommandSpec {
  std::string program;  // a path, or a name looked up in PATH
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env;
};

class PtyReader {
 public:
  virtual ~PtyReader() = default;
  // Blocks until output is there. 0 means the stream ended (the terminal's other side is gone)
  // or interrupt() was called.
  virtual AppResult<std::size_t> read(char* buf, std::size_t len) = 0;
  // Any thread: makes the read in progress, and every later one, return 0 at once.
  virtual void interrupt() = 0;
};

class PtyWriter {
 public:
  virtual ~PtyWriter() = default;
  // Writes what fits without blocking and returns how much that was (0 when the child is not
  // reading and the terminal's input buffer is full). The caller keeps the rest, in order.
  virtual AppResult<std::size_t> write_some(std::string_view data) = 0;
  // Waits until the terminal can take input again, `max` passes, or wake() is called; true when
  // it can take input (or will never again: the next write then fails). A wake() that came while
  // no wait was in progress ends the next one at once.
  virtual bool wait_writable(std::chrono::microseconds max) = 0;
  // Any thread: ends the wait_writable() in progress, or else the next one.
  virtual void wake() = 0;
};

class ChildProcess {
 public:
  // Dropping a child that has not been waited for kills it and reaps it.
  virtual ~ChildProcess() = default;
  // The exit code once the child has ended, nullopt while it runs. A child ended by a signal
  // reports 128 + the signal number, as shells do.
  virtual AppResult<std::optional<std::uint32_t>> try_wait() = 0;
  // As try_wait(), but waits up to `max` for the child to end.
  virtual AppResult<std::optional<std::uint32_t>> wait_for(std::chrono::milliseconds max) = 0;
  // Hangs the child up and, if it is still there shortly after, ends it by force.
  virtual AppResult<void> kill() = 0;
  virtual AppResult<std::uint32_t> wait() = 0;
  virtual std::int64_t pid() const = 0;
};

class Pty {
 public:
  virtual ~Pty() = default;
  virtual AppResult<void> resize(PtySize size) = 0;
  // The terminal's current mode, read from our side; nullopt where the platform has no such
  // modes (a Windows pseudo console) or the query failed.
  virtual std::optional<PtyMode> mode() const { return std::nullopt; }
  // Starts the program as the terminal's one session leader. The child-side end of the terminal
  // is released here: the terminal belongs to the child from now on.
  virtual AppResult<std::unique_ptr<ChildProcess>> spawn(const CommandSpec& cmd) = 0;
  // Each may be taken once; both stay usable after the Pty itself is dropped.
  virtual AppResult<std::unique_ptr<PtyReader>> take_reader() = 0;
  virtual AppResult<std::unique_ptr<PtyWriter>> take_writer() = 0;
};

AppResult<std::unique_ptr<Pty>> open_pty(PtySize size);

}  // namespace quon::platform
