// Remote-file transfers of this client against OpenSSH's sftp on the same private sshd, directly
// and through a relay that adds round-trip delay. Prints figures; nothing here passes or fails on
// speed. Needs root (the sshd harness creates the test account).
//
// Sizes and counts come from the environment so that a quick run is possible:
//   QUON_BENCH_MB        size of the single file, MiB (512)
//   QUON_BENCH_DELAY_MS  round-trip delay the relay adds, ms (20)
//   QUON_BENCH_FILES     files in the many-small-files folder (10000)
//   QUON_BENCH_FILE_KB   size of each small file, KiB (4)
//   QUON_BENCH_REPEAT    runs per large transfer; the median is printed (3)
//   QUON_BENCH_RUNS      runs of the pooled-versus-fresh listing (7)
//   QUON_BENCH_ONLY      comma-separated subset of direct,relay,many,pool
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <libssh2.h>
#include "delay_relay.h"

#include "events/events.h"
#include "harness/test_sshd.h"
#include "sftp/remote_dirs.h"
#include "sftp/sftp_pool.h"
#include "sftp/transfers.h"

namespace fs = std::filesystem;
using quon::test::run_shell;
using quon::test::TestSshd;
using Clock = std::chrono::steady_clock;

namespace {

// The numeric defaults repeat the fallbacks that main passes to env_num, and main overwrites every
// one of them, so a new default has to be changed in both places.
struct Config {
  std::uint64_t mib = 512;
  int delay_ms = 20;
  int files = 10000;
  int file_kib = 4;
  int repeat = 3;
  int runs = 7;
  std::string only;

