// The user and session methods of the API and the subscribe handlers of "user_update",
// "session_update" and "user_notifications". Each handler runs the access checks of its row in
// the method table, then works through the user module (user.h), journals what it did with the
// result code and answers once; the notification methods are relayed to the db sibling, which
// answers them. The accounts themselves, their documents and the rules of passwords, tokens and
// sessions are the user module's.
#pragma once

#include <cstdint>

struct ns_rpc_req;
struct ns_rpc_subscription;

// ---- Methods: api_<method name> ----

// Checks the password and makes a session; answers its token (the API log shows it masked) and
// tells the user's browsers of the attempt. The connection stays unbound: "user_tokin" binds it.
void api_user_login(ns_rpc_req *req);
// Enters the session of "login" and "token" and binds the connection to it, in place of the
// session bound before.
void api_user_tokin(ns_rpc_req *req);
// The caller's user JSON, or, for an administrator, that of "login".
void api_user_get(ns_rpc_req *req);
// Changes the caller's password. "cur_password" must be the current one unless the account is
// flagged to change it; the caller's other sessions are closed.
void api_user_changepass(ns_rpc_req *req);
// Logs the caller's session out: its connections are unbound, the session deleted.
void api_user_logout(ns_rpc_req *req);
// The session JSON of every session of the caller, or (administrators) of "login".
void api_user_sessions(ns_rpc_req *req);
// Records activity of the caller's session.
void api_user_active(ns_rpc_req *req);
// Closes the session whose masked token is "tok", of the caller or (administrators) of "login".
void api_user_close_session(ns_rpc_req *req);
// Writes the caller's own profile texts and notification channels.
void api_user_save_profile(ns_rpc_req *req);
// The user JSON of every account.
void api_user_list(ns_rpc_req *req);
// Account administration.
void api_user_save(ns_rpc_req *req);
void api_user_create(ns_rpc_req *req);
void api_user_block(ns_rpc_req *req);
void api_user_unblock(ns_rpc_req *req);
void api_user_resetpass(ns_rpc_req *req);
void api_user_delete(ns_rpc_req *req);
// The caller's notifications, read and marked watched by the db sibling.
void api_user_notifications(ns_rpc_req *req);
void api_user_notifications_watched(ns_rpc_req *req);

// ---- Subscribe handlers: a refusal closes the subscription with 5003 ----

// A logged-in, unblocked user, with the option "login" naming that user unless an
// administrator subscribes.
void api_cb_user_update_subscribed(ns_rpc_subscription *sub);
void api_cb_session_update_subscribed(ns_rpc_subscription *sub);
// A logged-in, unblocked, registered user; the first data is the db sibling's count of the
// user's notifications.
void api_cb_user_notifications_subscribed(ns_rpc_subscription *sub);

// Judges every standing subscription of these events and of those added below, of every link, by
// the rule of its subscribe handler as if it were made now, and closes those the rule refuses with
// its code. Whatever changes a user's flags or existence calls it after the change.
void api_user_recheck_subscriptions();
// The same for the subscriptions of those links alone (ids; gone ones are skipped): whatever
// changes the user bound to a link calls it with that link after the change, and the end of a
// session reaches it with the links that were bound to it through user_on_session_end (user.h),
// which the start sets to it. The other links' subscriptions keep what they hold: a session that
// starts or ends changes no other link's rights.
void api_user_recheck_links(const uint32_t *links, int32_t count);
// A change of rules or groups (acs_on_drop, which the start sets to it): every standing
// subscription is judged again at the next api_user_routine, as the variables' are at the
// framework's next pass, since a rule may now refuse what a link's user was given.
void api_user_recheck_later();
// The periodic pass: the re-check asked by api_user_recheck_later, once however often it was
// asked.
void api_user_routine();
// The rule of a subscribe handler: 0 while the subscription's link may hold it, else the code the
// handler would refuse it with.
using api_user_rule = int (*)(ns_rpc_subscription *sub);
// Adds an event of another module to those api_user_recheck_subscriptions judges (the event name
// is borrowed for the life of the process). A subscription it closes then gets its event's
// unsubscribe handler without options, as a peer's whole unsubscribe would run it, but already
// ended (NS_RPC_SUB_F_ENDED). api_user_clear_rules forgets the
// added ones (at the registry's free).
void api_user_add_rule(const char *event, api_user_rule rule);
void api_user_clear_rules();
