# Public services a release build reaches, for a release settings file to include()
# (-DPELIO_SETTINGS_FILE=...). Never included by the test profile.

# Public-address lookups, in the order the requests start. Each service answers in one of the
# shapes the lookups read: JSONP of a time check, a Chinese text page, {"ip"}, the bare address,
# a geolocation object with "query", one with a "connection" object, one with "org", and an echo
# service's "origin".
pelio_setting(ip_direct_services "https://vv.video.qq.com/checktime?otype=json,https://myip.ipip.net,https://api.ipify.org?format=json,https://ifconfig.me/ip,http://ip-api.com/json,https://ipwho.is,https://ipinfo.io/json")
pelio_setting(ip_proxy_services "http://httpbin.org/ip,http://icanhazip.com,https://ipwho.is,https://api.ipify.org?format=json,https://ifconfig.me/ip,https://ipinfo.io/json,https://ipapi.co/json")