  // Commas are put around both the list and the name, so that only whole entries match:
  // "relay,many" becomes ",relay,many,", which contains ",many," but not ",man,". An empty list
  // selects every part. Spaces are not trimmed.
  bool wants(const std::string& part) const {
    if (only.empty()) return true;
    return ("," + only + ",").find("," + part + ",") != std::string::npos;
  }
};

// The whole value has to be a non-negative decimal number. Unset, empty, negative or trailing text
// such as "20ms" gives the fallback. Zero is accepted, so a caller that needs at least one has to
// clamp the result itself.
long env_num(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (end && *end == '\0' && n >= 0) ? n : fallback;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Takes a copy because it sorts. An even count averages the middle two: 3, 1, 2, 10 sorts to 1, 2,
// 3, 10 and gives 2.5. No samples give 0, so a summary can still be printed when every OpenSSH run
// failed.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Decimal megabytes, although the file size is configured in MiB: 512 MiB is 536870912 bytes,
// which in 4 s is 134.2 MB/s. A time of 0, as median gives for no samples, yields 0 instead of a
// division by zero.
double mb_per_s(std::uint64_t bytes, double secs) {
  return secs > 0 ? static_cast<double>(bytes) / 1e6 / secs : 0;
}

// The arguments go straight to printf, so strings must be passed as c_str() and integers must
// match their format. Flushing each line keeps progress visible during long runs when stdout is a
// pipe or a file.
void say(const char* fmt, auto... args) {
  std::printf("[sftp] ");
  std::printf(fmt, args...);
  std::printf("\n");
  std::fflush(stdout);
}

// A file that cannot be examined counts as 0 bytes, so a missing copy shows up as a size mismatch
// in the callers' checks.
std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Records when a download stops fetching and starts unpacking.
class TimingSink final : public quon::EventSink {
 public:
  void emit(std::string_view event, quon::Json payload) override {
    // A progress payload without a status reads as an empty string and is ignored.
    if (event == quon::kEventDownloadProgress && payload.value("status", "") == "extracting")
      extracting_at = Clock::now();
  }
  // Stays empty if no extracting event arrives; large_file then leaves that run out of the
  // fetch-alone figure.
  std::optional<Clock::time_point> extracting_at;
};

// Everything one run needs: the server, the account's scratch folder, local scratch, and the
// password helper for OpenSSH.
class Bench {
 public:
  Bench(Config cfg, std::uint16_t sshd_port, std::string local)
      : cfg_(std::move(cfg)), sshd_port_(sshd_port), local_(std::move(local)) {
    // The process id keeps two benchmark runs on one machine out of each other's folder.
    remote_ = TestSshd::home() + "/quon-bench-" + std::to_string(::getpid());
    askpass_ = local_ + "/askpass";
    // OpenSSH runs this script and reads the password from its output. The temporary stream closes
    // at the end of the statement, so the script is complete before it is made executable.
    std::ofstream(askpass_) << "#!/bin/sh\necho '" << TestSshd::password() << "'\n";
    ::chmod(askpass_.c_str(), 0700);
  }
  ~Bench() { run_shell("rm -rf '" + remote_ + "'"); }

  const Config& cfg() const { return cfg_; }
  const std::string& remote() const { return remote_; }
  const std::string& local() const { return local_; }

  // Folders on the "server" belong to the account, as if it had made them itself.
  void remote_mkdir(const std::string& rel) {
    // The server runs on this machine, so its folders are made directly through the file system.
    // They start out owned by root, and without the chown the account could not write uploads into
    // them.
    fs::create_directories(remote_ + "/" + rel);
    give_to_account();
  }
  // The colon after the user name with no group makes chown set the account's login group as well.
  // The change covers the whole scratch folder, including anything root added since the last call.
  void give_to_account() { run_shell("chown -R " + TestSshd::user() + ": '" + remote_ + "'"); }

  // Asking for the connection details also records the port's host key, so every caller gets
  // details for a port that has already been through accept_host_key.
  quon::ConnectionInfo info(std::uint16_t port) const {
    accept_host_key(port);
    return quon::ConnectionInfo{"bench", "127.0.0.1", TestSshd::user(), TestSshd::password(), port};
  }
  // The file side logs in only to hosts whose key was accepted: each port's once, as the page's
  // host-key dialog would.
  void accept_host_key(std::uint16_t port) const {
    // The port is marked before the probe runs, so each port is probed at most once, even if that
    // probe fails.
    if (!accepted_.insert(port).second) return;
    quon::ConnectOptions o;
    o.known_hosts_path = local_ + "/known_hosts";
    // No user or password is needed here: SSH servers present their host key during key exchange,
    // before authentication.
    auto p = quon::probe_host_key(quon::ConnectionInfo{"", "127.0.0.1", "", "", port}, o);
    if (!p) return;
    if (auto blob = quon::decode_base64(p->key))
      (void)quon::record_host_key(quon::known_hosts_files(o), p->knownHostsName, *blob);
  }
  // A new pool holds no parked session, so the first operation on it pays for connecting and
  // logging in, as a new OpenSSH process does. It reads the same known_hosts file that
  // accept_host_key writes.
  std::shared_ptr<quon::SftpPool> fresh_pool() const {
    quon::SftpPoolOptions o;
    o.connect.known_hosts_path = local_ + "/known_hosts";
    return std::make_shared<quon::SftpPool>(std::move(o));
  }

  // One OpenSSH sftp session in batch mode; returns the seconds it took, or nothing on failure.
  // Its diagnostics (with -v in `extra`, the negotiation) are in sftp.err afterwards.
  std::optional<double> openssh(std::uint16_t port, const std::string& commands,
                                const std::string& extra = "") {
    const std::string batch = local_ + "/batch";
    // The temporary stream is flushed and closed at the end of this statement, before sftp opens
    // the batch file.
    std::ofstream(batch, std::ios::trunc) << commands;
    // BatchMode=no first: sftp -b turns it on, which would rule out the password prompt, and ssh
    // keeps the first value it is given.
    const std::string cmd = "SSH_ASKPASS=" + askpass_ +
                            " SSH_ASKPASS_REQUIRE=force setsid -w sftp -q " + extra +
                            " -o BatchMode=no -b " + batch + " -P " + std::to_string(port) +
                            " -o UserKnownHostsFile=" + local_ +
                            "/known_hosts_openssh -o GlobalKnownHostsFile=/dev/null" +
                            " -o StrictHostKeyChecking=accept-new -o PubkeyAuthentication=no" +
                            " -o PreferredAuthentications=password " + TestSshd::user() +
                            "@127.0.0.1 </dev/null >/dev/null 2>" + local_ + "/sftp.err";
    auto t0 = Clock::now();
    // setsid -w waits for sftp to exit, so rc is the exit status of sftp and the time covers the
    // whole process: start, login, commands and exit.
    int rc = run_shell(cmd);
    double secs = seconds_since(t0);
    // In batch mode sftp stops at the first failing get, put or ls with a non-zero status, so a
    // failed transfer does not become a sample.
    if (rc != 0) {
      say("OpenSSH sftp failed (%d): %s", rc, slurp(local_ + "/sftp.err").c_str());
      return std::nullopt;
    }
    return secs;
  }

  // A file that cannot be opened gives an empty string.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  Config cfg_;
  std::uint16_t sshd_port_;
  std::string local_;
  std::string remote_;
  std::string askpass_;
  // Ports already handled by accept_host_key; mutable because info() is const and fills it on
  // first use.
  mutable std::set<std::uint16_t> accepted_;
};

// Incompressible bytes, cheap to make (an archive of them is as large as they are).
void write_noise(const std::string& path, std::uint64_t bytes, std::uint32_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint32_t> block(16384);
  // The generator's state must not be zero, because shifts and XORs of zero stay zero and the file
  // would be all zeros. Setting the low bit turns seed 0 into 1.
  std::uint32_t x = seed | 1u;
  while (bytes > 0) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      w = x;
    }
    // The block is 16384 words of 4 bytes, or 64 KiB, and the last write is cut to what remains: a
    // 4 KiB file takes one pass and writes 4096 bytes.
    auto n = std::min<std::uint64_t>(bytes, block.size() * sizeof(std::uint32_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    bytes -= n;
  }
}

// Above 1 means ours is faster: 90 against 100 MB/s prints 0.90. With no OpenSSH figure the ratio
// prints as 0.00.
void ratio_line(const char* what, double ours_mbs, double openssh_mbs) {
  say("  %-28s ours %8.1f MB/s   OpenSSH %8.1f MB/s   ours/OpenSSH %.2f", what, ours_mbs,
      openssh_mbs, openssh_mbs > 0 ? ours_mbs / openssh_mbs : 0.0);
}

// Upload and download of one large file through `port` (the sshd or the relay in front of it).
void large_file(Bench& b, const std::string& label, std::uint16_t port, const std::string& source,
                const std::string& stash_archive) {
  const std::uint64_t bytes = file_size(source);
  const std::uint64_t archive_bytes = file_size(stash_archive);
  const std::string up = b.remote() + "/up";
  const std::string dl = b.remote() + "/dl";
  std::vector<double> ours_up, ssh_up, ours_dl, ours_fetch, ssh_dl;
  for (int run = 0; run < b.cfg().repeat; ++run) {
    // Upload: ours, then OpenSSH, each from a fresh connection.
    {
      auto pool = b.fresh_pool();
      quon::NullEventSink sink;
      quon::UploadRequest req{"bench", "up" + std::to_string(run), source, up, "ours.bin"};
      auto t0 = Clock::now();
      auto r = quon::upload_file(sink, *pool, b.info(port), req);
      double secs = seconds_since(t0);
      if (!r) {
        say("%s upload failed: %s", label.c_str(), r.error().display().c_str());
        return;
      }
      // The server's disk is local, so the uploaded copy is compared directly, after the clock has
      // stopped. The size test comes first because it is far cheaper than cmp.
      if (file_size(up + "/ours.bin") != bytes ||
          run_shell("cmp -s '" + source + "' '" + up + "/ours.bin'") != 0) {
        say("%s upload: the remote copy differs from the source", label.c_str());
        return;
      }
      ours_up.push_back(secs);
      fs::remove(up + "/ours.bin");
    }
    // A failed OpenSSH run only drops its sample, and openssh() has already printed the reason. A
    // failed run of ours ends the whole comparison.
    if (auto secs = b.openssh(port, "put " + source + " " + up + "/openssh.bin\n")) {
      if (file_size(up + "/openssh.bin") != bytes) say("OpenSSH put: wrong size");
      ssh_up.push_back(*secs);
      fs::remove(up + "/openssh.bin");
    }
    // Download: the archive is linked into place outside the timing (the download removes it).
    {
      const std::string remote_archive = dl + "/big-" + std::to_string(run) + ".tar.gz";
      // A hard link adds a second name without copying data, so the stash survives when the
      // download removes this one. It needs both names on one file system, which holds because
      // both lie under the remote folder.
      fs::create_hard_link(stash_archive, remote_archive);
      const std::string into = b.local() + "/dl-ours";
      auto pool = b.fresh_pool();
      TimingSink sink;
      quon::DownloadRequest req{"bench", "dl" + std::to_string(run), remote_archive, into};
      auto t0 = Clock::now();
      auto r = quon::download_archive(sink, *pool, b.info(port), req);
      double secs = seconds_since(t0);
      if (!r) {
        say("%s download failed: %s", label.c_str(), r.error().display().c_str());
        return;
      }
      // main packs big.bin at the top level of the archive, so it unpacks directly into the target
      // folder.
      if (run_shell("cmp -s '" + source + "' '" + into + "/big.bin'") != 0) {
        say("%s download: the unpacked file differs from the source", label.c_str());
        return;
      }
      ours_dl.push_back(secs);
      if (sink.extracting_at)
        ours_fetch.push_back(std::chrono::duration<double>(*sink.extracting_at - t0).count());
      fs::remove_all(into);
    }
    const std::string got = b.local() + "/openssh.tar.gz";
    // OpenSSH fetches the stash itself and does not unpack it, which makes the fetch-alone line
    // the like-for-like comparison.
    if (auto secs = b.openssh(port, "get " + stash_archive + " " + got + "\n")) {
      if (file_size(got) != archive_bytes) say("OpenSSH get: wrong size");
      ssh_dl.push_back(*secs);
      fs::remove(got);
    }
  }
  say("%s: %llu MiB file (archive %.1f MB), median of %d", label.c_str(),
      static_cast<unsigned long long>(bytes >> 20), archive_bytes / 1e6, b.cfg().repeat);
  ratio_line("upload", mb_per_s(bytes, median(ours_up)), mb_per_s(bytes, median(ssh_up)));
  // Both download lines use the archive's size and the same OpenSSH median; only our time differs,
  // with or without the unpacking.
  ratio_line("download (fetch + unpack)", mb_per_s(archive_bytes, median(ours_dl)),
             mb_per_s(archive_bytes, median(ssh_dl)));
  ratio_line("download (fetch alone)", mb_per_s(archive_bytes, median(ours_fetch)),
             mb_per_s(archive_bytes, median(ssh_dl)));
}

// What each side negotiated: on a busy machine the transfers are bound by cipher and MAC work.
void negotiated(Bench& b, std::uint16_t port) {
  auto pool = b.fresh_pool();
  quon::NullEventSink sink;
  std::string ours = "?";
  // The listing is there to get a logged-in session parked in the pool. Taking it back under the
  // same key gives access to the raw libssh2 handle; if either step fails, our side prints as "?".
  if (quon::list_remote_dir(sink, *pool, b.info(port), b.remote())) {
    if (auto parked = pool->take(quon::pool_key(b.info(port)))) {
      LIBSSH2_SESSION* s = parked->session->ssh().raw();
      const char* c = libssh2_session_methods(s, LIBSSH2_METHOD_CRYPT_CS);
      const char* m = libssh2_session_methods(s, LIBSSH2_METHOD_MAC_CS);
      ours = std::string(c ? c : "?") + " / " + (m ? m : "?");
    }
  }
  std::string theirs = "?";
  if (b.openssh(port, "pwd\n", "-v")) {
    const std::string err = Bench::slurp(b.local() + "/sftp.err");
    const std::string key = "kex: client->server cipher: ";
    auto at = err.find(key);
    if (at != std::string::npos) {
      // Takes the rest of the line after the key, drops the compression part and swaps the MAC
      // label for a slash: "aes128-ctr MAC: hmac-sha2-256 compression: none" becomes "aes128-ctr /
      // hmac-sha2-256".
      theirs = err.substr(at + key.size(), err.find('\n', at) - at - key.size());
      if (auto cut = theirs.find(" compression"); cut != std::string::npos) theirs.resize(cut);
      if (auto mac = theirs.find(" MAC: "); mac != std::string::npos) theirs.replace(mac, 6, " / ");
    }
  }
  say("cipher / MAC, client to server: ours %s; OpenSSH %s", ours.c_str(), theirs.c_str());
}

// Errors are not thrown: a missing folder counts as 0, and an error during the walk ends it with
// the count so far.
std::size_t count_files(const std::string& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    n += it->is_regular_file();
  return n;
}

void many_files(Bench& b, std::uint16_t port) {
  const int files = b.cfg().files;
  const std::size_t each = static_cast<std::size_t>(b.cfg().file_kib) * 1024;
  const std::string folder = b.remote() + "/many";
  fs::create_directories(folder);
  for (int i = 0; i < files; ++i)
    write_noise(folder + "/f" + std::to_string(i) + ".bin", each, static_cast<std::uint32_t>(i));
  const std::string stash = b.remote() + "/stash/many.tar.gz";
  // As the page packs a folder before fetching it; not part of the timing.
  run_shell("tar czf '" + stash + "' -C '" + b.remote() + "' many");
  // The folder exists already; the call matters for its recursive chown, which hands the small
  // files and the new archive, both made by root, to the account.
  b.remote_mkdir("dl");

  std::vector<double> ours, theirs;
  for (int run = 0; run < b.cfg().repeat; ++run) {
    const std::string remote_archive = b.remote() + "/dl/many-" + std::to_string(run) + ".tar.gz";
    fs::create_hard_link(stash, remote_archive);
    const std::string into = b.local() + "/many-ours";
    auto pool = b.fresh_pool();
    quon::NullEventSink sink;
    quon::DownloadRequest req{"bench", "many" + std::to_string(run), remote_archive, into};
    auto t0 = Clock::now();
    auto r = quon::download_archive(sink, *pool, b.info(port), req);
    double secs = seconds_since(t0);
    if (!r) {
      say("many files: download failed: %s", r.error().display().c_str());
      return;
    }
    // A wrong count is reported but the run is still timed. The archive was packed with its "many"
    // folder, hence the extra path level, while OpenSSH's copy below takes the target name itself.
    if (count_files(into + "/many") != static_cast<std::size_t>(files))
      say("many files: %zu files unpacked, %d expected", count_files(into + "/many"), files);
    ours.push_back(secs);
    fs::remove_all(into);

    const std::string got = b.local() + "/many-openssh";
    if (auto s = b.openssh(port, "get -r " + folder + " " + got + "\n")) {
      if (count_files(got) != static_cast<std::size_t>(files))
        say("many files: OpenSSH fetched %zu files, %d expected", count_files(got), files);
      theirs.push_back(*s);
    }
    // Runs even after a failed fetch: if the target were left behind, the next recursive get would
    // place its copy inside it.
    fs::remove_all(got);
  }
  // The ratio printed below divides OpenSSH's time by ours, so above 1 again means ours is faster:
  // 12 s against 3 s gives 4.00, and 10000 files in 3 s is 3333 files/s.
  const double o = median(ours), t = median(theirs);
  say("many small files: %d x %d KiB (archive %.1f MB), median of %d", files, b.cfg().file_kib,
      file_size(stash) / 1e6, b.cfg().repeat);
  say("  %-28s ours %8.2f s ( %7.0f files/s)   OpenSSH sftp -r get %8.2f s ( %7.0f files/s)   "
      "OpenSSH/ours time %.2f",
      "download", o, o > 0 ? files / o : 0.0, t, t > 0 ? files / t : 0.0, o > 0 ? t / o : 0.0);
}

void pooled_versus_fresh(Bench& b, const std::string& label, std::uint16_t port) {
  // large_file deletes its uploads from this folder after each run, so the listing is short and
  // the figures mostly show connection cost.
  const std::string dir = b.remote() + "/up";
  std::vector<double> fresh, pooled, openssh;
  for (int run = 0; run < b.cfg().runs; ++run) {
    auto pool = b.fresh_pool();
    quon::NullEventSink sink;
    auto t0 = Clock::now();
    auto first = quon::list_remote_dir(sink, *pool, b.info(port), dir);
    double a = seconds_since(t0);
    t0 = Clock::now();
    // Same pool and same connection details as the first listing, so this one can reuse the
    // session the first one left parked. Each run needs its own pool, or only the very first
    // listing would be fresh.
    auto second = quon::list_remote_dir(sink, *pool, b.info(port), dir);
    double c = seconds_since(t0);
    if (!first || !second) {
      say("%s listing failed", label.c_str());
      return;
    }
    fresh.push_back(a * 1000);
    pooled.push_back(c * 1000);
    // This time includes starting the process and logging in, so it compares with the fresh
    // figure, not the pooled one.
    if (auto s = b.openssh(port, "ls " + dir + "\n")) openssh.push_back(*s * 1000);
  }
  say("%s: list a folder, median of %d", label.c_str(), b.cfg().runs);
  say("  fresh (connect, handshake, auth, list) %8.2f ms", median(fresh));
  say("  pooled (list on a parked session)      %8.2f ms   fresh/pooled %.1f", median(pooled),
      median(pooled) > 0 ? median(fresh) / median(pooled) : 0.0);
  say("  OpenSSH sftp ls, one process            %8.2f ms", median(openssh));
}

}  // namespace

int main() {
  Config cfg;
  cfg.mib = static_cast<std::uint64_t>(env_num("QUON_BENCH_MB", 512));
  cfg.delay_ms = static_cast<int>(env_num("QUON_BENCH_DELAY_MS", 20));
  cfg.files = static_cast<int>(env_num("QUON_BENCH_FILES", 10000));
  cfg.file_kib = static_cast<int>(env_num("QUON_BENCH_FILE_KB", 4));
  // env_num lets 0 through; at least one run is forced so that the medians have samples.
  cfg.repeat = std::max(1, static_cast<int>(env_num("QUON_BENCH_REPEAT", 3)));
  cfg.runs = std::max(1, static_cast<int>(env_num("QUON_BENCH_RUNS", 7)));
  if (const char* o = std::getenv("QUON_BENCH_ONLY")) cfg.only = o;

  std::string why;
  auto sshd = TestSshd::start({}, &why);
  if (!sshd) {
    // A machine that cannot run the sshd harness counts as a skip, so the exit status stays 0.
    say("skipped: sshd harness unavailable: %s", why.c_str());
    return 0;
  }
  quon::test::TempDir tmp;
  // Declared after the server and the temporary folder, so it is destroyed before them and can
  // still remove its remote folder.
  Bench b(cfg, sshd->port(), tmp.path());
  say("MB = 10^6 bytes; every transfer opens its own connection; OpenSSH: sftp -b");

  std::unique_ptr<quon::bench::DelayRelay> relay;
  if (cfg.wants("relay") || cfg.wants("pool")) {
    // The relay takes a one-way delay in microseconds, so half the round trip is delay_ms * 500:
    // 20 ms becomes 10000 µs each way.
    relay = quon::bench::DelayRelay::start(sshd->port(),
                                           std::chrono::microseconds(cfg.delay_ms * 500), &why);
    // The run goes on without the relay; later steps test the pointer and leave out their relayed
    // half.
    if (!relay) say("relay unavailable: %s", why.c_str());
  }

  // These folders must exist before negotiated lists their parent and before any archive is
  // written to the stash.
  b.remote_mkdir("up");
  b.remote_mkdir("dl");
  b.remote_mkdir("stash");
  negotiated(b, sshd->port());

  if (cfg.wants("direct") || cfg.wants("relay")) {
    const std::string source = tmp.path() + "/big.bin";
    write_noise(source, cfg.mib << 20, 2463534242u);
    // The archive is made on the server side, as the page's packing command would.
    const std::string payload = b.remote() + "/payload";
    fs::create_directories(payload);
    fs::copy_file(source, payload + "/big.bin");
    const std::string stash = b.remote() + "/stash/big.tar.gz";
    run_shell("tar czf '" + stash + "' -C '" + payload + "' big.bin");
    fs::remove_all(payload);
    // root created the archive, so ownership is handed over before large_file links it; a hard
    // link shares its owner with the original.
    b.give_to_account();
    if (cfg.wants("direct")) large_file(b, "direct", sshd->port(), source, stash);
    if (cfg.wants("relay") && relay)
      large_file(b, "relay +" + std::to_string(cfg.delay_ms) + " ms RTT", relay->port(), source,
                 stash);
    fs::remove(source);
  }
  if (cfg.wants("many")) many_files(b, sshd->port());
  if (cfg.wants("pool")) {
    pooled_versus_fresh(b, "direct", sshd->port());
    if (relay)
      pooled_versus_fresh(b, "relay +" + std::to_string(cfg.delay_ms) + " ms RTT", relay->port());
  }
  return 0;
}
