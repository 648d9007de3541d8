/*
 * Opens remote terminals on behalf of a page and gives other code a way back to the server behind
 * each session id. The open command turns its arguments into a ConnectionInfo and hands it to
 * connect(), which packs the login run and its reporting hooks into a TerminalJob and gives both
 * to the base registry. From then on, the base registry's stored detail answers lookup() and the
 * function from lookup_function().
 */
#include "ssh/session_registry.h"

#include <cstdio>

#include "ssh/classify.h"
#include "ssh/login_args.h"
#include "ssh/remote_terminal.h"
#include "terminal/session_id.h"

namespace quon {
namespace {

constexpr const char* kNotFound = "session not found";

}  // namespace

SessionRegistry::SessionRegistry()
    : TerminalRegistry(TerminalTexts{kNotFound, "send failed", "resize failed"}) {}

AppResult<std::string> SessionRegistry::connect(std::shared_ptr<EventSink> sink,
                                                ConnectionInfo info, const std::string& page) {
  // Never the password.
  std::fprintf(stderr, "[ssh_connect] request server_id=%s host=%s:%u user=%s\n",
               info.serverId.c_str(), info.host.c_str(), static_cast<unsigned>(info.port),
               info.username.c_str());
  // The id is made before the job because the hooks below capture it, and so that the first debug
  // event already carries it.
  std::string id = make_session_id();
  emitDebug(*sink, "ssh.connect", "create session handle", id, info.serverId);
  const std::string server = info.serverId;
  TerminalJob job;
  // The job keeps its own copy of the connection details: `info` itself is moved into the registry
  // below, where lookups read it. Capturing by reference would dangle, since connect() returns
  // while the session runs.
  job.run = [info](const TerminalContext& ctx) { return run_session(ctx, info); };
  job.failure = [sink, id, server](const AppError& e) {
    FailureCode f = classify_session_failure(e);
    emitDebug(*sink, "ssh.session", "run_session error: " + f.message, id, server);
    return std::pair{f.code, f.message};
  };
  job.thread_started = [sink, id, server] {
    emitDebug(*sink, "ssh.session", "thread started", id, server);
  };
  job.thread_ended = [sink, id, server] {
    emitDebug(*sink, "ssh.session", "thread exit", id, server);
  };
  // `info` can be moved only here, after the job and `server` have taken their copies. On failure
  // the caller gets the error and no id.
  if (auto r = start_session(id, sink, page, std::move(job), std::move(info)); !r.ok()) {
    return fail(std::move(r.error()));
  }
  std::fprintf(stderr, "[ssh_connect] created session_id=%s\n", id.c_str());
  return id;
}

AppResult<ConnectionInfo> SessionRegistry::lookup(const std::string& sessionId) const {
  auto info = connection_info(sessionId);
  if (!info) return fail(AppError::ssh(kNotFound));
  return std::move(*info);
}

// The returned function holds only a weak reference, so keeping it neither prolongs the registry's
// life nor breaks once the registry is gone: it then answers nullopt, as for an unknown id.
// weak_from_this() needs the registry to be owned by a shared_ptr.
ConnectionLookup SessionRegistry::lookup_function() const {
  std::weak_ptr<const TerminalRegistry> self = weak_from_this();
  return [self](const std::string& sessionId) -> std::optional<ConnectionInfo> {
    auto reg = self.lock();
    if (!reg) return std::nullopt;
    return reg->detail<ConnectionInfo>(sessionId);
  };
}

void register_ssh_terminal_commands(CommandTable& table, std::shared_ptr<SessionRegistry> sessions,
                                    std::shared_ptr<EventSink> events) {
  TerminalCommandSet set;
  set.open = "ssh_connect";
  set.open_args = {{"serverId", ArgType::Text},
                   {"host", ArgType::Text},
                   {"port", ArgType::SmallInt},
                   {"username", ArgType::Text},
                   {"password", ArgType::Text},
                   {"authMethod", ArgType::OptionalValue, check_auth_method},
                   {"keyPath", ArgType::OptionalText},
                   {"passphrase", ArgType::OptionalText},
                   {"jumps", ArgType::OptionalValue, check_jump_chain}};
  set.open_body = [sessions, events](const Args& a) -> CommandOutcome {
    ConnectionInfo info{a.text("serverId"), a.text("host"), a.text("username"), a.text("password"),
                        a.small_int("port")};
    // Anything but a string leaves ConnectionInfo's own default method in place; a string that
    // names no known method falls back to Password.
    if (const Json& m = a.value("authMethod"); m.is_string()) {
      info.authMethod = auth_method_from_name(m.get<std::string>()).value_or(AuthMethod::Password);
    }
    info.keyPath = a.opt_text("keyPath").value_or("");
    info.passphrase = a.opt_text("passphrase").value_or("");
    info.jumps = jump_chain_from(a.value("jumps"));
    auto id = sessions->connect(events, std::move(info), a.caller().page);
    if (!id) return fail(id.error().display());
    Json out = Json::object();
    out["sessionId"] = *id;
    return out;
  };
  set.send = "ssh_send_cmd";
  set.close = "ssh_close";
  set.resize = "ssh_resize";
  // `sessions` may be moved away here because open_body captured its own shared_ptr copy above.
  register_terminal_commands(table, std::move(set), std::move(sessions));
}

}  // namespace quon
