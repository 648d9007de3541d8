#pragma once
// The local things a key or agent login needs, looked at before any connection: a private key
// file the way libssh2 reads it, and the SSH agent the OpenSSH client would use.
//
// Any thread.
#include <string>

#include "events/app_error.h"

namespace quon {

struct KeyFileFacts {
  bool encrypted = false;  // a passphrase is needed to read it
};

// A private key file in a form libssh2 reads: OpenSSH's own ("BEGIN OPENSSH PRIVATE KEY"), PEM
// (RSA, EC, DSA) or PKCS#8, plain or encrypted. Fails with "KEY_FILE_UNREADABLE" when the file is
// missing or cannot be read, "KEY_FILE_INVALID" for anything else (a public key, a PuTTY file).
AppResult<KeyFileFacts> inspect_key_file(const std::string& path);

// The agent to ask: `configured` when set, else the one the OpenSSH client would use
// (SSH_AUTH_SOCK; on Windows also the OpenSSH agent's pipe or Pageant). The answer is the path
// to hand libssh2, empty for its own default. "AGENT_MISSING" when there is none.
AppResult<std::string> find_agent(const std::string& configured);

AppError agent_missing();

}  // namespace quon
