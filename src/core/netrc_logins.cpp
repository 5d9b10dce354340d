/*
 * Completes a record's login from a .netrc loaded once per run; a record that already has a
 * password returns before the file is read.
 */
#include "core/netrc_logins.h"

#include "support/netrc.h"

namespace brimlet {

namespace {

// The static keeps the first load, a refused one included, so later commands get the same answer
// without rereading.
const NetrcLoad& the_netrc() {
  static const NetrcLoad load = load_netrc();
  return load;
}

}  // namespace

Refusal logins_from_netrc(CommandRecord& r, std::string_view host, int port, bool with_default) {
  if (r.netrc == kChoiceNo || host.empty() || !r.password.empty()) return {};
  const NetrcLoad& load = the_netrc();
  if (load.status == NetrcStatus::none) return {};
  if (load.status == NetrcStatus::refused) return {load.message};
  const NetrcEntry* entry = netrc_match(load.netrc, host, port, r.userid.view());
  if (!entry || !entry->has_password || (entry->is_default && !with_default)) return {};
  const bool take_login = r.userid.empty();
  if (take_login && !entry->has_login) return {};
  if (take_login && !decltype(r.userid)::fits(entry->login))
    return refused_value("the login .netrc gives for " + std::string(host), entry->login, r.userid.limit);
  if (!decltype(r.password)::fits(entry->password))
    return too_long("the password .netrc gives for " + std::string(host), r.password.limit);
  // Set only after both values were found to fit: a password refused after this would leave a user
  // id without its password.
  if (take_login) r.userid.set(entry->login);
  r.password.set(entry->password);
  return {};
}

}  // namespace brimlet
