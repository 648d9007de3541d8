#include "commands/dispatcher.h"

namespace quon {

void CommandTable::add(Command c) {
  auto name = c.name;
  commands_.insert_or_assign(std::move(name), std::move(c));
}

const Command* CommandTable::find(const std::string& name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : commands_) out.push_back(name);
  return out;
}

CommandOutcome run_command(const Command& c, const Json& args, const Caller& caller) {
  auto converted = convert_args(c.name, c.args, args);
  if (!converted.ok()) return fail(std::move(converted.error()));
  converted.value().set_caller(caller);
  // Bodies report failures as values; this only keeps a stray exception (allocation, a JSON
  // accessor) from crossing into the shell's C callbacks or killing a worker thread.
  try {
    return c.body(converted.value());
  } catch (const std::exception& e) {
    return fail("internal error in " + c.name + ": " + e.what());
  }
}

bool Dispatcher::dispatch(const std::string& name, const Json& args, Reply reply,
                          const Caller& caller) const {
  const Command* c = table_.find(name);
  if (!c) return false;
  auto deliver = [](const Reply& reply, CommandOutcome out) {
    if (out.ok()) {
      reply(true, std::move(out.value()));
    } else {
      reply(false, Json(std::move(out.error())));
    }
  };
  if (c->runs_on == RunsOn::UiThread) {
    deliver(reply, run_command(*c, args, caller));
    return true;
  }
  // The table outlives the pool's tasks: the pool is stopped before the dispatcher goes away.
  pool_.post([c, args, caller, reply = std::move(reply), deliver] {
    deliver(reply, run_command(*c, args, caller));
  });
  return true;
}

}  // namespace quon
