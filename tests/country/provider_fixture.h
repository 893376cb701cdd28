#pragma once
// A subscription as panels hand them out: ports and DNS first, block style, every kind of proxy
// with its nested options, flags and Chinese names, the panel's notice entries, names given twice
// (the second time with another server, port and protocol; once in a row, once far apart and once
// in the other style), and groups nested as panels nest them (MATCH -> a group -> a selector of
// groups -> a selector of nodes), rules after the list.

namespace pelio::test {

inline constexpr const char* real_shaped = R"(port: 7890
socks-port: 7891
allow-lan: false
mode: rule
log-level: info
external-controller: 127.0.0.1:9090
dns:
  enable: true
  nameserver: [223.5.5.5, 119.29.29.29]
proxies:
  - name: "剩余流量：123.45 GB"
    type: ss
    server: 127.0.0.1
    port: 1
    cipher: aes-128-gcm
    password: x
  - name: "套餐到期：2026-01-01"
    type: ss
    server: 127.0.0.1
    port: 1
    cipher: aes-128-gcm
    password: x
  - name: 🇭🇰 香港 01 | IPLC
    type: ss
    server: hk01.example.com
    port: 30001
    cipher: chacha20-ietf-poly1305
    password: "p@ss:word"
    udp: true
    plugin: obfs
    plugin-opts: {mode: tls, host: bing.com}
  - name: 🇯🇵 日本 东京 02
    type: vmess
    server: jp02.example.com
    port: 443
    uuid: 9d5a4f7e-1b2c-4d3e-8f90-123456789abc
    alterId: 0
    cipher: auto
    tls: true
    network: ws
    ws-opts:
      path: /ws?ed=2048
      headers:
        Host: jp02.example.com
  - name: 🇺🇸 美国 洛杉矶 03
    type: vless
    server: us03.example.com
    port: 8443
    uuid: 0f1e2d3c-4b5a-6978-8695-a4b3c2d1e0f9
    flow: xtls-rprx-vision
    network: tcp
    tls: true
    servername: www.example.com
    reality-opts: {public-key: AbCdEf0123456789, short-id: 6ba85179e30d4fc2}
    client-fingerprint: chrome
  - name: 🇸🇬 新加坡 04
    type: trojan
    server: sg04.example.com
    port: 443
    password: trojan-pass
    sni: sg04.example.com
    skip-cert-verify: false
  - name: 🇹🇼 台湾 05 家宽
    type: hysteria2
    server: tw05.example.com
    port: 20000
    ports: 20000-30000
    password: hy2
    obfs: salamander
    obfs-password: x
  - name: 🇰🇷 韩国 首尔 06
    type: tuic
    server: kr06.example.com
    port: 10443
    uuid: 3a7c1d5e-0000-4000-8000-000000000006
    password: tuic
    alpn: [h3]
    congestion-controller: bbr
  - name: 🇩🇪 Germany Frankfurt 07
    type: wireguard
    server: 127.0.0.1
    port: 51820
    ip: 172.16.0.2
    private-key: eCtXsJZ27+4PbhDkHnB923tkUn2Gj59wZw5wFA75MnU=
    peers:
      - server: 127.0.0.1
        port: 51820
        public-key: Cr8hWlKvtDt7nrvf+f0brNQQzabAqrjfBvas9pmowjo=
        allowed-ips: ['0.0.0.0/0']
  - {name: "🇬🇧 英国 伦敦 08", type: socks5, server: uk08.example.com, port: 1080, username: u, password: p}
  - {name: UK London 09, type: http, server: uk09.example.com, port: 8080, tls: true}
  - {name: "Relay 10", type: ssr, server: relay.example.com, port: 8388, cipher: aes-256-cfb, password: x, obfs: plain, protocol: origin}
  - {name: HK01, type: snell, server: snell.example.com, port: 443, psk: yourpsk, version: 3}
  - {name: HK01, type: ss, server: again.example.com, port: 444, cipher: aes-128-gcm, password: x}
  - name: 🇭🇰 香港 01 | IPLC
    type: trojan
    server: later.example.com
    port: 9443
    password: other
  - {name: 🇯🇵 日本 东京 02, type: ss, server: jp-later.example.com, port: 8388, cipher: aes-128-gcm, password: x}
proxy-groups:
  - name: 节点选择
    type: select
    proxies: [自动选择, 香港节点, 其他节点, DIRECT]
  - {name: 自动选择, type: url-test, proxies: [🇭🇰 香港 01 | IPLC, 🇯🇵 日本 东京 02, HK01], url: 'http://127.0.0.1/generate_204', interval: 300}
  - {name: 香港节点, type: select, proxies: [🇭🇰 香港 01 | IPLC, HK01, 🇭🇰 香港 01 | IPLC]}
  - name: 其他节点
    type: select
    proxies: [🇯🇵 日本 东京 02, 🇺🇸 美国 洛杉矶 03, 🇸🇬 新加坡 04, 🇹🇼 台湾 05 家宽, 🇰🇷 韩国 首尔 06, 🇩🇪 Germany Frankfurt 07, "🇬🇧 英国 伦敦 08", UK London 09, "Relay 10"]
rules:
  - DOMAIN-SUFFIX,example.com,节点选择
  - GEOIP,CN,DIRECT
  - MATCH,节点选择
)";

}  // namespace pelio::test
