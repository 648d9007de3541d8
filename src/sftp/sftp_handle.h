#pragma once
// An open remote file or directory; closing it needs its channel, which must outlive it.
#include <libssh2.h>
#include <libssh2_sftp.h>

#include <memory>

namespace quon {

struct SftpHandleClose {
  void operator()(LIBSSH2_SFTP_HANDLE* h) const { libssh2_sftp_close_handle(h); }
};
using SftpHandle = std::unique_ptr<LIBSSH2_SFTP_HANDLE, SftpHandleClose>;

}  // namespace quon
