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

# Backend discovery. Texts the program must not hold in the clear are stored XOR-ed with the
# 32-byte hidden_settings_mask (hex, the mask repeating) and unmasked at run time.
#  - oss_links_sealed: the object-storage links joined with "|", sealed with AES-256-GCM under
#    oss_links_key and oss_links_nonce (tag after the ciphertext), standard Base64, masked.
#  - oss_links_key: the 32-byte key, masked; oss_links_nonce: 12 bytes, plain hex.
#  - panel_user_agent (11 characters), probe_path and guest_config_path (18 characters each), masked.
# tools/oss-seal (pelio-oss-seal) writes these lines for a list of links, with a fresh nonce.
# Test-profile builds take PELIO_OSS_LINKS (comma-separated plain links) in place of the sealed
# list. Here: "pelio-test-oss-links-key-32bytes", "test-nonce-1", links to 127.0.0.1:9.
pelio_setting(hidden_settings_mask "70656c696f2d746573742d68696464656e2d73657474696e67732d6d61736b21")
pelio_setting(oss_links_sealed "350e5d2b226003144b42062e261112092d753a0b2e0e2c25132b7539373820623909550028464423010502101157154a3a7d3c2b12423d3b151c5b2a36422470020223112a7e5b1d41206e3d1f141d511a5502343f175a2a0e5c185f3139024b050b392c5c1f120f3c06462b1c091d153466203d2c4439260c1c1e070d3f04151630235c216f36301436654327511d1c2840045c39363d371325193e32293b662612252f02752d1303407d5e11141555147e220f5f1b201b3e1b482213100a40")
pelio_setting(oss_links_key "0000000000000000000000071a17490907431816591f0c174a401f0f18070e52")
pelio_setting(oss_links_nonce "746573742d6e6f6e63652d31")
pelio_setting(panel_user_agent "2000000000791116075b1c")
pelio_setting(probe_path "5f02190c1c595b061c1940470a0b0a03074a")
pelio_setting(guest_config_path "5f02190c1c595b061c1940470a0b0a03074a")

# The User-Agent of the subscription download. A stock panel picks the format by a substring of
# it: one containing "meta" gets the core's YAML, most others a Base64 link list.
pelio_setting(subscription_user_agent "PelioTest/1.0 clash.meta")
