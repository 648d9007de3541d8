#pragma once
// The backend's state and command table as the shells build them, with a recording sink, so a
// test drives commands exactly as the page does: by name, with JSON arguments.
#include <stdlib.h>

#include <memory>
#include <string>

#include "app/command_table.h"
#include "harness/recording_sink.h"
#include "harness/test_sshd.h"

namespace quon::test {

class TestBackend {
 public:
  TestBackend() {
    // Data files never touch the user's own.
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    state_ = init_app_state(data_.path() + "/vesk-ssh", std::nullopt).value();
    table_ = build_command_table(AppContext{state_, sink_, data_.path() + "/vesk-ssh"});
  }

  CommandOutcome call(const std::string& name, const Json& args) {
    const Command* c = table_.find(name);
    if (!c) return fail(std::string("unknown command ") + name);
    return run_command(*c, args);
  }

  RecordingSink& sink() { return *sink_; }
  AppState& state() { return *state_; }

 private:
  TempDir data_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<AppState> state_;
  CommandTable table_;
};

}  // namespace quon::test
