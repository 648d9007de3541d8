#include "ssh/ssh_connect.h"

#include <libssh2.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "ssh/jump_relay.h"
#include "ssh/key_files.h"
#include "ssh/ssh_config.h"
#include "sys/local_files.h"

namespace quon {
namespace {

constexpr int kConnectTimeoutMs = 8000;
constexpr long kSessionTimeoutMs = 10000;
constexpr long kGoodbyeTimeoutMs = 1000;
// More hosts on the way than anyone sets up: a config whose ProxyJump lines lead back to
// themselves.
constexpr std::size_t kMaxRouteHosts = 10;

// libssh2 would offer ECDSA first, while the ssh client records the ED25519 key of a server in
// the known_hosts file both share; asking for ED25519 first makes both look at the same key.
constexpr const char* kPreferredHostKey = "ssh-ed25519";

Libssh2Error session_error(LIBSSH2_SESSION* s, int rc) {
  char* msg = nullptr;
  int len = 0;
  int last = libssh2_session_last_error(s, &msg, &len, 0);
  Libssh2Error e;
  e.cls = Libssh2Error::Class::Session;
  e.number = rc != 0 ? rc : last;
  e.text = msg ? std::string(msg, static_cast<size_t>(len)) : std::string();
  return e;
}

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

AppError route_cycle() {
  return AppError::coded("JUMP_CYCLE", "跳板机设置形成了循环");
}

// One host on the way, resolved: where to connect and how to log in there.
struct RouteHost {
  std::string host;  // for a hop after the first, resolved by the jump before it
  std::uint16_t port = 22;
  std::string user;
  std::string password;
  AuthMethod method = AuthMethod::Password;
  std::string keyPath;
  std::string passphrase;
  // Config: the identity files the client would offer, then the agent (unless the config keeps
  // it out), then the password if any.
  std::vector<std::string> identities;
  bool use_agent = true;
  std::string knownHostsName;
  std::string shown() const { return user + "@" + host + ":" + std::to_string(port); }
};

// The target last.
using Route = std::vector<RouteHost>;

class RouteBuilder {
 public:
  explicit RouteBuilder(const ConnectOptions& opts) : opts_(opts) {}

  // A destination the user's config decides, reached as `ssh -J` would: only the first hop's own
  // ProxyJump is followed, as a command-line jump list overrides those of the hops after it. An
  // alias the page names must be a Host of the config; a ProxyJump hop may be any host name.
  AppResult<void> add_config_host(const std::string& destination, const std::string& user,
                                  std::optional<std::uint16_t> port, bool own_jumps,
                                  bool must_be_alias, const std::string& password,
                                  const std::string& passphrase) {
    if (++depth_ > kMaxRouteHosts) return fail(route_cycle());
    if (unsafe_config_name(destination)) return fail(alias_unknown(destination));
    if (must_be_alias && !config_has_alias(opts_.ssh_config_path, destination))
      return fail(alias_unknown(destination));
    auto resolved = resolve_destination(opts_.ssh_config_path, destination, user, port);
    if (!resolved) return fail(std::move(resolved.error()));
    if (own_jumps && !resolved->proxyJump.empty()) QUON_TRY(add_proxy_jump(resolved->proxyJump));
    RouteHost h;
    h.host = resolved->hostName;
    h.port = resolved->port;
    h.user = resolved->user;
    h.password = password;
    h.passphrase = passphrase;
    h.method = AuthMethod::Config;
    h.identities = resolved->identityFiles;
    h.use_agent = !resolved->agentOff;
    h.knownHostsName =
        resolved->hostKeyAlias.empty() ? known_hosts_name(h.host, h.port) : resolved->hostKeyAlias;
    return push(std::move(h));
  }

  AppResult<void> add_proxy_jump(const std::string& value) {
    auto hops = parse_proxy_jump(value);
    if (!hops) return fail(std::move(hops.error()));
    for (std::size_t i = 0; i < hops->size(); ++i) {
      const ProxyHop& hop = (*hops)[i];
      QUON_TRY(add_config_host(hop.host, hop.user, hop.port, i == 0, false, {}, {}));
    }
    return {};
  }

