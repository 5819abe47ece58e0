/*
 * Builds the contact graph the group tests start from.
 */
#include "tests/e2e/support/three_people.h"

#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"

namespace corvane::test {

void ThreePeople::SetUp() {
  platform::set_clock_offset(0);
  cat = multi_device(server, dir.path(), "cat", 2);
  become_contacts(bob.client, ann.client);
  become_contacts(ann.client, cat[0], {&cat[1]});
}

// The pointers lead into the fixture, and cat holds two devices only after SetUp.
std::vector<client::Client*> ThreePeople::everyone() {
  return {&ann.client, &bob.client, &cat[0], &cat[1]};
}

}  // namespace corvane::test
