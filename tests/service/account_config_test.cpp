// What an account other than root may hand the root core: the listeners, the controller and
// the files of its configuration, read the way the core's own reader would (merge keys,
// spellings of numbers), against a configuration shaped like the client's own.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "account_config.h"

namespace pelio::helper {
namespace {

const std::filesystem::path folder = "/run/pelio-service/core-1000";

// The client's configuration for TUN mode, with a subscription's proxies (whose ports are the
// servers', not listeners), providers inside the working folder and nested groups.
constexpr std::string_view client_config = R"(mixed-port: 7890
allow-lan: false
mode: rule
log-level: info
external-controller: 127.0.0.1:9097
secret: 0123456789abcdef
external-ui: ui
profile:
  store-selected: true
tun:
  enable: true
  stack: mixed
  auto-route: true
  auto-detect-interface: true
  dns-hijack: [any:53, tcp://any:53]
dns:
  enable: true
  listen: 0.0.0.0:1053
  enhanced-mode: fake-ip
  nameserver: [223.5.5.5, https://doh.pub/dns-query]
proxies:
  - &base {name: "HK 01", type: ss, server: hk.example.net, port: 443, cipher: aes-128-gcm, password: p}
  - <<: *base
    name: "HK 02"
    port: 80
  - {name: "US 01", type: vmess, server: us.example.net, port: 8080, uuid: 6b1a5f4e-1d1d-4c3a-9d3e-1f2b3c4d5e6f, alterId: 0, cipher: auto}
  - {name: "JP 01", type: trojan, server: jp.example.net, port: 443, password: p, sni: jp.example.net}
  - {name: "SG 01", type: vless, server: sg.example.net, port: 443, uuid: 6b1a5f4e-1d1d-4c3a-9d3e-1f2b3c4d5e6f, network: ws, tls: true, ws-opts: {path: /ws, headers: {Host: sg.example.net}}}
  - {name: "KR 01", type: hysteria2, server: kr.example.net, port: 8443, password: p, ca-str: "-----BEGIN CERTIFICATE-----\nMIIB/x+y\n-----END CERTIFICATE-----\n"}
  - {name: "WG 01", type: wireguard, server: wg.example.net, port: 51820, ip: 172.16.0.2, private-key: /PZH+Y4kbnIXRM2qrt9YLHlHUDz5YahkqfsTt2Y6z3Y=, public-key: Cr8hWlKvtDt7nrvf+f0brNQQzabAqrjfBvas9pmowjo=}
  - name: "SSH 01"
    type: ssh
    server: ssh.example.net
    port: 22
    username: u
    private-key: |
      -----BEGIN OPENSSH PRIVATE KEY-----
      b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW
      QyNTUxOQAAACD/x+y/AAAA
      -----END OPENSSH PRIVATE KEY-----
proxy-providers:
  extra:
    type: http
    url: http://127.0.0.1:1/sub
    path: ./providers/extra.yaml
    interval: 3600
rule-providers:
  ads:
    type: http
    behavior: domain
    url: http://127.0.0.1:1/ads
    path: /run/pelio-service/core-1000/rules/ads.yaml
proxy-groups:
  - {name: Nodes, type: select, proxies: ["HK 01", "HK 02", "US 01", "JP 01", "SG 01", "KR 01", "WG 01", "SSH 01"]}
  - {name: Regions, type: select, proxies: [Nodes, DIRECT]}
  - {name: Proxy, type: select, proxies: [Regions, Nodes]}
rules:
  - DOMAIN-SUFFIX,example.org,Proxy
  - MATCH,Proxy
)";

TEST(AccountConfig, TheClientsOwnConfigurationIsTaken) {
  EXPECT_TRUE(check_account_config(client_config, folder).has_value());
  EXPECT_TRUE(check_account_config("", folder).has_value());
  EXPECT_TRUE(check_account_config("external-controller: 127.0.0.1:0\n", folder).has_value());
}

TEST(AccountConfig, ListenersBelow1024AreRefused) {
  for (const std::string key : {"port", "socks-port", "mixed-port", "redir-port", "tproxy-port"}) {
    const auto refused = check_account_config(key + ": 81\n", folder);
    ASSERT_FALSE(refused.has_value()) << key;
    EXPECT_EQ(refused.error(), "Configuration refused: " + key + " uses port 81, below 1024, where only root may listen");
    EXPECT_TRUE(check_account_config(key + ": 7890\n", folder).has_value()) << key;
    EXPECT_TRUE(check_account_config(key + ": 0\n", folder).has_value()) << key;
  }
  const auto controller = check_account_config("external-controller: 127.0.0.1:82\n", folder);
  ASSERT_FALSE(controller.has_value());
  EXPECT_EQ(controller.error(),
            "Configuration refused: external-controller uses port 82, below 1024, where only root may listen");
}

// Each case is refused; the text must name the reason.
struct Refusal {
  std::string config;
  std::string reason;
};

template <std::size_t N>
void expect_refused(const Refusal (&cases)[N]) {
  for (const auto& c : cases) {
    const auto refused = check_account_config(c.config, folder);
    ASSERT_FALSE(refused.has_value()) << c.config;
    EXPECT_TRUE(refused.error().starts_with("Configuration refused: ")) << refused.error();
    EXPECT_NE(refused.error().find(c.reason), std::string::npos) << c.config << " -> " << refused.error();
  }
}

TEST(AccountConfig, EveryWayOfNamingALowPortOrAnOpenControllerIsRefused) {
  const Refusal cases[] = {
      // Spellings the core's reader turns into 81.
      {"mixed-port: 0x51\n", "mixed-port is not a port number: 0x51"},
      {"mixed-port: 0121\n", "mixed-port is not a port number: 0121"},
      {"mixed-port: 81.0\n", "mixed-port is not a port number: 81.0"},
      {"mixed-port: 8_1\n", "mixed-port is not a port number: 8_1"},
      {"mixed-port: +81\n", "mixed-port is not a port number: +81"},
      {"mixed-port: \"81\"\n", "mixed-port is not a port number: 81"},
      {"mixed-port: [81]\n", "mixed-port is not a port number"},
      {"mixed-port: 70000\n", "mixed-port is not a port number: 70000"},
      // Hidden in a merge, alone or in a list of maps.
      {"<<: {mixed-port: 81}\n", "mixed-port uses port 81"},
      {"base: &b {socks-port: 25}\n<<: [*b]\n", "socks-port uses port 25"},
      {"dns:\n  <<: {listen: 0.0.0.0:53}\n", "dns listen uses port 53"},
      {"dns: {enable: true, listen: \"127.0.0.1:53\"}\n", "dns listen uses port 53"},
      {"dns: {listen: \"0.0.0.0:domain\"}\n", "dns listen is not host:port: 0.0.0.0:domain"},
      // The controller: loopback only, no service names, no low port.
      {"external-controller: 0.0.0.0:9090\n", "external-controller 0.0.0.0:9090 is not on loopback"},
      {"external-controller: :9090\n", "external-controller :9090 is not on loopback"},
      {"external-controller: 192.168.1.2:9090\n", "is not on loopback"},
      {"external-controller: 127.0.0.1.nip.io:9090\n", "is not on loopback"},
      {"external-controller: 127.0.0:9090\n", "is not on loopback"},
      {"external-controller: 127.0.0.0001:9090\n", "is not on loopback"},
      {"external-controller: \"[::]:9090\"\n", "is not on loopback"},
      {"external-controller: 127.0.0.1:http\n", "external-controller is not host:port: 127.0.0.1:http"},
      {"external-controller: 9090\n", "external-controller is not host:port: 9090"},
      {"external-controller-tls: 0.0.0.0:9443\n", "external-controller-tls 0.0.0.0:9443 is not on loopback"},
      // Other listeners.
      {"listeners:\n  - {name: in, type: mixed, port: 443}\n", "listeners port uses port 443"},
      {"tunnels:\n  - tcp/udp,0.0.0.0:53,8.8.8.8:53,DIRECT\n", "tunnels address uses port 53"},
      {"tunnels:\n  - {network: [tcp], address: 0.0.0.0:22, target: x:22, proxy: DIRECT}\n", "tunnels address uses port 22"},
      {"tuic-server: {enable: true, listen: 0.0.0.0:443}\n", "tuic-server opens a listener only root may configure"},
      {"ss-config: ss://AEAD_CHACHA20_POLY1305:p@:443\n", "ss-config opens a listener only root may configure"},
      {"ntp: {enable: true, write-to-system: true}\n", "ntp write-to-system sets the system's clock"},
      {"ntp: {enable: true, write-to-system: yes}\n", "ntp write-to-system sets the system's clock"},
      // What the core's reader would refuse too is not guessed at.
      {"mixed-port: 7890\nmixed-port: 81\n", "not readable as YAML"},
      {"a: [\n", "not readable as YAML"},
  };
  expect_refused(cases);
}

TEST(AccountConfig, LoopbackControllersAreTaken) {
  for (const std::string address : {"127.0.0.1:9090", "127.1.2.3:9090", "localhost:9090", "\"[::1]:9090\"",
                                    "\"127.0.0.1:\"", "127.0.0.1:0"}) {
    EXPECT_TRUE(check_account_config("external-controller: " + address + "\n", folder).has_value()) << address;
  }
}

TEST(AccountConfig, FilesOutsideTheWorkingFolderAreRefused) {
  const Refusal cases[] = {
      {"external-ui: /usr/share\n", "external-ui /usr/share is outside the core's working folder"},
      {"external-ui: ../core-1001/ui\n", "external-ui ../core-1001/ui is outside"},
      {"external-ui: /run/pelio-service/core-1000/../../../etc\n", "is outside"},
      {"external-ui: /run/pelio-service/core-10000/ui\n", "is outside"},
      {"external-ui: ui\nexternal-ui-name: ../../../etc\n", "external-ui-name ../../../etc is outside"},
      {"external-ui-name: /etc\n", "external-ui-name /etc is outside"},
      {"proxy-providers:\n  p: {type: http, url: http://127.0.0.1:1/, path: /etc/cron.d/job}\n",
       "proxy-providers p path /etc/cron.d/job is outside"},
      {"proxy-providers:\n  p: {type: file, path: /etc/shadow}\n", "proxy-providers p path /etc/shadow is outside"},
      {"rule-providers:\n  r: {type: http, behavior: domain, url: http://127.0.0.1:1/, path: ../../x}\n",
       "rule-providers r path ../../x is outside"},
      {"defaults: &d {type: http, path: /root/.bashrc}\nproxy-providers:\n  p:\n    <<: *d\n    url: http://127.0.0.1:1/\n",
       "proxy-providers p path /root/.bashrc is outside"},
      {"external-controller-unix: /run/other.sock\n", "external-controller-unix /run/other.sock is outside"},
      {"tls: {certificate: /etc/ssl/private/key.pem, private-key: key.pem}\n", "tls certificate"},
      {"listeners:\n  - {name: in, type: mixed, port: 7000, certificate: /etc/shadow}\n", "listeners certificate"},
      {"external-ui: [a]\n", "external-ui is not a path"},
      // Names that Windows reads as ".." once it drops their last dots and spaces.
      {"external-ui: '/run/pelio-service/core-1000/.. '\n", "external-ui /run/pelio-service/core-1000/..  is outside"},
      {"proxy-providers:\n  p: {type: file, path: '... /core-1001/sub.yaml'}\n", "proxy-providers p path ... /core-1001"},
      {"proxy-providers:\n  p: {type: file, path: 'a/. ./../x'}\n", "proxy-providers p path a/. ./../x is outside"},
  };
  expect_refused(cases);
  for (const std::string inside :
       {"external-ui: ui\nexternal-ui-name: xd\n", "external-ui: /run/pelio-service/core-1000/ui\n",
        "external-ui: ./a/../b\n", "tls: {certificate: \"-----BEGIN CERTIFICATE-----\\nMIIB\\n\", private-key: key.pem}\n",
        "proxy-providers:\n  p: {type: http, url: http://127.0.0.1:1/}\n"}) {
    EXPECT_TRUE(check_account_config(inside, folder).has_value()) << inside;
  }
}

// Windows opens a DOS device for these names in any folder, with any extension or stream and the
// spaces before it dropped, in either case; the LocalSystem core would read a console or write to
// a port. They are refused wherever a path is read, in every part of it, on both platforms (no
// Windows file can have such a name). Inline PEM is read as a path too: a "/NUL/" in its Base64
// leads nowhere, past a name with a line break, and is no reason to refuse it.
TEST(AccountConfig, DeviceNamesAreRefusedInEveryPartOfAPath) {
  struct Device {
    std::string path;
    std::string device;
  };
  const Device devices[] = {
      {"providers/NUL", "NUL"},
      {"COM1", "COM1"},
      {"CONIN$", "CONIN$"},
      {"ruleset/conout$.yaml", "CONOUT$"},
      {"AUX.txt", "AUX"},
      {"nul.", "NUL"},
      {"NUL .txt", "NUL"},
      {"Con . ", "CON"},
      {"NUL  ", "NUL"},
      {"COM1:", "COM1"},
      {"NUL:stream", "NUL"},
      {"prn.yaml.bak", "PRN"},
      {"providers/com9.yaml", "COM9"},
      {"COM0", "COM0"},
      {"Lpt0.yaml", "LPT0"},
      {"LPT5", "LPT5"},
      {"COM\u00B9", "COM\u00B9"},
      {"lpt\u00B2.yaml", "LPT\u00B2"},
      {"LPT\u00B3", "LPT\u00B3"},
      {"aux/sub.yaml", "AUX"},
      {"./providers/CON /p.yaml", "CON"},
      {"/run/pelio-service/core-1000/providers/nul.yaml", "NUL"},
      {"a/../Nul", "NUL"},
  };
  // Each way of naming a file, around the path.
  const std::pair<std::string, std::string> keys[] = {
      {"proxy-providers:\n  p: {type: http, url: http://127.0.0.1:1/, path: '", "'}\n"},
      {"rule-providers:\n  r: {type: file, behavior: domain, Path: '", "'}\n"},
      {"external-ui: '", "'\n"},
      {"external-ui: ui\nexternal-ui-name: '", "'\n"},
      {"tls: {certificate: '", "'}\n"},
      {"proxies:\n  - {name: t, type: trojan, server: a, port: 443, password: p, ca: '", "'}\n"}};
  for (const auto& [path, device] : devices) {
    for (const auto& [before, after] : keys) {
      const std::string config = before + path + after;
      const auto refused = check_account_config(config, folder);
      ASSERT_FALSE(refused.has_value()) << config;
      EXPECT_NE(refused.error().find(" names the device " + device + ", not a file"), std::string::npos)
          << config << " -> " << refused.error();
    }
  }
  // Not PEM after all: its last name is still a device's.
  const auto pem_like = check_account_config("tls: {certificate: \"-----BEGIN CERTIFICATE-----\\nMIIB/../CONIN$\"}\n", folder);
  ASSERT_FALSE(pem_like.has_value());
  EXPECT_NE(pem_like.error().find("names the device CONIN$"), std::string::npos) << pem_like.error();
  for (const std::string path :
       {"providers/NULL.yaml", "COM10", "LPT", "COMX", "com1x.yaml", "CONSOLE.yaml", "AUXILIARY", "con_list.yaml",
        "CONIN", "COM\u2074", "nul-/p.yaml", "providers/p.yaml:stream", "ruleset/NUL-free.yaml"}) {
    const std::string config = "proxy-providers:\n  p: {type: file, path: '" + path + "'}\n";
    EXPECT_TRUE(check_account_config(config, folder).has_value()) << config;
  }
  EXPECT_TRUE(check_account_config(
                  "tls: {certificate: \"-----BEGIN CERTIFICATE-----\\nMIIB/NUL/x+y/COM1/Aux\\n-----END CERTIFICATE-----\\n\"}\n",
                  folder)
                  .has_value());
}

// The core reads listeners, providers and proxies through a decoder that matches keys whatever
// their case, with "_" for "-"; a certificate or key is a file whenever it is not PEM; and every
// kind of proxy may name files of its own.
TEST(AccountConfig, OtherSpellingsFilesThatLookLikePemAndProxiesFilesAreRefused) {
  const Refusal cases[] = {
      // Spellings of a key.
      {"proxy-providers:\n  p: {type: file, PATH: /etc/shadow}\n", "proxy-providers p path /etc/shadow is outside"},
      {"rule-providers:\n  r: {type: file, behavior: domain, Path: /etc/shadow}\n", "rule-providers r path /etc/shadow"},
      {"listeners:\n  - {name: in, type: mixed, PORT: 80}\n", "listeners port uses port 80"},
      {"listeners:\n  - {name: in, type: mixed, Port: \"80\"}\n", "listeners port is not a port number"},
      {"listeners:\n  - {name: in, type: tuic, port: 7000, Private_Key: /etc/shadow}\n", "listeners private-key /etc/shadow"},
      // "k" written as the Kelvin sign, which Go's case folding takes for a "k".
      {"listeners:\n  - {name: in, type: tuic, port: 7000, \"private-\u212Aey\": /etc/shadow}\n", "listeners private-key"},
      {"proxy-providers:\n  p:\n    <<: {PaTh: /root/.bashrc}\n    type: file\n", "proxy-providers p path /root/.bashrc"},
      // A name or a value given as !!binary is what it decodes to.
      {"proxy-providers:\n  p: {type: file, path: !!binary L2V0Yy9zaGFkb3c=}\n", "proxy-providers p path /etc/shadow"},
      {"proxy-providers:\n  p: {type: file, ? !!binary cGF0aA== : /etc/shadow}\n", "proxy-providers p path /etc/shadow"},
      {"? !!binary ZXh0ZXJuYWwtdWk=\n: /usr/share\n", "external-ui /usr/share is outside"},
      {"proxy-providers:\n  p: {type: file, path: !!binary '%%%'}\n", "proxy-providers p path is not a path"},
      // "-----BEGIN" inside a path does not make it PEM.
      {"tls: {certificate: '/home/u/-----BEGIN/../../../etc/shadow'}\n", "tls certificate /home/u/-----BEGIN/../../../etc/shadow is outside"},
      {"listeners:\n  - {name: in, type: tuic, port: 7000, certificate: '/home/u/-----BEGIN/../../../etc/shadow'}\n",
       "listeners certificate /home/u/-----BEGIN"},
      {"tls: {private-key: \"-----BEGIN PRIVATE KEY-----/../../../../etc/shadow\"}\n", "tls private-key -----BEGIN"},
      // Files of proxies: ssh keys, client certificates, CAs, nested in options, from merges, in an
      // inline provider.
      {"proxies:\n  - {name: s, type: ssh, server: 127.0.0.1, port: 22, username: u, private-key: /root/.ssh/id_ed25519}\n",
       "proxies s private-key /root/.ssh/id_ed25519 is outside"},
      {"proxies:\n  - {name: s, type: ssh, server: 127.0.0.1, port: 22, PRIVATE_KEY: ../core-1001/id}\n", "proxies s private-key ../core-1001/id"},
      {"proxies:\n  - {name: v, type: vmess, server: a, port: 1, uuid: u, tls: true, certificate: /etc/ssl/c.pem, private-key: k.pem}\n",
       "proxies v certificate /etc/ssl/c.pem"},
      {"proxies:\n  - {name: h, type: hysteria2, server: a, port: 1, password: p, ca: /etc/ssl/private/ca.pem}\n", "proxies h ca /etc/ssl/private/ca.pem"},
      {"proxies:\n  - {name: t, type: tuic, server: a, port: 1, uuid: u, password: p, CA: /etc/shadow}\n", "proxies t ca /etc/shadow"},
      {"proxies:\n  - name: o\n    type: ss\n    server: a\n    port: 1\n    cipher: aes-128-gcm\n    password: p\n    plugin: v2ray-plugin\n"
       "    plugin-opts: {mode: websocket, tls: true, Certificate: /etc/shadow}\n",
       "proxies o plugin-opts certificate /etc/shadow"},
      {"key: &k {private-key: /root/.ssh/id_rsa}\nproxies:\n  - {<<: *k, name: m, type: ssh, server: a, port: 22}\n", "proxies m private-key /root/.ssh/id_rsa"},
      // Only a proxy that is nothing but WireGuard has a key, not a file, under private-key.
      {"proxies:\n  - {<<: {type: wireguard}, type: ssh, name: w, server: a, port: 22, private-key: /root/.ssh/id_rsa}\n", "proxies w private-key"},
      {"proxies:\n  - {name: w, type: WireGuard, server: a, port: 1, private-key: /root/.ssh/id_rsa}\n", "proxies w private-key"},
      {"proxies:\n  - {name: w, type: wireguard, server: a, port: 1, private-key: k, peers: [{server: a, ca: /etc/shadow}]}\n", "proxies w peers ca /etc/shadow"},
      {"proxy-providers:\n  i:\n    type: inline\n    payload:\n      - {name: s, type: ssh, server: a, port: 22, private-key: /etc/ssh/ssh_host_ed25519_key}\n",
       "proxy-providers i payload s private-key /etc/ssh/ssh_host_ed25519_key"},
  };
  expect_refused(cases);
  for (const std::string inside :
       {"listeners:\n  - {name: in, type: vless, port: 7000, reality-config: {dest: a:443, private-key: eCtXsJZ27-4PbhDkHnB923tkUn2Gj59wZw5wFA75MnU, short-id: [ab]}}\n",
        "proxies:\n  - {name: s, type: ssh, server: a, port: 22, private-key: keys/id_ed25519}\n",
        "proxies:\n  - {name: s, type: trojan, server: a, port: 1, password: p, ws-opts: {path: /etc/shadow}}\n",
        "rule-providers:\n  r: {type: inline, behavior: domain, payload: [/etc/shadow]}\n",
        "proxy-providers:\n  p: {type: file, PATH: ./providers/p.yaml}\n"}) {
    EXPECT_TRUE(check_account_config(inside, folder).has_value()) << inside;
  }
}

}  // namespace
}  // namespace pelio::helper
