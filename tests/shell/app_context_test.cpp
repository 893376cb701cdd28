/*
 * Pins down the values generate_app_context() produces, from the window, icon and page answers to
 * the plugin scopes and bundle data, so a changed declaration must be changed here too. The tests
 * of the context each build their own, and call its pages and access members with origins they
 * choose. Page headers are also checked from a hand-filled declaration. The last two tests leave
 * the context aside and check that run_on_sized_thread either runs the body on a large enough
 * stack or reports a failure.
 */
#include <pthread.h>

#include <gtest/gtest.h>

#include "platform/thread.h"
#include "shell/app_context.h"

namespace pelio {
namespace {

TEST(AppContext, DeclaresTheFramelessMainWindowAndTheIdentity) {
  const AppContext context = generate_app_context();
  EXPECT_EQ(context.product_name, "Pelio");
  EXPECT_EQ(context.version, "1.2.0");
  EXPECT_EQ(context.identifier, "com.tesk.Pelio");
  ASSERT_EQ(context.windows.size(), 1u);
  const WindowDeclaration* main = context.window("main");
  // Stops the test here, since the lines below dereference the pointer; a label that is not
  // declared yields null, as the isolated_browser_1 check shows.
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->title, "Pelio");
  EXPECT_EQ(main->width, 800.0);
  EXPECT_EQ(main->height, 600.0);
  EXPECT_EQ(main->min_width, 360.0);
  EXPECT_EQ(main->min_height, 400.0);
  EXPECT_FALSE(main->decorations);
  EXPECT_FALSE(main->shadow);
  EXPECT_TRUE(main->resizable);
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->create);
  EXPECT_FALSE(main->skip_taskbar);
  EXPECT_FALSE(main->incognito);
  EXPECT_EQ(context.window("isolated_browser_1"), nullptr);
  EXPECT_EQ(context.package.authors, "Pelio Team");
}

TEST(AppContext, TheDefaultIconIsANavyFieldWithSoftenedCorners) {
  const auto& icon = generate_app_context().default_window_icon;
  // 16 rows of 16 pixels at 4 bytes each make 1024, with alpha as the fourth byte of a pixel.
  ASSERT_EQ(icon.size(), 1024u);
  EXPECT_EQ(icon[3], 0);  // top-left corner transparent
  // Row 7, column 0 gives byte (7 * 16 + 0) * 4 = 448, so the four checks read bytes 448 to 451.
  const std::size_t edge = (7 * 16 + 0) * 4;  // left edge, middle row: the field
  EXPECT_EQ(icon[edge + 0], 0);
  EXPECT_EQ(icon[edge + 1], 9);
  EXPECT_EQ(icon[edge + 2], 66);
  EXPECT_EQ(icon[edge + 3], 255);
}

TEST(AppContext, ServesThePagesAndCarriesThePluginScopes) {
  const AppContext context = generate_app_context();
  auto page = context.pages("/", "pelio://localhost");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->content_type, "text/html");
  EXPECT_EQ(page->allow_origin, "pelio://localhost");
  EXPECT_NE(page->body.find("<"), std::string::npos);

  // The comparison is exact in order and count, so the repeated pair has to stay repeated.
  EXPECT_EQ(context.plugin_scopes.at("fs"),
            (std::vector<std::string>{"$DOWNLOAD", "$DOWNLOAD/*", "$DOWNLOAD", "$DOWNLOAD/*"}));
  EXPECT_EQ(context.plugin_scopes.at("opener"),
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));

  // A true result means refusal: the same window and command pass from the local origin and are
  // turned down from a foreign one.
  auto access = context.access([](std::string_view origin) { return origin == "pelio://localhost"; });
  EXPECT_FALSE(access("get_version", Caller{"main", "pelio://localhost", true}));
  EXPECT_FALSE(access("plugin:window|start_dragging", Caller{"main", "pelio://localhost", true}));
  EXPECT_TRUE(access("plugin:window|start_dragging", Caller{"main", "https://example.com", true}));
}