  AppResult<void> add_plain(const std::string& host, std::uint16_t port, const std::string& user,
                            const std::string& password, AuthMethod method,
                            const std::string& key_path, const std::string& passphrase) {
    RouteHost h;
    h.host = host;
    h.port = port;
    h.user = user;
    h.password = password;
    h.method = method;
    h.keyPath = key_path;
    h.passphrase = passphrase;
    h.knownHostsName = known_hosts_name(host, port);
    return push(std::move(h));
  }

  Route take() { return std::move(route_); }

 private:
  AppResult<void> push(RouteHost h) {
    if (route_.size() >= kMaxRouteHosts) return fail(route_cycle());
    route_.push_back(std::move(h));
    return {};
  }

  const ConnectOptions& opts_;
  Route route_;
  std::size_t depth_ = 0;
};

bool is_config(AuthMethod m, const std::string& alias) {
  return m == AuthMethod::Config || !alias.empty();
}

AppResult<Route> resolve_route(const ConnectionInfo& info, const ConnectOptions& opts) {
  RouteBuilder b(opts);
  for (std::size_t i = 0; i < info.jumps.size(); ++i) {
    const JumpHop& j = info.jumps[i];
    if (is_config(j.authMethod, j.alias)) {
      QUON_TRY(b.add_config_host(j.alias.empty() ? j.host : j.alias, {}, std::nullopt, i == 0, true,
                                 j.password, j.passphrase));
    } else {
      QUON_TRY(b.add_plain(j.host, j.port, j.username, j.password, j.authMethod, j.keyPath,
                           j.passphrase));
    }
  }
  if (info.authMethod == AuthMethod::Config) {
    // Jumps the page names take the place of the config's own, as `-J` does for the client.
    QUON_TRY(b.add_config_host(info.host, {}, std::nullopt, info.jumps.empty(), true, info.password,
                               info.passphrase));
  } else {
    QUON_TRY(b.add_plain(info.host, info.port, info.username, info.password, info.authMethod,
                         info.keyPath, info.passphrase));
  }
  return b.take();
}

// The preference names only methods this build of the library supports: libssh2 1.10 stripped an
// unsupported name with an overlapping memcpy.
void prefer_ed25519_host_key(LIBSSH2_SESSION* s) {
  const char** algs = nullptr;
  int n = libssh2_session_supported_algs(s, LIBSSH2_METHOD_HOSTKEY, &algs);
  if (n <= 0 || !algs) return;
  std::string others;
  bool has_preferred = false;
  for (int i = 0; i < n; ++i) {
    if (std::strcmp(algs[i], kPreferredHostKey) == 0) {
      has_preferred = true;
      continue;
    }
    others += std::string(",") + algs[i];
  }
  libssh2_free(s, algs);
  if (has_preferred)
    (void)libssh2_session_method_pref(s, LIBSSH2_METHOD_HOSTKEY,
                                      (kPreferredHostKey + others).c_str());
}

bool offers(const std::string& methods, std::string_view method) {
  std::size_t at = 0;
  while (at <= methods.size()) {
    std::size_t comma = methods.find(',', at);
    if (comma == std::string::npos) comma = methods.size();
    if (std::string_view(methods).substr(at, comma - at) == method) return true;
    at = comma + 1;
  }
  return false;
}

AppError key_refused() {
  return AppError::coded("AUTH_KEY_REFUSED", "密钥认证失败");
}

struct AgentFree {
  void operator()(LIBSSH2_AGENT* a) const {
    libssh2_agent_disconnect(a);
    libssh2_agent_free(a);
  }
};

class Login {
 public:
  Login(LIBSSH2_SESSION* s, const RouteHost& h, std::string stage, const ConnectOptions& opts)
      : s_(s), h_(h), stage_(std::move(stage)), opts_(opts) {}

  AppResult<void> run() {
    char* list = libssh2_userauth_list(s_, h_.user.data(), static_cast<unsigned>(h_.user.size()));
    if (!list) {
      if (libssh2_userauth_authenticated(s_)) return {};  // the server let us in with "none"
      return fail(classify_ssh_error(stage_, session_error(s_, 0)));
    }
    methods_ = list;
    switch (h_.method) {
      case AuthMethod::Password:
        if (!offers(methods_, "password"))
          return fail(
              AppError::coded("PASSWORD_NOT_ACCEPTED", "服务器不接受密码登录，请改用密钥或 agent"));
        QUON_TRY(password());
        break;
      case AuthMethod::Key: {
        auto facts = inspect_key_file(h_.keyPath);
        if (!facts) return fail(std::move(facts.error()));
        if (!offers(methods_, "publickey")) return fail(key_refused());
        QUON_TRY(key_file(h_.keyPath, h_.passphrase, facts->encrypted));
        break;
      }
      case AuthMethod::Agent:
        if (!offers(methods_, "publickey")) {
          // Still a missing agent first: that is what the user must mend.
          QUON_TRY(find_agent(opts_.agent_socket));
          return fail(key_refused());
        }
        QUON_TRY(agent());
        break;
      case AuthMethod::Config:
        QUON_TRY(as_configured());
        break;
    }
    if (libssh2_userauth_authenticated(s_) == 0)
      return fail(AppError::coded("AUTH_FAILED", "账号或密码不正确"));
    return {};
  }

