#pragma once
// What the group features keep for one account, beside the account itself:
// the per-member maps of the message guard and the newcomer and card rules
// (under a lock of their own, never the account's), the activity and lead
// stores, and the global document they consult.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace vt {
struct globalStore;
}
namespace vt::onebot {
struct Account;
}

namespace vt::guard {

struct Activity;
struct leadStore;

// Flood history of one member of a group (message guard).
struct spamState {
  std::vector<MonoTime> times;  // arrivals inside the window, oldest first
  std::string lastRaw;          // the raw text that started the current run (a digest for long texts)
  int64_t repeat = 0;           // length of the current run of identical messages
  MonoTime lastSeen;
};

// Bounds of the per-member maps and the age of entries dropped when one is crossed.
inline constexpr std::size_t kMemberMapBound = 5000;

// Once m holds at least `from` entries, deletes those older than keep.
// oldest is a lower bound of the entries' times (entries only ever get newer
// times), so a map full of recent entries is not walked on every message.
template <class Map, class Stamp>
void pruneAtBound(Map& m, MonoTime& oldest, std::size_t from, MonoTime t, Duration keep, Stamp stamp) {
  if (m.size() < from || t - oldest <= keep) return;
  std::erase_if(m, [&](const auto& kv) { return t - stamp(kv.second) > keep; });
  oldest = t;
  for (const auto& kv : m) oldest = std::min(oldest, stamp(kv.second));
}
inline MonoTime stampOf(MonoTime at) { return at; }

struct accountState {
  std::shared_ptr<onebot::Account> acc;
  globalStore* global = nullptr;
  std::shared_ptr<Activity> activity;
  std::shared_ptr<leadStore> leads;

  // Guards the maps below; held for short sections only.
  std::mutex mu;
  std::map<std::string, spamState> spam;          // per member key
  std::map<std::string, MonoTime> joinTimes;      // per member key
  std::map<std::string, MonoTime> cardReminded;   // per member key
  std::map<std::string, MonoTime> kickTried;      // per member key
  // Lower bounds of the times in each map: pruning skips a map that holds nothing old enough.
  MonoTime spamOldest, joinOldest, cardOldest, kickOldest;
};

// The state of an account with its stores loaded from dataDir
// (activity-<id>.json, leads-<id>.json).
std::unique_ptr<accountState> newAccountState(std::shared_ptr<onebot::Account> acc, globalStore& global,
                                              const std::filesystem::path& dataDir);

}  // namespace vt::guard
