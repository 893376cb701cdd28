# The test profile: obvious test values, loopback addresses only. Never ship a build made with it.

# Identity of the product.
pelio_setting(product_name "Pelio")
pelio_setting(product_short "Pelio")
pelio_setting(app_version "1.2.0")
pelio_setting(app_identifier "com.tesk.Pelio")

# Loopback bridge (pelio --serve).
pelio_setting(bridge_host "127.0.0.1")

# The tray icon's tooltip (five bytes).
pelio_setting(tray_tooltip_text "Pelio")
