// The endpoint groups of the test server, each adding its routes to a router.
//
// Client endpoints go on the router of the client API base; the admin switches on the router
// of the admin prefix, which the server guards with the admin token. Handlers run on the
// server's main-loop thread inside the request's transaction (see context.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "testserver/context.h"
#include "testserver/router.h"

namespace corvane::testserver {

// register, auth/challenge, auth/session, chain/{id}, servers/{name}, resolve/{handle}.
void add_account_routes(Router& router, Context& context);
// chain/append, recover.
void add_chain_change_routes(Router& router, Context& context);
// link/proof, link/proof/{key}.
void add_link_proof_routes(Router& router, Context& context);
// keypackages/upload, keypackages/claim.
void add_key_package_routes(Router& router, Context& context);
// inbox, inbox/ack.
void add_inbox_routes(Router& router, Context& context);
// The test switches.
void add_admin_routes(Router& router, Context& context);
// groups/create, groups/register, groups/unregister, send, groups/{gid}/commits.
void add_hub_routes(Router& router, Context& context);
// contacts, contacts/{request,accept,decline,cancel,remove,block,unblock}, and peer/contact,
// through which a peer carries out the other side of a contact change.
void add_contact_routes(Router& router, Context& context);
// invites/create.
void add_invite_routes(Router& router, Context& context);
// presence, and peer/presence for the frames of a peer's accounts.
void add_presence_routes(Router& router, Context& context);
// profile, profile/{id}.
void add_profile_routes(Router& router, Context& context);
// media/upload, media/upload-public, media/{server}/{id}.
void add_media_routes(Router& router, Context& context);
// report.
void add_report_routes(Router& router, Context& context);
// account/keys, account/data.
void add_account_data_routes(Router& router, Context& context);
// backup/put, backup/list, backup/get.
void add_backup_routes(Router& router, Context& context);
// The backup test switches: /admin/backup and /admin/backup-order.
void add_backup_admin_routes(Router& router, Context& context);
// peer/moved and peer/contact-moved, through which a new home tells the old one, and the
// servers of the account's contacts, that an account moved to it.
void add_move_routes(Router& router, Context& context);
// POST "register" of a moving account ({chain, move, invite, check?}); see moves.cpp.
Response register_move(Context& context, const json::JsonValue& body);
// Hands an item for accounts that moved away from this server to their new homes (through
// their "peer/relay"); answers the accounts a new home took.
std::vector<std::string> hand_to_new_homes(Context& context, const std::vector<std::string>& ids,
                                           const json::JsonValue& item);
// peer/relay: inbox items a peer hands over for this server's accounts.
void add_peer_routes(Router& router, Context& context);

// 400 `bad-handle` unless the handle is "{name}.{handles}" with a valid name part.
void check_handle(const Config& config, const std::string& handle);

// The server document served at "/.well-known/quendary/server".
json::JsonValue server_document(const Context& context);

// Puts an inbox item (a {"notice"} or {"delivery"} object without cursor) into the inbox of
// every current device of a local account, and pushes it to their open streams once the
// request commits. Answers how many devices got it.
std::size_t deliver_item(Context& context, std::string_view account, const json::JsonValue& item);

// Removes a device's inbox items up to a cursor it was given (400 `bad-cursor` otherwise);
// answers how many went. Shared by `inbox/ack` and the stream's ack frame.
std::int64_t ack_inbox(Context& context, const Session& session, std::string_view upto);

}  // namespace corvane::testserver
