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

# The tray icon's tooltip (five bytes).
pelio_setting(tray_tooltip_text "Pelio")

# Application-data file (saved sign-in and the backend's key/value cache): the 32-byte key that
# obscures its bytes, as hex, and its 12-character file names, one for the data folder and one for
# the fallback folder used when the data folder cannot be determined. Changing the key makes
# existing files unreadable.
pelio_setting(app_data_key "70656c696f2d746573742d6170702d646174612d6b65792d33322d6279746573")
pelio_setting(app_data_file_name "test-app.dat")
pelio_setting(app_data_fallback_file_name "test-app.dat")

# Saved subscription file: its 8-character name (the core configuration reads it under this name)
# and, for reading files still in the old encrypted form, the 4-byte header, the 32-byte AES-256-GCM
# key and the 12-byte nonce (eleven ASCII characters and a zero byte), all as hex.
pelio_setting(subscription_file_name "sub.yaml")
pelio_setting(subscription_header "54535542")
pelio_setting(subscription_key "70656c696f2d746573742d737562736372697074696f6e2d6b65792d33326221")
pelio_setting(subscription_nonce "746573742d6e6f6e63652100")

# Delay tests: the address the core fetches through a node when the caller names none. A release
# names a public connectivity check that answers 204 No Content; the environment variable
# PELIO_DELAY_TEST_URL overrides either.
pelio_setting(default_delay_test_url "http://127.0.0.1:9/generate_204")

# Public-address lookups: the IP-lookup services asked without the proxy and through it, each a
# comma-separated list of URLs in the order the requests start. A release names public services
# (cmake/settings/release-public-services.cmake); the environment variables
# PELIO_IP_DIRECT_SERVICES and PELIO_IP_PROXY_SERVICES override either.
pelio_setting(ip_direct_services "http://127.0.0.1:9/checktime?otype=json,http://127.0.0.1:9/text,http://127.0.0.1:9/?format=json,http://127.0.0.1:9/ip,http://127.0.0.1:9/json,http://127.0.0.1:9/geo,http://127.0.0.1:9/org/json")
pelio_setting(ip_proxy_services "http://127.0.0.1:9/ip,http://127.0.0.1:9/,http://127.0.0.1:9/geo,http://127.0.0.1:9/?format=json,http://127.0.0.1:9/ip,http://127.0.0.1:9/org/json,http://127.0.0.1:9/geo/json")
