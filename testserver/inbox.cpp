// Per-device inboxes: polling, acknowledgement and delivery into them.

#include "testserver/body.h"
#include "testserver/endpoints.h"
#include "testserver/stream.h"

namespace corvane::testserver {
namespace {

constexpr std::size_t batch = 256;

Response get_inbox(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  allow_query(request, {});
  json::JsonValue items = json::JsonValue::array();
  for (InboxEntry& entry : ctx.store().inbox(session.account, session.device, 0, batch)) {
    items.push(std::move(entry.item));
  }
  json::JsonValue answer = json::JsonValue::object();
  answer.set("items", std::move(items));
  if (ctx.switches().take_gap(session.account, session.device)) answer.set("gap", true);
  return json_response(answer);
}

Response post_ack(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  const std::string upto = fields.text("upto", 1, 64);
  fields.done();
  json::JsonValue answer = json::JsonValue::object();
  answer.set("removed", ack_inbox(ctx, session, upto));
  return json_response(answer);
}

}  // namespace

std::int64_t ack_inbox(Context& ctx, const Session& session, std::string_view upto) {
  const std::optional<std::int64_t> cursor = parse_cursor(upto);
  const std::optional<std::int64_t> head = ctx.store().inbox_head(session.account, session.device);
  if (!cursor || !head || *cursor > *head) {
    throw HttpError(400, "bad-cursor", quoted(upto) + " isn't a cursor this device was given");
  }
  return ctx.store().ack(session.account, session.device, *cursor);
}

std::size_t deliver_item(Context& ctx, std::string_view account, const json::JsonValue& item) {
  const std::size_t devices = ctx.store().deliver(account, item);
  ctx.after_commit([&ctx, who = std::string(account)] { ctx.streams().notify(who); });
  return devices;
}

void add_inbox_routes(Router& router, Context& ctx) {
  router.add("GET", "inbox", [&ctx](Request& r) { return get_inbox(ctx, r); });
  router.add("POST", "inbox/ack", [&ctx](Request& r) { return post_ack(ctx, r); });
}

}  // namespace corvane::testserver
