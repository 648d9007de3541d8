/*
 * Pins the text AppError shows for its kinds: most put a prefix before the detail, while a coded
 * error shows its bare message and keeps its code apart.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "events/app_error.h"

using quon::AppError;

TEST(AppError, DisplayTextsOfEveryKind) {
  struct Case {
    AppError e;
    std::string text;
  } cases[] = {
      {AppError::io("disk on fire"), "io error: disk on fire"},
      {AppError::lock_poisoned(), "io error: lock poisoned"},
      {AppError::os(ENOENT), "io error: No such file or directory (os error 2)"},
      {AppError::json("expected value at line 1"), "json error: expected value at line 1"},
      {AppError::crypto(), "crypto error"},
      {AppError::server_not_found(), "server not found"},
      {AppError::coded("UPLOAD_OVERWRITE_DENIED", "远程文件已存在且无法覆盖"),
       "远程文件已存在且无法覆盖"},
      {AppError::ssh("local terminal session not found"),
       "ssh error: local terminal session not found"},
  };
  // Compared in full, prefix included: os(ENOENT) must give both the system's message and the
  // number 2.
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.text);
}

TEST(AppError, CodeTravelsBesideTheTextNotInIt) {
  auto e = AppError::coded("AUTH_FAILED", "账号或密码不正确");
  EXPECT_EQ(e.code(), "AUTH_FAILED");
  // The code must not appear anywhere in the text.
  EXPECT_EQ(e.display().find("AUTH_FAILED"), std::string::npos);
}
