#include "ssh/login_commands.h"

#include "ssh/key_files.h"
#include "ssh/login_args.h"
#include "ssh/ssh_config.h"

namespace quon {
namespace {

std::optional<std::string> check_line_number(const Json& v) {
  if ((v.is_number_unsigned() || v.is_number_integer()) && v.get<std::int64_t>() >= 1)
    return std::nullopt;
  return type_detail(v, "a line number");
}

// The server a host-key command is about: a config alias when one is given.
ConnectionInfo target_of(const Args& a, bool with_jumps) {
  ConnectionInfo t;
  t.host = a.text("host");
  t.port = a.small_int("port");
  if (auto alias = a.opt_text("alias"); alias && !alias->empty()) {
    t.host = *alias;
    t.authMethod = AuthMethod::Config;
  }
  if (with_jumps) t.jumps = jump_chain_from(a.value("jumps"));
  return t;
}

const char* state_name(KnownHostCheck c) {
  switch (c) {
    case KnownHostCheck::Match:
      return "known";
    case KnownHostCheck::Changed:
      return "changed";
    default:
      return "unknown";
  }
}

CommandOutcome failed(const AppError& e) {
  return fail(e.display());
}

// Far larger than any host key a server offers.
constexpr std::size_t kMaxHostKey = 16384;

// The known_hosts name of the host an answer of the probe was about. For a config alias that is
// not always the alias's own host: its ProxyJump hops are met on the way, and the page, which
// does not know them, names the alias. The probe is made again, and the host it stops at is the
// one meant when `fits` its answer. Otherwise `strict` refuses (a key is never recorded under a
// name it was not met at); else the alias's own name is taken, for a removal that checks the line
// itself.
template <class Fits>
AppResult<std::string> name_met_at(const Args& a, const ConnectOptions& opts, bool strict,
                                   Fits fits) {
  const ConnectionInfo target = target_of(a, false);
  if (target.authMethod == AuthMethod::Config) {
    auto p = probe_host_key(target, opts);
    if (p && fits(*p)) return p->knownHostsName;
    if (strict) {
      if (!p) return fail(std::move(p.error()));
      return fail(AppError::coded("HOST_KEY_MOVED", "主机密钥与检查时不同，请重新连接"));
    }
  }
  return host_key_name_of(target, opts);
}

}  // namespace

void register_login_commands(CommandTable& table, ConnectOptions opts) {
  table.add({"check_login_method",
             {{"authMethod", ArgType::Value, check_auth_method},
              {"keyPath", ArgType::OptionalText},
              {"alias", ArgType::OptionalText}},
             RunsOn::Worker,
             [opts](const Args& a) -> CommandOutcome {
               switch (*auth_method_from_name(a.text("authMethod"))) {
                 case AuthMethod::Password:
                   break;
                 case AuthMethod::Key:
                   if (auto r = inspect_key_file(a.opt_text("keyPath").value_or("")); !r)
                     return failed(r.error());
                   break;
                 case AuthMethod::Agent:
                   if (auto r = find_agent(opts.agent_socket); !r) return failed(r.error());
                   break;
                 case AuthMethod::Config: {
                   const std::string alias = a.opt_text("alias").value_or("");
                   if (alias.empty() || !config_has_alias(opts.ssh_config_path, alias))
                     return failed(alias_unknown(alias));
                   break;
                 }
               }
               return Json(nullptr);
             }});

  table.add({"ssh_config_hosts", {}, RunsOn::Worker, [opts](const Args&) -> CommandOutcome {
               Json out = Json::array();
               for (const auto& alias : config_host_aliases(opts.ssh_config_path)) {
                 auto h = resolve_destination(opts.ssh_config_path, alias);
                 if (!h) {
                   // No ssh client at all fails the whole list; one entry it refuses is left out.
                   if (out.empty() && h.error().text().starts_with("无法运行"))
                     return failed(h.error());
                   continue;
                 }
                 Json e = Json::object();
                 e["alias"] = alias;
                 e["hostName"] = h->hostName;
                 e["port"] = h->port;
                 e["user"] = h->user;
                 if (!h->identityFiles.empty()) e["identityFile"] = h->identityFiles.front();
                 if (!h->proxyJump.empty()) e["proxyJump"] = h->proxyJump;
                 out.push_back(std::move(e));
               }
               return out;
             }});

  table.add({"ssh_host_key_probe",
             {{"host", ArgType::Text},
              {"port", ArgType::SmallInt},
              {"jumps", ArgType::OptionalValue, check_jump_chain},
              {"alias", ArgType::OptionalText}},
             RunsOn::Worker,
             [opts](const Args& a) -> CommandOutcome {
               auto p = probe_host_key(target_of(a, true), opts);
               if (!p) return failed(p.error());
               if (p->check == KnownHostCheck::UnsupportedType)
                 return fail(std::string("不支持的主机密钥类型"));
               if (p->check == KnownHostCheck::Failed)
                 return fail(std::string("无法校验服务器主机密钥"));
               Json out = Json::object();
               out["state"] = state_name(p->check);
               out["keyType"] = p->keyType;
               out["fingerprint"] = p->fingerprint;
               out["key"] = p->key;
               // The host the answer is about: a resolved alias, or a hop on the way not yet known.
               out["host"] = p->host;
               out["port"] = p->port;
               if (p->recorded) {
                 out["knownHosts"] = Json{{"file", p->recorded->file}, {"line", p->recorded->line}};
                 out["oldFingerprint"] = p->recorded->fingerprint;
               }
               return out;
             }});

  table.add({"ssh_host_key_accept",
             {{"host", ArgType::Text},
              {"port", ArgType::SmallInt},
              {"keyType", ArgType::Text},
              {"key", ArgType::Text},
              {"fingerprint", ArgType::Text},
              {"alias", ArgType::OptionalText}},
             RunsOn::Worker,
             [opts](const Args& a) -> CommandOutcome {
               auto blob = decode_base64(a.text("key"));
               if (!blob || blob->size() > kMaxHostKey || host_key_type_name(*blob).empty())
                 return fail(std::string("主机密钥无效"));
               if (host_key_type_name(*blob) != a.text("keyType"))
                 return fail(std::string("主机密钥类型与密钥不符"));
               // What the user saw is what gets recorded, or nothing.
               if (host_key_fingerprint(*blob) != a.text("fingerprint"))
                 return fail(std::string("主机密钥指纹与密钥不符"));
               auto name = name_met_at(a, opts, true, [&](const HostKeyProbe& p) {
                 return (p.check == KnownHostCheck::NotRecorded ||
                         p.check == KnownHostCheck::Match) &&
                        p.key == encode_base64(*blob);
               });
               if (!name) return failed(name.error());
               if (auto r = record_host_key(known_hosts_files(opts), *name, *blob); !r)
                 return failed(r.error());
               return Json(nullptr);
             }});

  table.add({"ssh_host_key_forget",
             {{"host", ArgType::Text},
              {"port", ArgType::SmallInt},
              {"file", ArgType::Text},
              {"line", ArgType::Value, check_line_number},
              {"alias", ArgType::OptionalText}},
             RunsOn::Worker,
             [opts](const Args& a) -> CommandOutcome {
               const auto line = static_cast<std::size_t>(a.value("line").get<std::uint64_t>());
               auto name = name_met_at(a, opts, false, [&](const HostKeyProbe& p) {
                 return p.check == KnownHostCheck::Changed && p.recorded &&
                        p.recorded->line == line && p.recorded->file == a.text("file");
               });
               if (!name) return failed(name.error());
               if (auto r = forget_host_key(known_hosts_files(opts), *name, a.text("file"), line);
                   !r)
                 return failed(r.error());
               return Json(nullptr);
             }});
}

}  // namespace quon
