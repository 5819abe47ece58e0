// The built interface in the real window: it starts under the page's content-security policy
// (the starter inline script is one the policy lists, the modules load from the program's own
// origin), the policy still refuses scripts it doesn't list, and the framework calls answer
// through the bridge.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/lib/bridge.h"
#include "tests/support/desktop/desktop.h"
#include "tests/support/desktop/webdriver.h"

namespace corvane::shell::lib {
namespace {

using Json = nlohmann::json;

[[maybe_unused]] Json invoke(test::WebDriver& driver, const std::string& name, const Json& args) {
  return driver.execute_async(
      "const [name, args, done] = arguments;"
      "window.__corvane.invoke(name, args).then((v) => done({ok: v}),"
      "                                         (e) => done({error: e.message}));",
      {name, args});
}

TEST(InterfaceStart, RunsUnderThePolicyAndReachesTheBridge) {
#ifndef CORVANE_UI_BUILT
  GTEST_SKIP() << "this tree embeds the placeholder page, not the interface";
#else
  test::DesktopSession desktop({.keyring = true});
  test::WebDriver driver(desktop, {{"CORVANE_AUTOMATION", "1"},
                                   {"CORVANE_PROFILE", (desktop.root() / "profile").string()}});
  driver.open(CORVANE_PATH, {"--automation"});
  EXPECT_EQ(driver.title(), "Corvane");

  // The framework's starter is the page's one inline script: it names the framework's global
  // and imports the start and application modules, which then render into the root element.
  Json started;
  ASSERT_TRUE(test::wait_until([&] {
    started = driver.execute(
        "const root = document.getElementById('root');"
        "return {"
        "  starter: Object.keys(window).some((k) => k.startsWith('__sveltekit')),"
        "  rendered: !!root && [...root.children].some((e) => e.tagName !== 'SCRIPT'),"
        "};");
    return started.value("starter", false) && started.value("rendered", false);
  })) << started << "\n"
     << driver.execute_async(
            "const done = arguments[0];"
            "const link = document.querySelector('link[rel=modulepreload]');"
            "import(link.href).then(() => done('the start module loads: ' + link.href),"
            "                       (e) => done(link.href + ': ' + String(e)));")
     << "\n"
     << driver.process().log_text();

  // The policy is in force: an inline script it doesn't list is refused and reported.
  const Json refused = driver.execute_async(
      "const done = arguments[0];"
      "document.addEventListener('securitypolicyviolation',"
      "  (e) => done({scripts: e.effectiveDirective.startsWith('script-src'),"
      "               ran: window.__injected === 1}),"
      "  {once: true});"
      "const s = document.createElement('script');"
      "s.textContent = 'window.__injected = 1';"
      "document.head.appendChild(s);");
  EXPECT_EQ(refused, (Json{{"scripts", true}, {"ran", false}}));

  EXPECT_EQ(invoke(driver, "app_version", Json::object()), (Json{{"ok", version}}));
  EXPECT_EQ(invoke(driver, "open_url", {{"url", "file:///etc/passwd"}}),
            (Json{{"error", "only https links open in the browser"}}));
  EXPECT_EQ(invoke(driver, "set_badge", {{"count", 3}}), (Json{{"ok", nullptr}}));

  driver.close();
  EXPECT_TRUE(desktop.finish().empty());
#endif
}

}  // namespace
}  // namespace corvane::shell::lib
