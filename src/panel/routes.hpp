#pragma once
// The handlers of the route table (routes.cpp), one file per feature area.
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "panel/context.hpp"

namespace vt::panel {

using Awaitable = boost::asio::awaitable<void>;

// Static files and the catch-alls (static_files.cpp).
Awaitable serveStatic(Ctx& ctx);
Awaitable apiNotFound(Ctx& ctx);

// Login, key entry, logout (routes_auth.cpp).
Awaitable login(Ctx& ctx);
Awaitable keyEntry(Ctx& ctx);
Awaitable logout(Ctx& ctx);

// The event stream (routes_events.cpp).
Awaitable events(Ctx& ctx);

// Accounts, settings and groups (routes_accounts.cpp).
// The status of every account, in configuration order.
std::vector<json::OJson> openingStatuses(Program& program);
// The account of an id; none when no such account is configured.
std::shared_ptr<onebot::Account> findAccount(Program& program, std::string_view id);
Awaitable listAccounts(Ctx& ctx);
// Targets of a batch action: in the order given, without 0 and the account's
// own number, repeats kept, at most the first 200.
std::vector<int64_t> batchTargets(const std::vector<ID>& ids, int64_t self);
// A ban's length: from 60 seconds to 30 days.
int64_t banLength(int64_t seconds);
Awaitable getSettings(Ctx& ctx);
Awaitable putSettings(Ctx& ctx);
Awaitable listGroups(Ctx& ctx);
Awaitable listMembers(Ctx& ctx);
Awaitable wholeBan(Ctx& ctx);
Awaitable batchAction(Ctx& ctx);
Awaitable listFriends(Ctx& ctx);
Awaitable setCard(Ctx& ctx);
Awaitable announce(Ctx& ctx);

// Broadcasts (routes_broadcast.cpp).
Awaitable startBroadcast(Ctx& ctx);
Awaitable cancelBroadcast(Ctx& ctx);

// Attachments: upload and download (routes_media.cpp).
Awaitable uploadMedia(Ctx& ctx);
Awaitable downloadFile(Ctx& ctx);

// The material library (routes_library.cpp).
Awaitable listLibrary(Ctx& ctx);
Awaitable addLibrary(Ctx& ctx);
Awaitable updateLibrary(Ctx& ctx);
Awaitable deleteLibrary(Ctx& ctx);

// Reminders: next dates, last outcomes, preview (routes_reminders.cpp).
Awaitable remindersNext(Ctx& ctx);
Awaitable remindersStatus(Ctx& ctx);
Awaitable remindersPreview(Ctx& ctx);

// AI settings and writing (routes_ai.cpp).
Awaitable getAI(Ctx& ctx);
Awaitable putAI(Ctx& ctx);
Awaitable aiWrite(Ctx& ctx);

// The offline alert and the blacklist, both in the global document (routes_global.cpp).
Awaitable getAlert(Ctx& ctx);
Awaitable putAlert(Ctx& ctx);
Awaitable listBlacklist(Ctx& ctx);
Awaitable addBlacklist(Ctx& ctx);
Awaitable removeBlacklist(Ctx& ctx);
Awaitable sweepBlacklist(Ctx& ctx);

// What an account's group features recorded: leads and activity (routes_records.cpp).
Awaitable listLeads(Ctx& ctx);
Awaitable clearLeads(Ctx& ctx);
Awaitable activityReport(Ctx& ctx);

// Settings copy, backup and restore (routes_backup.cpp).
Awaitable copySettings(Ctx& ctx);
Awaitable downloadBackup(Ctx& ctx);
Awaitable restoreBackup(Ctx& ctx);

}  // namespace vt::panel
