// The panel's route table, in the order the routes are added. The most
// specific match wins (see Router::find), so the order only shows intent.
#include "panel/panel.hpp"
#include "panel/routes.hpp"

namespace vt::panel {

Router newRouter() {
  using G = Guard;
  // Routes with different segment counts never compete. Among routes of equal length, a literal
  // segment at the first differing position decides.
  Router r;
  // "/" with an empty method takes every path and method that nothing else claims, and hands it to
  // static serving.
  r.add({"", "/", G::none, serveStatic});
  // The longer prefix means unknown /api/ paths reach apiNotFound rather than serveStatic.
  r.add({"", "/api/", G::none, apiNotFound});
  // Login and /go are the only unguarded exact routes; every other route needs a session.
  r.add({"POST", "/api/login", G::none, login});
  // Being a GET route, it also answers HEAD.
  r.add({"GET", "/go", G::none, keyEntry});
  r.add({"POST", "/api/logout", G::session, logout});
  r.add({"GET", "/api/accounts", G::session, listAccounts});
  r.add({"GET", "/api/events", G::session, events});
  // With sessionAccount, ctx.account is set before the handler runs, so the handlers below use it
  // without checking.
  r.add({"GET", "/api/a/{acc}/settings", G::sessionAccount, getSettings});
  r.add({"PUT", "/api/a/{acc}/settings", G::sessionAccount, putSettings});
  r.add({"GET", "/api/a/{acc}/groups", G::sessionAccount, listGroups});
  // The {gid} parameter stays a string here; handlers read it with paramInt, which turns a
  // non-number into 0.
  r.add({"GET", "/api/a/{acc}/groups/{gid}/members", G::sessionAccount, listMembers});
  r.add({"POST", "/api/a/{acc}/groups/{gid}/whole_ban", G::sessionAccount, wholeBan});
  r.add({"POST", "/api/a/{acc}/groups/{gid}/batch", G::sessionAccount, batchAction});
  r.add({"POST", "/api/a/{acc}/broadcast", G::sessionAccount, startBroadcast});
  // The extra literal segment gives this route a different length from the plain broadcast route,
  // so the two never compete.
  r.add({"POST", "/api/a/{acc}/broadcast/cancel", G::sessionAccount, cancelBroadcast});
  r.add({"POST", "/api/media", G::session, uploadMedia});
  r.add({"GET", "/api/file", G::session, downloadFile});
  r.add({"GET", "/api/library", G::session, listLibrary});
  r.add({"POST", "/api/library", G::session, addLibrary});
  // Only PUT and DELETE exist for an item; a GET of "/api/library/{id}" falls to the "/api/"
  // catch-all.
  r.add({"PUT", "/api/library/{id}", G::session, updateLibrary});
  r.add({"DELETE", "/api/library/{id}", G::session, deleteLibrary});
  r.add({"GET", "/api/a/{acc}/leads", G::sessionAccount, listLeads});
  r.add({"DELETE", "/api/a/{acc}/leads", G::sessionAccount, clearLeads});
  r.add({"GET", "/api/a/{acc}/friends", G::sessionAccount, listFriends});
  r.add({"POST", "/api/reminders/next", G::session, remindersNext});
  r.add({"GET", "/api/a/{acc}/reminders/status", G::sessionAccount, remindersStatus});
  r.add({"POST", "/api/a/{acc}/reminders/preview", G::sessionAccount, remindersPreview});
  r.add({"POST", "/api/a/{acc}/groups/{gid}/card", G::sessionAccount, setCard});
  r.add({"POST", "/api/a/{acc}/groups/{gid}/announce", G::sessionAccount, announce});
  r.add({"GET", "/api/a/{acc}/activity", G::sessionAccount, activityReport});
  r.add({"POST", "/api/a/{acc}/copy", G::sessionAccount, copySettings});
  r.add({"GET", "/api/global", G::session, getAlert});
  r.add({"PUT", "/api/global", G::session, putAlert});
  r.add({"GET", "/api/ai", G::session, getAI});
  r.add({"PUT", "/api/ai", G::session, putAI});
  r.add({"POST", "/api/ai/write", G::session, aiWrite});
  r.add({"GET", "/api/blacklist", G::session, listBlacklist});
  r.add({"POST", "/api/blacklist", G::session, addBlacklist});
  r.add({"DELETE", "/api/blacklist/{qq}", G::session, removeBlacklist});
  // This route has one more segment than "/api/blacklist/{qq}", so the two never compete.
  r.add({"POST", "/api/blacklist/{qq}/sweep", G::session, sweepBlacklist});
  r.add({"GET", "/api/backup", G::session, downloadBackup});
  r.add({"POST", "/api/restore", G::session, restoreBackup});
  return r;
}

}  // namespace vt::panel
