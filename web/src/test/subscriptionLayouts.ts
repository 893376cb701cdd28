// Core group lists shaped like real providers' files, as `get_proxy_groups` and `get_rules`
// answer for them: the flat layout (one selector with every node) and the nested one (MATCH -> a
// catch-all group -> a top selector of groups and DIRECT -> selectors of nodes), with automatic
// groups, built-in members and nodes of every protocol listed in several groups.

import type { CoreRule, ProxyGroup } from '../shell/backend';

export const PROTOCOLS = ['ss', 'ssr', 'vmess', 'vless', 'trojan', 'hysteria2', 'tuic', 'wireguard', 'socks5', 'http'] as const;

export interface LayoutNode {
  name: string;
  protocol: string;
  countryCode: string;
}

/** Two nodes a protocol, alternating Hong Kong and Japan. */
export function layoutNodes(): LayoutNode[] {
  return PROTOCOLS.flatMap((protocol, index) => {
    const [code, place] = index % 2 === 0 ? ['HK', '🇭🇰 香港'] : ['JP', '🇯🇵 日本'];
    return [1, 2].map((n) => ({ name: `${place} ${protocol.toUpperCase()} 0${n}`, protocol, countryCode: code }));
  });
}

export interface Layout {
  groups: ProxyGroup[];
  rules: CoreRule[];
  nodes: LayoutNode[];
}

const group = (name: string, type: string, all: string[], now = all[0] ?? ''): ProxyGroup => ({ name, type, now, all, hidden: false, icon: '' });
const rule = (type: string, payload: string, proxy: string): CoreRule => ({ type, payload, proxy, size: -1 });

/** The groups in the core's order: GLOBAL first, listing every group and node. */
function withGlobal(groups: ProxyGroup[], nodes: LayoutNode[]): ProxyGroup[] {
  const names = [...groups.map((g) => g.name), ...nodes.map((n) => n.name), 'DIRECT', 'REJECT'];
  return [group('GLOBAL', 'Selector', names, 'DIRECT'), ...groups];
}

export function flatLayout(): Layout {
  const nodes = layoutNodes();
  const names = nodes.map((n) => n.name);
  const groups = [
    group('Proxy', 'Selector', ['Auto', 'Fallback', ...names, 'DIRECT']),
    group('Auto', 'URLTest', names),
    group('Fallback', 'Fallback', names),
  ];
  const rules = [rule('DomainSuffix', 'ads.example', 'REJECT'), rule('IPCIDR', '127.0.0.0/8', 'DIRECT'), rule('Match', '', 'Proxy')];
  return { groups: withGlobal(groups, nodes), rules, nodes };
}

export const NESTED = {
  fish: '🐟 漏网之鱼',
  top: '🚀 节点选择',
  auto: '♻️ 自动选择',
  manual: '🔰 手动选择',
  failover: '🔯 故障转移',
  regions: '🌍 地区选择',
  hk: '🇭🇰 香港节点',
  jp: '🇯🇵 日本节点',
  media: '🎥 流媒体',
} as const;

export function nestedLayout({ topNow }: { topNow?: string } = {}): Layout {
  const nodes = layoutNodes();
  const names = nodes.map((n) => n.name);
  const of = (code: string) => nodes.filter((n) => n.countryCode === code).map((n) => n.name);
  const groups = [
    group(NESTED.top, 'Selector', [NESTED.auto, NESTED.manual, NESTED.failover, NESTED.regions, 'DIRECT'], topNow),
    group(NESTED.auto, 'URLTest', names),
    group(NESTED.manual, 'Selector', names),
    group(NESTED.failover, 'Fallback', names),
    group(NESTED.regions, 'Selector', [NESTED.hk, NESTED.jp]),
    group(NESTED.hk, 'Selector', of('HK')),
    group(NESTED.jp, 'Selector', of('JP')),
    group(NESTED.media, 'Selector', [NESTED.top, NESTED.hk, 'DIRECT']),
    group(NESTED.fish, 'Selector', [NESTED.top, 'DIRECT', 'REJECT']),
  ];
  const rules = [
    rule('DomainKeyword', 'netflix', NESTED.media),
    rule('DomainSuffix', 'ads.example', 'REJECT'),
    rule('GeoIP', 'CN', 'DIRECT'),
    rule('Match', '', NESTED.fish),
  ];
  return { groups: withGlobal(groups, nodes), rules, nodes };
}
