/*
 * Turns errors into a stable code and a message for the user. classify_ssh_error and the small
 * factories make Coded errors out of libssh2 failures and login outcomes. classify_session_failure
 * maps an AppError to a FailureCode and hands Coded errors through unchanged, so a code chosen
 * where the failure happened is the one reported.
 */
#include "ssh/classify.h"

namespace quon {

FailureCode classify_session_failure(const AppError& e) {
  using K = AppError::Kind;
  using IK = AppError::IoKind;
  switch (e.kind()) {
    case K::Io:
      switch (e.io_kind()) {
        case IK::NotFound:
          return {"HOST_NOT_FOUND", "目标地址不可达"};
        case IK::PermissionDenied:
          return {"PERMISSION_DENIED", "权限不足"};
        case IK::ConnectionRefused:
          return {"CONN_REFUSED", "连接被拒绝（端口未开放或被防火墙拦截）"};
        case IK::NetworkUnreachable:
          return {"NET_UNREACHABLE", "网络不可达"};
        case IK::TimedOut:
          return {"TCP_TIMEOUT", "连接超时"};
        // Leaves only the inner switch; the error then gets the general IO_ERROR below, with its
        // text appended.
        case IK::Other:
          break;
      }
      return {"IO_ERROR", "网络/IO错误：" + e.text()};
    case K::Json:
      return {"DATA_ERROR", "数据解析失败：" + e.text()};
    case K::Crypto:
      return {"CRYPTO_ERROR", "本地加密/解密失败"};
    case K::ServerNotFound:
      return {"SERVER_NOT_FOUND", "服务器配置不存在"};
    case K::Coded:
      return {e.code(), e.text()};
    case K::Ssh:
      return {"SSH_ERROR", e.text()};
  }
  return {"SSH_ERROR", e.display()};
}

AppError auth_failed() {
  return AppError::coded("AUTH_FAILED", "账号或密码不正确");
}

AppError password_not_accepted() {
  return AppError::coded("PASSWORD_NOT_ACCEPTED", "服务器不接受密码登录，请改用密钥或 agent");
}

AppError auth_key_refused() {
  return AppError::coded("AUTH_KEY_REFUSED", "密钥认证失败");
}

AppError key_passphrase_wrong() {
  return AppError::coded("KEY_PASSPHRASE_WRONG", "私钥口令不正确");
}

AppError host_key_refused() {
  return AppError::coded("HOST_KEY_REFUSED", "主机密钥未被接受");
}

AppError host_key_changed() {
  return AppError::coded("HOST_KEY_CHANGED", "主机密钥已改变，已停止连接");
}

AppError classify_ssh_error(const std::string& stage, const Libssh2Error& err) {
  // Only session errors are compared with these constants. SFTP status numbers are a separate
  // series, so they go straight to the code built from the stage.
  if (err.cls == Libssh2Error::Class::Session) {
    switch (err.number) {
      case kLibssh2ErrorTimeout:
        return AppError::coded("SSH_TIMEOUT", "SSH握手超时");
      case kLibssh2ErrorPasswordExpired:
        return AppError::coded("PASSWORD_EXPIRED", "密码已过期");
      case kLibssh2ErrorAuthenticationFailed:
        return auth_failed();
      default:
        break;
    }
  }
  // Stage names are ASCII; upper-casing them byte by byte is the full conversion for them.
  std::string code = "SSH_";
  // Stage "download_open" with SFTP error 2 gives the code SSH_DOWNLOAD_OPEN and a message
  // starting "download_open失败：[SFTP(2)] ".
  for (char c : stage) code += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  const char* cls = err.cls == Libssh2Error::Class::Session ? "Session" : "SFTP";
  std::string rendered =
      std::string("[") + cls + "(" + std::to_string(err.number) + ")] " + err.text;
  return AppError::coded(std::move(code), stage + "失败：" + rendered);
}

}  // namespace quon
