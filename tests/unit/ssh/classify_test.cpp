#include <gtest/gtest.h>

#include <cerrno>

#include "ssh/classify.h"

using quon::AppError;
using quon::Libssh2Error;

TEST(ClassifySessionFailure, Table) {
  struct Case {
    AppError e;
    const char* code;
    std::string message;
  } cases[] = {
      {AppError::os(ENOENT), "HOST_NOT_FOUND", "目标地址不可达"},
      {AppError::os(EACCES), "PERMISSION_DENIED", "权限不足"},
      {AppError::os(ECONNREFUSED), "CONN_REFUSED", "连接被拒绝（端口未开放或被防火墙拦截）"},
      {AppError::os(ENETUNREACH), "NET_UNREACHABLE", "网络不可达"},
      {AppError::os(ETIMEDOUT), "TCP_TIMEOUT", "连接超时"},
      {AppError::connect_timed_out(), "TCP_TIMEOUT", "连接超时"},
      {AppError::os(EHOSTUNREACH), "IO_ERROR", "网络/IO错误：" + quon::os_error_text(EHOSTUNREACH)},
      {AppError::io("resolve addr failed"), "IO_ERROR", "网络/IO错误：resolve addr failed"},
      {AppError::lock_poisoned(), "IO_ERROR", "网络/IO错误：lock poisoned"},
      {AppError::json("bad"), "DATA_ERROR", "数据解析失败：bad"},
      {AppError::crypto(), "CRYPTO_ERROR", "本地加密/解密失败"},
      {AppError::server_not_found(), "SERVER_NOT_FOUND", "服务器配置不存在"},
      {AppError::coded("AUTH_FAILED", "账号或密码不正确"), "AUTH_FAILED", "账号或密码不正确"},
      {AppError::coded("SSH_PROCESS_EXIT", "x"), "SSH_PROCESS_EXIT", "x"},
      {AppError::ssh("spawn ssh failed: No such file"), "SSH_ERROR",
       "spawn ssh failed: No such file"},
  };
  for (const auto& c : cases) {
    auto got = quon::classify_session_failure(c.e);
    EXPECT_EQ(got.code, c.code) << c.e.display();
    EXPECT_EQ(got.message, c.message) << c.e.display();
  }
}

TEST(ClassifySshError, Table) {
  using C = Libssh2Error::Class;
  struct Case {
    std::string stage;
    Libssh2Error err;
    const char* code;
    std::string message;
  } cases[] = {
      {"upload_handshake", {C::Session, -9, "Timed out"}, "SSH_TIMEOUT", "SSH握手超时"},
      {"upload_auth", {C::Session, -15, "x"}, "PASSWORD_EXPIRED", "密码已过期"},
      {"upload_auth", {C::Session, -18, "x"}, "AUTH_FAILED", "账号或密码不正确"},
      {"download_open",
       {C::Session, -7, "Unable to send"},
       "SSH_DOWNLOAD_OPEN",
       "download_open失败：[Session(-7)] Unable to send"},
      {"list_remote_dir_read",
       {C::Sftp, 2, "No such file"},
       "SSH_LIST_REMOTE_DIR_READ",
       "list_remote_dir_read失败：[SFTP(2)] No such file"},
      // An SFTP error numbered like a session timeout is not a timeout.
      {"download_read", {C::Sftp, -9, "t"}, "SSH_DOWNLOAD_READ", "download_read失败：[SFTP(-9)] t"},
  };
  for (const auto& c : cases) {
    auto e = quon::classify_ssh_error(c.stage, c.err);
    EXPECT_EQ(e.kind(), AppError::Kind::Coded);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.display(), c.message);
  }
}
