// The data folder on Windows: inside the LocalAppData known folder.
#include <gtest/gtest.h>

#include "app/data_folder.h"

namespace quon {
namespace {

bool is_absolute(const std::string& p) {
  return p.size() > 2 &&
         ((p[1] == ':' && (p[2] == '\\' || p[2] == '/')) || p.rfind("\\\\", 0) == 0);
}

TEST(WindowsDataFolder, LocalAppDataIsTheKnownFolderAndTheDataFolderLivesInIt) {
  // The environment is not asked while the known folder answers.
  auto dir = local_app_data_dir([](const char*) -> const char* { return nullptr; });
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(is_absolute(*dir)) << *dir;
  const std::string data = data_folder_from_environment();
  EXPECT_EQ(data, data_folder(dir, std::nullopt));
  EXPECT_EQ(data.substr(data.size() - 9), "/vesk-ssh") << data;
}

}  // namespace
}  // namespace quon
