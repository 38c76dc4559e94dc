#pragma once
// IP lock-out: failed administrator logins are counted per client address, and an address whose
// failures within a sliding window reach a count is locked out of the login for a while.
//
//   if (lockip::LockIpEnable() && lockip::IsIpLocked(ip)) ...refuse the login...
//   if (lockip::LockIpEnable() && lockip::ProcessLockIp(ip)) ...write "LOCK_IP" with BlockTime()...
//   if (lockip::LockIpEnable()) lockip::DeleteLoginFailList(ip);   // after a successful login
//
// Everything is in memory, from program load, and read on the uptime clock, so changes of the wall
// clock move no lock. Every path that ends a lock (run out and met by IsIpLocked or by the clean-up job,
// evicted, DisableLockIp) writes exactly one operation-log record "UNLOCK_IP" with the address: a lock
// ends only while the record examined is still the one stored, so a fresh lock of the same address is
// never removed by an older check. Each table holds at most 2048 addresses.
//
// The policy (LockIpEnable, RetryInterval, RetryTime, BlockTime) is set only by the master's commands
// (EnableLockIp, DisableLockIp) and read by any task. No value is checked; minute-to-second products
// and time sums saturate, so a huge value means "never runs out".
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace service::auth::lockip {

inline constexpr size_t kMaxEntries = 2048;
inline constexpr int64_t kDefaultRetryInterval = 15;  // minutes
inline constexpr int64_t kDefaultRetryTime = 16;      // failures
inline constexpr int64_t kDefaultBlockTime = 5;       // minutes

// One row of the locked-address display (master command "2558").
struct lockIpInfo {
  std::string LockIp;    // "LockIp"
  std::string LockTime;  // "LockTime": local time of the lock
  int64_t RemainTime = 0;  // "RemainTime": minutes left, rounded up
};
// The JSON text of the rows; null for none.
std::string LockIpInfosJson(const std::vector<lockIpInfo>& rows);

struct Policy {
  bool LockIpEnable = true;
  int64_t RetryInterval = kDefaultRetryInterval;
  int64_t RetryTime = kDefaultRetryTime;
  int64_t BlockTime = kDefaultBlockTime;
};

class CronJob;

// The lock-out tables with their policy and clean-up job. The process has one (the functions below);
// tests make their own with injected clocks.
class LockIpTables {
 public:
  struct Options {
    std::function<int64_t()> clock;             // uptime seconds; empty: common::vars::GetTimeStamp
    std::function<std::string()> localTime;     // lock time text; empty: the platform's local time
    std::function<void(const std::string&)> unlockRecord;  // empty: the "UNLOCK_IP" operation-log record
    std::chrono::nanoseconds cleanInterval{0};  // 0: 10 s (scaled in test builds)
  };
  LockIpTables();
  explicit LockIpTables(Options o);
  ~LockIpTables();  // stops the clean-up job and waits for its task
  LockIpTables(const LockIpTables&) = delete;
  LockIpTables& operator=(const LockIpTables&) = delete;

  // Records one failed login of the address; true when the address has just been locked.
  bool ProcessLockIp(const std::string& ip);
  // True while the address is locked; a lock met run out is ended here (it does not test the switch).
  bool IsIpLocked(const std::string& ip);
  // Forgets the address's failures (after a successful login).
  void DeleteLoginFailList(const std::string& ip);
  // The master's policy with "enableLock" 1: sets it and starts the clean-up job. Records already
  // present keep their times.
  void EnableLockIp(int64_t retryInterval, int64_t retryTime, int64_t blockTime);
  // Any other "enableLock": switch off, defaults back, job stopped, every lock ended, failures forgotten.
  void DisableLockIp();
  // Unexpired locks, sorted by their lock time text.
  std::vector<lockIpInfo> GetLockIpInfos();
  // One pass of the clean-up job.
  void CleanData();

  Policy GetPolicy() const;
  bool LockIpEnable() const;
  size_t LockedCount() const;
  size_t LoginFailCount() const;
  bool CronJobRunning() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- the process-wide tables ----
LockIpTables& ProcessTables();
bool ProcessLockIp(const std::string& ip);
bool IsIpLocked(const std::string& ip);
void DeleteLoginFailList(const std::string& ip);
void EnableLockIp(int64_t retryInterval, int64_t retryTime, int64_t blockTime);
void DisableLockIp();
std::vector<lockIpInfo> GetLockIpInfos();
bool LockIpEnable();
int64_t RetryInterval();
int64_t RetryTime();
int64_t BlockTime();

// The clean-up job: Start runs the task every interval on a task labelled "LockIpCronJob" until Stop;
// starting a started job and stopping a stopped one do nothing. Stop waits until the running task takes
// the stop signal (after a pass in progress).
class CronJob {
 public:
  CronJob(std::chrono::nanoseconds interval, std::function<void()> task);
  ~CronJob();  // stops the job and waits until its task has ended
  CronJob(const CronJob&) = delete;
  CronJob& operator=(const CronJob&) = delete;
  void Start();
  void Stop();
  bool Running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace service::auth::lockip