 private:
  AppResult<void> password() {
    const int rc = libssh2_userauth_password_ex(
        s_, h_.user.data(), static_cast<unsigned>(h_.user.size()), h_.password.data(),
        static_cast<unsigned>(h_.password.size()), nullptr);
    if (rc != 0) return fail(classify_ssh_error(stage_, session_error(s_, rc)));
    return {};
  }

  AppResult<void> key_file(const std::string& path, const std::string& passphrase, bool encrypted) {
    // A certificate beside the key is offered with it, as the ssh client does.
    const std::string cert = path + "-cert.pub";
    auto st = stat_local_file(cert);
    const bool with_cert = st && st->regular;
    const int rc = libssh2_userauth_publickey_fromfile_ex(
        s_, h_.user.data(), static_cast<unsigned>(h_.user.size()),
        with_cert ? cert.c_str() : nullptr, path.c_str(), passphrase.c_str());
    switch (rc) {
      case 0:
        return {};
      // The library reads the key before it asks the server: a key it cannot read is a wrong
      // passphrase when the file is encrypted.
      case LIBSSH2_ERROR_FILE:
        if (encrypted) return fail(AppError::coded("KEY_PASSPHRASE_WRONG", "私钥口令不正确"));
        return fail(AppError::coded("KEY_FILE_INVALID", "不是可用的私钥文件"));
      case LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED:
      case LIBSSH2_ERROR_AUTHENTICATION_FAILED:
        return fail(key_refused());
      default:
        return fail(classify_ssh_error(stage_, session_error(s_, rc)));
    }
  }

  AppResult<void> agent() {
    auto where = find_agent(opts_.agent_socket);
    if (!where) return fail(std::move(where.error()));
    std::unique_ptr<LIBSSH2_AGENT, AgentFree> a(libssh2_agent_init(s_));
    if (!a) return fail(agent_missing());
    if (!where->empty()) libssh2_agent_set_identity_path(a.get(), where->c_str());
    if (libssh2_agent_connect(a.get()) != 0 || libssh2_agent_list_identities(a.get()) != 0)
      return fail(agent_missing());
    libssh2_agent_publickey* prev = nullptr;
    libssh2_agent_publickey* id = nullptr;
    // Every identity in the agent's order, as the ssh client offers them.
    while (libssh2_agent_get_identity(a.get(), &id, prev) == 0) {
      const int rc = libssh2_agent_userauth(a.get(), h_.user.c_str(), id);
      if (rc == 0) return {};
      if (rc == LIBSSH2_ERROR_TIMEOUT || rc == LIBSSH2_ERROR_SOCKET_SEND ||
          rc == LIBSSH2_ERROR_SOCKET_RECV || rc == LIBSSH2_ERROR_SOCKET_DISCONNECT)
        return fail(classify_ssh_error(stage_, session_error(s_, rc)));
      prev = id;
    }
    return fail(key_refused());
  }

  // The identity files the config names, in order, then the agent, then a password the page
  // holds for the server; a key that cannot be read without a passphrase is passed over.
  AppResult<void> as_configured() {
    if (offers(methods_, "publickey")) {
      for (const auto& path : h_.identities) {
        auto facts = inspect_key_file(path);
        if (!facts) continue;
        auto r = key_file(path, facts->encrypted ? h_.passphrase : std::string(), facts->encrypted);
        if (r) return {};
        if (r.error().code() == "SSH_TIMEOUT") return r;
      }
      if (h_.use_agent && find_agent(opts_.agent_socket)) {
        auto r = agent();
        if (r) return {};
        if (r.error().code() == "SSH_TIMEOUT") return r;
      }
    }
    if (!h_.password.empty() && offers(methods_, "password")) return password();
    return fail(key_refused());
  }

