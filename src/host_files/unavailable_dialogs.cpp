// Pickers for a process that can show no dialog at all.
#include "host_files/dialogs.h"

namespace quon {
namespace {

// Answers each pick at once with the same failure text and ignores its arguments, so callers meet
// a missing display as an ordinary failed pick.
class UnavailableDialogs final : public Dialogs {
 public:
  PickResult<std::vector<std::string>> pick_files(const std::string&) override {
    return fail(std::string(kNoDialogText));
  }
  PickResult<std::string> pick_folder(const std::string&) override {
    return fail(std::string(kNoDialogText));
  }
  PickResult<std::string> pick_save_path(const std::string&, const FileFilter&) override {
    return fail(std::string(kNoDialogText));
  }
};

}  // namespace

const char* const kNoDialogText =
    "无法打开文件对话框：没有图形显示，也没有 --dialog-answers 应答文件 "
    "(no dialog can be shown: there is no display and no --dialog-answers file)";

// The object holds no state, so one shared by several owners behaves like separate ones.
std::shared_ptr<Dialogs> make_unavailable_dialogs() {
  return std::make_shared<UnavailableDialogs>();
}

}  // namespace quon
