#pragma once
// The command surface: a table of named commands and the dispatcher that converts arguments and
// runs each command on the UI thread or on the task pool.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "commands/args.h"
#include "commands/task_pool.h"
#include "core/json.h"
#include "events/app_error.h"

namespace quon {

enum class RunsOn { UiThread, Worker };

// A command answers with a JSON value or the failure text the page sees.
using CommandOutcome = Result<Json, std::string>;
using CommandBody = std::function<CommandOutcome(const Args&)>;

struct Command {
  std::string name;
  std::vector<ArgSpec> args;
  RunsOn runs_on = RunsOn::UiThread;
  CommandBody body;
};

// Turns a backend result into an answer: the value's JSON, or the error's display text.
template <class T>
CommandOutcome answer(AppResult<T> r) {
  if (!r.ok()) return fail(r.error().display());
  return Json(std::move(r.value()));
}
inline CommandOutcome answer(AppResult<void> r) {
  if (!r.ok()) return fail(r.error().display());
  return Json(nullptr);
}

class CommandTable {
 public:
  void add(Command c);
  const Command* find(const std::string& name) const;
  std::vector<std::string> names() const;

  // Work a command leaves running past its answer's reach (a transfer of a page that was closed
  // or reloaded) is stopped by these once its page is gone for good.
  using PageGone = std::function<void(const std::string& page)>;
  void on_page_gone(PageGone f) { page_gone_.push_back(std::move(f)); }
  const std::vector<PageGone>& page_gone_handlers() const { return page_gone_; }

 private:
  std::map<std::string, Command> commands_;
  std::vector<PageGone> page_gone_;
};

class Dispatcher {
 public:
  // ok: the result value; !ok: a JSON string with the failure text. A worker command answers on
  // its worker thread: the shell's reply function must carry the answer to where it belongs.
  using Reply = std::function<void(bool ok, Json value)>;

  Dispatcher(CommandTable table, TaskPool& pool) : table_(std::move(table)), pool_(pool) {}

  // UI thread. False when the name is not a command; the shell answers that itself.
  bool dispatch(const std::string& name, const Json& args, Reply reply,
                const Caller& caller = {}) const;

  const CommandTable& table() const { return table_; }

  // UI thread. The page (a caller's `page`) went away and will not come back.
  void page_gone(const std::string& page) const {
    for (const auto& f : table_.page_gone_handlers()) f(page);
  }

 private:
  CommandTable table_;
  TaskPool& pool_;
};

// Runs one command to its end on the calling thread: conversion, body, answer.
CommandOutcome run_command(const Command& c, const Json& args, const Caller& caller = {});

}  // namespace quon