  LIBSSH2_SESSION* s_;
  const RouteHost& h_;
  std::string stage_;
  const ConnectOptions& opts_;
  std::string methods_;
};

// A failure at a jump host names it: the same code, and the user knows which login to mend.
AppError at_hop(const RouteHost& h, AppError e) {
  if (e.kind() != AppError::Kind::Coded) return e;
  return AppError::coded(e.code(), "跳板机 " + h.shown() + "：" + e.text());
}

}  // namespace

struct SshSessionFactory {
  static std::unique_ptr<SshSession> make(std::unique_ptr<ChannelRelay> upstream, TcpSocket fd,
                                          LIBSSH2_SESSION* s) {
    return std::unique_ptr<SshSession>(new SshSession(std::move(upstream), std::move(fd), s));
  }
  static void greeted(SshSession& s) { s.greeted_ = true; }
};

SshSession::SshSession(std::unique_ptr<ChannelRelay> upstream, TcpSocket fd, LIBSSH2_SESSION* s)
    : upstream_(std::move(upstream)), fd_(std::move(fd)), session_(s) {}

SshSession::~SshSession() {
  if (session_) {
    // Blocking, or libssh2 answers EAGAIN and frees nothing; a short limit keeps a peer that
    // stopped reading from holding the releasing thread for long.
    libssh2_session_set_blocking(session_, 1);
    libssh2_session_set_timeout(session_, kGoodbyeTimeoutMs);
    // Before the key exchange there is no way to say goodbye.
    if (greeted_) libssh2_session_disconnect(session_, "closing");
    libssh2_session_free(session_);
  }
}

bool SshSession::authenticated() const {
  return session_ && libssh2_userauth_authenticated(session_) != 0;
}

Libssh2Error SshSession::last_error(int rc) const {
  return session_error(session_, rc);
}

KnownHostsFiles known_hosts_files(const ConnectOptions& opts) {
  return resolve_known_hosts_files({opts.known_hosts_path, opts.global_known_hosts_path});
}

namespace {

// What one step of the way found: for the probe, the key of the host it stopped at.
struct Walk {
  std::unique_ptr<SshSession> session;  // the last host's, authenticated unless probing
  std::optional<HostKeyProbe> probe;
};

// A session over `fd` (and the relay under it), handshaken; nothing is checked yet.
AppResult<std::unique_ptr<SshSession>> handshake(std::unique_ptr<ChannelRelay> upstream,
                                                 TcpSocket fd, const std::string& stage) {
  LIBSSH2_SESSION* raw = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
  if (!raw) return fail(AppError::ssh("libssh2 session init failed"));
  // From here the session owns everything under it, on every path.
  auto s = SshSessionFactory::make(std::move(upstream), std::move(fd), raw);
  libssh2_session_set_blocking(raw, 1);
  prefer_ed25519_host_key(raw);
  libssh2_session_set_timeout(raw, kSessionTimeoutMs);
  const int rc = libssh2_session_handshake(raw, static_cast<libssh2_socket_t>(s->socket()));
  if (rc != 0) return fail(classify_ssh_error(stage, session_error(raw, rc)));
  SshSessionFactory::greeted(*s);
  return s;
}

// The channel from the last authenticated host to the next one, and the relay that lets the next
// session speak over it.
AppResult<std::pair<std::unique_ptr<ChannelRelay>, TcpSocket>> tunnel(
    std::unique_ptr<SshSession> jump, const RouteHost& from, const RouteHost& to,
    const std::string& label) {
  LIBSSH2_CHANNEL* ch =
      libssh2_channel_direct_tcpip_ex(jump->raw(), to.host.c_str(), to.port, "127.0.0.1", 22);
  if (!ch) return fail(at_hop(from, classify_ssh_error(label + "_jump", jump->last_error())));
  auto pair = local_socket_pair();
  if (!pair) {
    libssh2_channel_free(ch);
    return fail(std::move(pair.error()));
  }
  auto relay = ChannelRelay::start(std::move(jump), ch, std::move(pair->second));
  if (!relay) return fail(std::move(relay.error()));
  return std::pair<std::unique_ptr<ChannelRelay>, TcpSocket>(std::move(*relay),
                                                             std::move(pair->first));
}

AppResult<Walk> walk(const Route& route, const std::string& label, const ConnectOptions& opts,
                     bool probing) {
  ensure_libssh2_initialised();
  const KnownHostsFiles files = known_hosts_files(opts);
  const std::string handshake_stage = label + "_handshake";
  std::unique_ptr<SshSession> prev;
  for (std::size_t i = 0; i < route.size(); ++i) {
    const RouteHost& h = route[i];
    const bool last = i + 1 == route.size();
    auto here = [&](AppError e) { return last ? std::move(e) : at_hop(h, std::move(e)); };

    std::unique_ptr<ChannelRelay> upstream;
    TcpSocket fd;
    if (prev) {
      auto t = tunnel(std::move(prev), route[i - 1], h, label);
      if (!t) return fail(std::move(t.error()));
      upstream = std::move(t->first);
      fd = std::move(t->second);
    } else {
      auto c = tcp_connect(h.host, h.port, kConnectTimeoutMs);
      if (!c) return fail(std::move(c.error()));
      fd = std::move(*c);
    }
    auto s = handshake(std::move(upstream), std::move(fd), handshake_stage);
    if (!s) return fail(here(std::move(s.error())));

    std::size_t key_len = 0;
    int type = 0;
    const char* key = libssh2_session_hostkey((*s)->raw(), &key_len, &type);
    if (!key) return fail(here(classify_ssh_error(handshake_stage, (*s)->last_error())));
    const std::string_view blob(key, key_len);
    HostKeyStatus status = look_up_host_key(files, h.knownHostsName, blob);
    if (probing && (last || status.check != KnownHostCheck::Match)) {
      HostKeyProbe p;
      p.host = h.host;
      p.port = h.port;
      p.knownHostsName = h.knownHostsName;
      p.check = status.check;
      p.keyType = host_key_type_name(blob);
      p.fingerprint = host_key_fingerprint(blob);
      p.key = encode_base64(blob);
      p.recorded = std::move(status.recorded);
      return Walk{nullptr, std::move(p)};
    }
    auto host_key_failure = [&](const std::string& why) {
      return AppError::coded("SSH_" + upper_ascii(handshake_stage),
                             handshake_stage + "失败：" + why);
    };
    switch (status.check) {
      case KnownHostCheck::Match:
        break;
      case KnownHostCheck::NotRecorded:
        return fail(here(AppError::coded("HOST_KEY_UNKNOWN", "主机密钥未被接受")));
      case KnownHostCheck::Changed:
        return fail(here(
            host_key_failure("服务器主机密钥与 known_hosts 中的记录不一致，可能存在中间人攻击")));
      case KnownHostCheck::UnsupportedType:
        return fail(here(host_key_failure("不支持的主机密钥类型")));
      case KnownHostCheck::Failed:
        return fail(here(host_key_failure("无法校验服务器主机密钥")));
    }

    auto logged_in = Login((*s)->raw(), h, label + "_auth", opts).run();
    if (!logged_in) return fail(here(std::move(logged_in.error())));
    prev = std::move(*s);
  }
  return Walk{std::move(prev), std::nullopt};
}

}  // namespace

AppResult<std::unique_ptr<SshSession>> open_ssh_session(const ConnectionInfo& info,
                                                        const std::string& label,
                                                        const ConnectOptions& opts) {
  auto route = resolve_route(info, opts);
  if (!route) return fail(std::move(route.error()));
  auto w = walk(*route, label, opts, false);
  if (!w) return fail(std::move(w.error()));
  return std::move(w->session);
}

AppResult<HostKeyProbe> probe_host_key(const ConnectionInfo& target, const ConnectOptions& opts) {
  auto route = resolve_route(target, opts);
  if (!route) return fail(std::move(route.error()));
  auto w = walk(*route, "host_key_probe", opts, true);
  if (!w) return fail(std::move(w.error()));
  return std::move(*w->probe);
}

AppResult<std::string> host_key_name_of(const ConnectionInfo& target, const ConnectOptions& opts) {
  ConnectionInfo alone = target;
  alone.jumps.clear();
  // The server alone: its own jumps do not change the name it is filed under.
  if (alone.authMethod == AuthMethod::Config) {
    RouteBuilder b(opts);
    QUON_TRY(b.add_config_host(alone.host, {}, std::nullopt, false, true, {}, {}));
    return b.take().back().knownHostsName;
  }
  return known_hosts_name(alone.host, alone.port);
}

}  // namespace quon
