// The panel's route table, in the order the routes are added. The most
// specific match wins (see Router::find), so the order only shows intent.
#include "panel/panel.hpp"
#include "panel/routes.hpp"

namespace vt::panel {

Router newRouter() {
  using G = Guard;
  Router r;
  r.add({"", "/", G::none, serveStatic});
  r.add({"", "/api/", G::none, apiNotFound});
  r.add({"POST", "/api/login", G::none, login});
  r.add({"GET", "/go", G::none, keyEntry});
  r.add({"POST", "/api/logout", G::session, logout});
  r.add({"GET", "/api/accounts", G::session, listAccounts});
  r.add({"GET", "/api/events", G::session, events});
  r.add({"GET", "/api/a/{acc}/settings", G::sessionAccount, getSettings});
  r.add({"PUT", "/api/a/{acc}/settings", G::sessionAccount, putSettings});
  r.add({"GET", "/api/a/{acc}/groups", G::sessionAccount, listGroups});
  r.add({"GET", "/api/a/{acc}/groups/{gid}/members", G::sessionAccount, listMembers});
  r.add({"POST", "/api/a/{acc}/groups/{gid}/whole_ban", G::sessionAccount, wholeBan});
  r.add({"POST", "/api/a/{acc}/groups/{gid}/batch", G::sessionAccount, batchAction});
  r.add({"GET", "/api/a/{acc}/friends", G::sessionAccount, listFriends});
  r.add({"POST", "/api/a/{acc}/groups/{gid}/card", G::sessionAccount, setCard});
  r.add({"POST", "/api/a/{acc}/groups/{gid}/announce", G::sessionAccount, announce});
  r.add({"GET", "/api/config/accounts", G::session, getConfigAccounts});
  r.add({"PUT", "/api/config/accounts", G::session, putConfigAccounts});
  r.add({"GET", "/api/app", G::session, getApp});
  r.add({"PUT", "/api/app", G::session, putApp});
  return r;
}

}  // namespace vt::panel
