// api_wait: the requests that wait for held trees of the database. A change whose tree is held
// (fdb_hold: a backup or an export while its folder is linked, a copy while it goes in) waits for
// the release instead of being refused; a job about to hold trees waits first for the changes
// that already wait there, so that a loop of jobs cannot keep a change out. A waiting request
// stays unanswered in its link's queue and its handler runs again from the start, in the order
// the requests came, once something was given back; a change still held past
// param_hold_wait_timeout answers 2079, and a request whose link goes down goes with it.
// Owns its line of waiting requests; the requests stay the RPC layer's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ns_rpc_req;

// For a handler whose change came to code: 1 when the request now waits (code is
// FDB_ERROR_OBJ_HELD and the wait, counted from its first, is within param_hold_wait_timeout):
// the handler returns at once, without its journal entry or answer, and runs again later. 0:
// the handler finishes with code as it is (2079 past the bound, with a bound of 0, or when its
// user's links have api_wait_user_max requests waiting already). The change's trees, for the
// jobs that come after it, are its "path" and "dest" parameters.
int api_wait_change(ns_rpc_req *req, int code);
// For a handler about to hold the trees at paths, before it does anything: 1 when a change that
// waits already, and came before it, touches one of them (lies at, below or above it): the
// request waits behind it and the handler returns at once, to run again later. -1 when it would
// wait so but its user's links have api_wait_user_max requests waiting already: the handler
// refuses it with FDB_ERROR_OBJ_HELD, as a change that may not wait. 0: hold them now. A request
// refused for its user's bound, here or in api_wait_change, has its line in the log whatever its
// switches (ns_log_refusal), naming its link's address and the bound.
int api_wait_hold(ns_rpc_req *req, const std::vector<std::string> &paths);

// For an import's or a restore's entry that waits for a held tree at path (its target) outside
// any request: from now on a job about to hold trees that touch it waits behind it, as behind a
// waiting change. Its order, to give to api_wait_entry_done once it went in or gave up.
uint64_t api_wait_entry(const std::string &path);
void api_wait_entry_done(uint64_t order);

// Most requests one link may have waiting: at this many its reads and dispatches are held
// (ns_rpc_hold_link) until fewer wait, as a link whose unsent output passes its bound is held.
// Its requests due to run again hold it too, until they ran, so that nothing it sent later
// overtakes them. 64.
extern uint32_t api_wait_link_max;
// Most requests the links of one user (by login) may have waiting together: at this many each of
// the user's links with a request waiting is held as above until fewer wait, and a request of
// another of his links that would wait is refused (api_wait_change, api_wait_hold), so that
// opening more links does not let one user park more. Links without a session count only by the
// bound of each link. 256, four times a link's.
extern uint32_t api_wait_user_max;

// The waiting requests' turn, after the jobs' slices of the periodic pass (which give holds
// back): a change once the held path it met is given back or its time is up, and a job once the
// changes before it that touch its trees are gone, are due, and the due ones run their handlers
// again, oldest first, sharing the turn's dispatch allowance (ns_rpc_spend_dispatch) and only
// until the monotonic clock reaches until; the first one runs in any case, the rest at the next
// passes. A request whose link went down leaves its queue without an answer. The cost is what is
// let go and run, plus a look at each link with requests waiting. The number still waiting.
int api_wait_routine(uint64_t until);
// Forgets the waiting requests at a stop; the RPC layer drops them with their links.
void api_wait_free();