TEST(AppContext, HoldsItsSecurityBuildAndBundleDeclarations) {
  const AppContext context = generate_app_context();
  // No policy is declared, so the Content-Security-Policy that the page answers carry further down
  // does not come from here.
  EXPECT_FALSE(context.security.content_security_policy);
  EXPECT_FALSE(context.security.dev_content_security_policy);
  EXPECT_FALSE(context.security.freeze_prototype);
  EXPECT_TRUE(context.security.capabilities.empty());
  EXPECT_TRUE(context.security.headers.empty());
  EXPECT_EQ(context.build.frontend_dist, "web/dist");
  // Only the prefix is compared, which leaves the port free to change.
  EXPECT_TRUE(context.build.dev_url.starts_with("http://localhost:"));
  EXPECT_EQ(context.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                            "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(context.bundle.external_binaries, (std::vector<std::string>{"mihomo", "pelio-service"}));
  EXPECT_EQ(context.bundle.minimum_macos_version, "10.13");
  EXPECT_EQ(context.bundle.minimum_ios_version, "14.0");
  // Pointers let one loop check all seven fields in place, without copying them.
  for (const auto* none : {&context.bundle.publisher, &context.bundle.homepage, &context.bundle.copyright,
                           &context.bundle.license, &context.bundle.category, &context.bundle.short_description,
                           &context.bundle.long_description}) {
    EXPECT_FALSE(*none);
  }
  EXPECT_TRUE(context.bundle.resources.empty());
  EXPECT_TRUE(context.bundle.file_associations.empty());
  EXPECT_TRUE(context.plugin_settings.empty());
  // The access list gives the shell no scope: no program may run.
  EXPECT_TRUE(context.shell_commands.empty());
  // A page answer of the window carries no header the declaration does not name but the refusal
  // of framing and the severed opener, which the loopback bridge's answers carry too.
  for (const char* path : {"/", "/index.html", "/settings/general", "/app-icon.png"}) {
    auto page = context.pages(path, "pelio://localhost");
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ(page->headers, (HeaderList{{"Content-Security-Policy", "frame-ancestors 'none'"},
                                         {"X-Frame-Options", "DENY"},
                                         {"Cross-Origin-Opener-Policy", "same-origin"}}))
        << path;
  }
}

TEST(AppContext, PageHeadersAreThePolicyThenTheDeclaredHeaders) {
  SecurityDeclaration security;
  EXPECT_TRUE(page_response_headers(security).empty());
  security.headers = {{"X-Frame-Options", "DENY"}, {"Referrer-Policy", "no-referrer"}};
  security.content_security_policy = "default-src 'self'";
  // A policy for development builds only never reaches a page of this build.
  security.dev_content_security_policy = "default-src *";
  // The policy was assigned after the headers yet comes first, so the order is fixed by the
  // function and not by the sequence of assignments.
  EXPECT_EQ(page_response_headers(security), (HeaderList{{"Content-Security-Policy", "default-src 'self'"},
                                                          {"X-Frame-Options", "DENY"},
                                                          {"Referrer-Policy", "no-referrer"}}));
}

TEST(ContextThread, RunsOnAThreadWithTheRequestedStack) {
  std::size_t stack = 0;
  bool ran = false;
  platform::ThreadStartFailure failure;
  ASSERT_TRUE(platform::run_on_sized_thread(
      "generated-context-creation-task", 8 * 1024 * 1024,
      [&] {
        pthread_attr_t attr;
        // Asks the running thread for its actual attributes, so the size measured is the one in
        // force and not merely the one requested. The call fills attr with resources that the
        // destroy below releases.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        ran = true;
      },
      &failure));
  EXPECT_TRUE(ran);  // the call returns only after the body finished
  // At least, not exactly, 8388608 bytes, because the system may round a stack size up.
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(ContextThread, AnImpossibleStackIsReportedNotRun) {
  bool ran = false;
  platform::ThreadStartFailure failure;
  // 2^62 bytes is 4 EiB, more than a 64-bit process can map, so the thread cannot be created and
  // the body must stay uncalled.
  EXPECT_FALSE(platform::run_on_sized_thread("too-big", std::size_t{1} << 62, [&] { ran = true; }, &failure));
  EXPECT_FALSE(ran);
  EXPECT_NE(failure.code, 0);
}

}  // namespace
}  // namespace pelio
