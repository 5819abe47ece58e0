/*
 * Runs inbox passes for clients inside the test process and reads back what they left behind.
 * sync_until_quiet() peeks with inbox_items() and calls sync_once() where something waits,
 * gathering the events per client. Notes can be read either from such events or from a chat's
 * stored messages.
 */
#include "tests/e2e/support/inbox.h"

#include <algorithm>

#include <stdexcept>

#include "core/client/inbox.h"

namespace corvane::test {

std::vector<client::ClientEvent> sync_once(client::Client& c) {
  return client::sync_inbox(c, true);
}

json::Array inbox_items(client::Client& c) {
  return json::get_array(c.api.request("GET", "inbox"), "items");
}

std::vector<std::vector<client::ClientEvent>> sync_until_quiet(
    const std::vector<client::Client*>& clients, std::size_t rounds) {
  std::vector<std::vector<client::ClientEvent>> events(clients.size());
  for (std::size_t round = 0; round < rounds; ++round) {
    bool any = false;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      // Peeking first is what lets a round count as quiet; a pass that yields no events may still
      // have handled items.
      if (inbox_items(*clients[i]).empty()) continue;
      any = true;
      auto more = sync_once(*clients[i]);
      events[i].insert(events[i].end(), std::make_move_iterator(more.begin()),
                       std::make_move_iterator(more.end()));
    }
    // The quiet round uses up one of the rounds, so rounds set to 1 succeeds only if the inboxes
    // are empty from the start.
    if (!any) return events;
  }
  throw std::runtime_error("the inboxes didn't go quiet");
}

std::vector<std::string> notes_of(const std::vector<client::ClientEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (const auto* note = std::get_if<client::event::Note>(&e)) out.push_back(note->text);
  return out;
}

std::vector<std::string> notes_of(const client::Client& c, const std::string& key) {
  std::vector<std::string> out;
  // An unknown key throws std::out_of_range here, unlike bodies(), which answers an empty list.
  for (const auto& m : c.chats.at(key).messages)
    if (m.system) out.push_back(m.body);
  return out;
}

bool has_note(const client::Client& c, const std::string& key, std::string_view text) {
  const auto notes = notes_of(c, key);
  return std::find(notes.begin(), notes.end(), text) != notes.end();
}

}  // namespace corvane::test
