#pragma once
// The commands behind the page's login choices and host-key dialogs: check_login_method,
// ssh_config_hosts, ssh_host_key_probe, ssh_host_key_accept and ssh_host_key_forget. They run on
// the worker pool (each may start `ssh -G` or open a connection) and answer failures with the
// Chinese text the page shows.
#include "commands/dispatcher.h"
#include "ssh/ssh_connect.h"

namespace quon {

// `opts` names the known_hosts files, the config file and the agent; empty fields are the OpenSSH
// client's own.
void register_login_commands(CommandTable& table, ConnectOptions opts = {});

}  // namespace quon
