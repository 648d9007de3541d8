// The pool of parked sessions, with a clock the tests move.
#include <thread>

#include "sftp/remote_dirs.h"
#include "sftp_fixture.h"

namespace quon::test {
namespace {

using PoolTest = SftpTest;

// The pool's clock is the system clock plus shift_, so moving shift_ ages a parked session without
// waiting. Sixty seconds still counts as fresh; sixty-one does not.
TEST_F(PoolTest, ReusedUpToSixtySecondsAfterParkingDroppedAtSixtyOne) {
  const std::string who = TestSshd::user() + "@127.0.0.1:" + std::to_string(sshd_->port());
  auto first = acquire_sftp_session(sink_, *pool_, info(), "list_remote_dir", false);
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_FALSE(first->reused);
  // The raw pointer is taken before the move empties first->session; it serves only to compare
  // identity later.
  SftpConnection* parked = first->session.get();
  cache_sftp_session(*pool_, sink_, info(), std::move(first->session));

  shift_ = std::chrono::seconds(60);
  auto again = acquire_sftp_session(sink_, *pool_, info(), "upload", false);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->reused);
  EXPECT_EQ(again->session.get(), parked);
  cache_sftp_session(*pool_, sink_, info(), std::move(again->session));  // parked anew at +60

  // Parking again restarted the age: 121 - 60 = 61 seconds, just past the limit. Had the first
  // parking time been kept, the drop line below would say 121s.
  shift_ = std::chrono::seconds(60 + 61);
  auto late = acquire_sftp_session(sink_, *pool_, info(), "download", false);
  ASSERT_TRUE(late.ok());
  EXPECT_FALSE(late->reused);

  auto lines = sink_.debug("ssh.sftp_pool");
  // Six lines: new, cache, reuse, cache, drop, new. ASSERT stops the test here on any other count,
  // so the fixed indexes below stay in range.
  ASSERT_EQ(lines.size(), 6u) << sink_.everything();
  EXPECT_EQ(lines[0], "new list_remote_dir session " + who + " (force=false)");
  EXPECT_EQ(lines[1].rfind("cache session " + who + " (created=", 0), 0u);
  EXPECT_EQ(lines[2], "reuse upload session " + who + " age=60s");
  EXPECT_EQ(lines[4], "drop expired download session " + who + " age=61s");
  EXPECT_EQ(lines[5], "new download session " + who + " (force=false)");
  for (const auto& p : sink_.payloads(kEventDebug)) {
    EXPECT_EQ(p["serverId"], "srv-1");
    EXPECT_EQ(p["sessionId"], nullptr);
  }
  EXPECT_EQ(sink_.everything().find(TestSshd::password()), std::string::npos);
}

// The clock stands five hours before the epoch, at -18000 seconds, and now_secs() gives 0. Parking
// and the next acquire both see 0, so the age is 0 and the session is reused.
TEST_F(PoolTest, ClockBeforeTheEpochCountsAsZero) {
  SftpPoolOptions o;
  // This pool replaces pool_ to get its own clock, but reads the same known_hosts file, where
  // SetUp already recorded the server's key.
  o.connect.known_hosts_path = known_hosts_;
  o.clock = [] { return std::chrono::system_clock::time_point(std::chrono::hours(-5)); };
  SftpPool pool(std::move(o));
  EXPECT_EQ(pool.now_secs(), 0u);
  auto s = acquire_sftp_session(sink_, pool, info(), "upload", false);
  ASSERT_TRUE(s.ok());
  cache_sftp_session(pool, sink_, info(), std::move(s->session));
  auto again = acquire_sftp_session(sink_, pool, info(), "upload", false);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->reused);
  auto lines = sink_.debug("ssh.sftp_pool");
  EXPECT_EQ(count_containing(lines, "(created=0)"), 1);
  EXPECT_EQ(count_containing(lines, "age=0s"), 1);
}

TEST_F(PoolTest, ForceOpensNewAndLeavesTheParkedEntryForTheNextAcquire) {
  auto s = acquire_sftp_session(sink_, *pool_, info(), "upload", false);
  ASSERT_TRUE(s.ok());
  SftpConnection* parked = s->session.get();
  cache_sftp_session(*pool_, sink_, info(), std::move(s->session));

  // The forced session is never cached here, so the entry the twin finds below can only be the one
  // parked first.
  auto forced = acquire_sftp_session(sink_, *pool_, info(), "upload", true);
  ASSERT_TRUE(forced.ok());
  EXPECT_FALSE(forced->reused);
  EXPECT_NE(forced->session.get(), parked);
  EXPECT_TRUE(pool_->contains(pool_key(info())));

  // Another server record for the same account shares the parked session.
  ConnectionInfo twin = info();
  twin.serverId = "srv-2";
  auto plain = acquire_sftp_session(sink_, *pool_, twin, "upload", false);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->reused);
  EXPECT_EQ(plain->session.get(), parked);
  EXPECT_EQ(count_containing(sink_.debug("ssh.sftp_pool"), "(force=true)"), 1);
}

TEST_F(PoolTest, SessionThatIsNotAuthenticatedIsNeitherParkedNorLogged) {
  // A connection built on a null session stands in for one that never logged in. SetUp's probe
  // does not write to sink_, so an empty log proves the refusal to park was silent.
  cache_sftp_session(*pool_, sink_, info(), std::make_shared<SftpConnection>(nullptr));
  EXPECT_EQ(pool_->size(), 0u);
  EXPECT_TRUE(sink_.debug("ssh.sftp_pool").empty());
}

TEST_F(PoolTest, TwoOperationsAtOnceOpenTwoSessionsAndTheLastCachedStays) {
  // Nothing is parked yet and neither result is returned before the other is taken, so both calls
  // must connect.
  auto a = acquire_sftp_session(sink_, *pool_, info(), "upload", false);
  auto b = acquire_sftp_session(sink_, *pool_, info(), "upload", false);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->session.get(), b->session.get());
  SftpConnection* later = b->session.get();
  cache_sftp_session(*pool_, sink_, info(), std::move(a->session));
  // Both sessions have the same pool key: the second parking replaces the first, leaving one
  // entry.
  cache_sftp_session(*pool_, sink_, info(), std::move(b->session));
  EXPECT_EQ(pool_->size(), 1u);
  auto next = acquire_sftp_session(sink_, *pool_, info(), "upload", false);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->session.get(), later);

  // And on real worker threads: both listings succeed side by side.
  std::string remote = remote_;
  // Both results start as failures, so a listing that never stored its outcome cannot pass as a
  // success.
  AppResult<std::vector<RemoteDirEntry>> r1 = fail(AppError::ssh("not run"));
  AppResult<std::vector<RemoteDirEntry>> r2 = fail(AppError::ssh("not run"));
  // Each thread writes only its own result. They share the pool and sink_, whose mutex guards the
  // event list.
  std::thread t1([&] { r1 = list_remote_dir(sink_, *pool_, info(), remote); });
  std::thread t2([&] { r2 = list_remote_dir(sink_, *pool_, info(), remote); });
  // Both joins come before the results are read; without them the reads would race with the
  // threads' writes.
  t1.join();
  t2.join();
  EXPECT_TRUE(r1.ok()) << r1.error().display();
  EXPECT_TRUE(r2.ok()) << r2.error().display();
  EXPECT_EQ(pool_->size(), 1u);
}

}  // namespace
}  // namespace quon::test
