# The test profile: obvious test values, loopback addresses only. Never ship a build made with it.

# Identity of the product.
pelio_setting(product_name "Pelio")
pelio_setting(product_short "Pelio")
pelio_setting(app_version "1.2.0")
pelio_setting(app_identifier "com.tesk.Pelio")

# Loopback bridge (pelio --serve).
pelio_setting(bridge_host "127.0.0.1")

# Log files: the 32-byte key that scrambles every file line, as hex. Whatever reads the log
# files back must use the same value.
pelio_setting(log_line_key "70656c696f2d746573742d6c6f672d6b65792d6e6f742d612d73656372657421")

# Delay tests: the address the core fetches through a node when the caller names none. A release
# names a public connectivity check that answers 204 No Content; the environment variable
# PELIO_DELAY_TEST_URL overrides either.
pelio_setting(default_delay_test_url "http://127.0.0.1:9/generate_204")
