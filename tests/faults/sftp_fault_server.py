"""An SFTP server on 127.0.0.1 that misbehaves on request, for faults a real sshd will not show.

Run with /usr/bin/python3 (Debian's python3-asyncssh). Prints "PORT <n>" once it listens and
serves until killed or until --lifetime seconds have passed.

Faults (--fault, repeatable):
  silent            accept TCP connections and never speak (a handshake that never ends)
  refuse_overwrite  refuse to open an existing file for writing
  refuse_unlink     refuse every remove
  fail_write_once   fail the first write at or beyond offset 65536, once per server
  fail_write        fail every write at or beyond offset 65536
  fail_read_once    fail the first read at or beyond offset 65536, once per server
  no_size           leave the size out of every stat answer
  slow_data         file data moves slowly: every read and write of file data waits its turn
                    behind the others (all connections) and then 10 ms, a shared thin link
Every password attempt and every injected fault is appended to --log (the password itself never).
"""
import argparse
import asyncio
import os
import sys

import asyncssh
from asyncssh.sftp import (FXF_WRITE, FX_FAILURE, FX_PERMISSION_DENIED, SFTPAttrs, SFTPError,
                           SFTPServer)

ARGS = None
STATE = {"write_failed": False, "read_failed": False}
DATA_LINK = None  # asyncio.Lock, made in the server's loop


async def through_slow_link(fn, *args):
    async with DATA_LINK:
        await asyncio.sleep(0.01)
    return fn(*args)


def note(line):
    if ARGS.log:
        with open(ARGS.log, "a", encoding="utf-8") as f:
            f.write(line + "\n")


class FaultSFTP(SFTPServer):
    def __init__(self, chan):
        super().__init__(chan, chroot=ARGS.root.encode())

    def open(self, path, pflags, attrs):
        if ("refuse_overwrite" in ARGS.fault and pflags & FXF_WRITE
                and os.path.exists(self.map_path(path))):
            note("refused overwrite")
            raise SFTPError(FX_PERMISSION_DENIED, "overwrite refused")
        return super().open(path, pflags, attrs)

    def remove(self, path):
        if "refuse_unlink" in ARGS.fault:
            note("refused unlink")
            raise SFTPError(FX_PERMISSION_DENIED, "unlink refused")
        return super().remove(path)

    def write(self, file_obj, offset, data):
        if "fail_write_once" in ARGS.fault and not STATE["write_failed"] and offset >= 65536:
            STATE["write_failed"] = True
            note("failed write")
            raise SFTPError(FX_FAILURE, "injected write failure")
        if "fail_write" in ARGS.fault and offset >= 65536:
            note("failed write")
            raise SFTPError(FX_FAILURE, "injected write failure")
        if "slow_data" in ARGS.fault:
            return through_slow_link(super().write, file_obj, offset, data)
        return super().write(file_obj, offset, data)

    def read(self, file_obj, offset, size):
        if "fail_read_once" in ARGS.fault and not STATE["read_failed"] and offset >= 65536:
            STATE["read_failed"] = True
            note("failed read")
            raise SFTPError(FX_FAILURE, "injected read failure")
        if "slow_data" in ARGS.fault:
            return through_slow_link(super().read, file_obj, offset, size)
        return super().read(file_obj, offset, size)

    def stat(self, path):
        result = super().stat(path)
        if "no_size" not in ARGS.fault:
            return result
        # The default answer is the local os.stat_result; an SFTPAttrs can leave fields out.
        attrs = SFTPAttrs.from_local(result)
        attrs.size = None
        return attrs


class PasswordServer(asyncssh.SSHServer):
    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return True

    def validate_password(self, username, password):
        note("password attempt for " + username)
        return username == ARGS.user and password == ARGS.password


async def silent(reader, writer):
    try:
        await asyncio.sleep(ARGS.lifetime)
    finally:
        writer.close()


async def main():
    global DATA_LINK
    DATA_LINK = asyncio.Lock()
    if "silent" in ARGS.fault:
        server = await asyncio.start_server(silent, "127.0.0.1", 0)
    else:
        key = asyncssh.generate_private_key("ssh-ed25519")
        server = await asyncssh.listen("127.0.0.1", 0, server_host_keys=[key],
                                       server_factory=PasswordServer, sftp_factory=FaultSFTP,
                                       allow_scp=False)
    port = server.sockets[0].getsockname()[1]
    print("PORT %d" % port, flush=True)
    await asyncio.sleep(ARGS.lifetime)


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--root", default="/")
    p.add_argument("--user", default="fault")
    p.add_argument("--password", default="fault-pw")
    p.add_argument("--fault", action="append", default=[])
    p.add_argument("--log", default="")
    p.add_argument("--lifetime", type=float, default=120.0)
    ARGS = p.parse_args()
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
