/*
 * Signs an admin's approval of one add and checks such an approval against a group. The signed
 * body ties the approval to a group, a request, a person, an epoch and an expiry, and the check
 * compares each with the group's state or the caller's values. It returns normally only when every
 * test passes. A broken rule and an admin chain that couldn't be fetched are thrown as different
 * errors, so a caller can tell a refusal from an open question.
 */
#include "core/client/groups/approvals.h"

#include <algorithm>

#include "core/client/authz/authz.h"
#include "core/client/groups/rules.h"

namespace corvane::client::groups {

namespace {

// An approval may name an expiry up to its lifetime ahead, with an hour for clocks that
// disagree.
constexpr std::uint64_t longest_expiry = approval_lifetime + 3600;

[[noreturn]] void refuse(std::string text) { throw rule_broken(std::move(text)); }

}  // namespace

signed_::SignedRecord sign_approval(const ApprovalBody& body, const crypto::Secret& device) {
  json::JsonValue value = json::JsonValue::object();
  value.set("group", json::JsonValue::bytes(body.group));
  value.set("request", json::JsonValue::bytes(body.request));
  value.set("who", body.who);
  value.set("by", body.by);
  value.set("epoch", body.epoch);
  value.set("exp", body.exp);
  // The type string "add-approval" has to match the one check_approval verifies with.
  return signed_::sign("add-approval", value, device);
}

void check_approval(Client& client, std::span<const std::uint8_t> group_id,
                    const mls::GroupExtension& extension, const signed_::SignedRecord& approval,
                    std::string_view who, std::uint64_t epoch, std::uint64_t now) {
  const json::JsonValue body = json::parse(approval.b);
  const std::string by = json::get_text(body, "by");
  if (std::find(extension.admins.begin(), extension.admins.end(), by) == extension.admins.end())
    refuse(fill("@{} isn't an admin", {handle_of(client, by)}));
  if (!approval.k) refuse("the approval doesn't name its signing key");

  // The signature is checked before the admin's chain is fetched: a forged record is refused
  // without asking anyone.
  bool signed_by_admin = true;
  try {
    signed_::verify(approval, "add-approval", *approval.k);
  } catch (const Error&) {
    // Kept as a flag, so a bad signature and a key that isn't the admin's end in the same refusal.
    signed_by_admin = false;
  }
  if (signed_by_admin) {
    std::vector<identity::ChainStep> steps;
    try {
      steps = authz::current_devices(client, by, now);
    } catch (const Error& e) {
      // A failed fetch says nothing about the approval itself, so it must not count as a refusal.
      throw Undecided(e);
    }
    // The last step holds the admin's current devices; a key that was removed from the chain no
    // longer counts.
    signed_by_admin = !steps.empty() && steps.back().state.devices.contains(*approval.k);
  }
  if (!signed_by_admin) refuse("the approval isn't signed by one of the admin's devices");

  const std::uint64_t exp = json::get_uint(body, "exp");
  // With a lifetime of 7 days (604800 s) the limit is now + 608400: an expiry exactly there
  // passes, one second more is refused.
  if (exp > now + longest_expiry) refuse("the approval lasts longer than 7 days");
  const Bytes group = json::get_bytes(body, "group");
  const std::string named = json::get_text(body, "who");
  // The four-iterator form also compares lengths, so a group ID that is only a prefix of the other
  // doesn't match.
  if (!std::equal(group.begin(), group.end(), group_id.begin(), group_id.end()) || named != who)
    refuse("the approval is for a different group or person");
  // An approval from the same or an earlier epoch passes, so commits made since the signing don't
  // void it.
  if (json::get_uint(body, "epoch") > epoch) refuse("the approval is from a later epoch");
  if (now > exp) refuse("the approval expired");
  // Used approvals are recorded in the group's extension by request ID, so one request can't bring
  // a person in twice.
  if (extension.used.contains(json::base64url(json::get_bytes(body, "request"))))
    refuse("that approval was already used");
}

}  // namespace corvane::client::groups
