// The proxy groups of a fake core: `get_proxy_groups` lists them, `get_proxy_group` reads one,
// `get_proxy_group_outline` lists them with only the members a route is planned on (as the back
// end does: the groups, the node asked for, the first plain member and the first own node),
// and `select_proxy` changes a selector's choice as the core would (refusing a member the group
// does not hold), so a test sees the core's state after every step.

import type { ProxyGroup } from '../shell/backend';
import type { FakeBackend } from './fakeBackend';

const copy = (group: ProxyGroup): ProxyGroup => ({ ...group, all: [...group.all] });
const BUILT_IN = new Set(['DIRECT', 'REJECT', 'REJECT-DROP', 'PASS', 'COMPATIBLE']);
const reject = (message: string) => JSON.stringify({ code: 'E3003', category: 'core', message });

export function serveGroups(backend: FakeBackend, groups: readonly ProxyGroup[]): Map<string, ProxyGroup> {
  const state = new Map(groups.map((group) => [group.name, copy(group)]));
  backend
    .on('get_proxy_groups', () => [...state.values()].map(copy))
    .on('get_proxy_group_outline', (args) => {
      const node = typeof args?.node === 'string' ? args.node : undefined;
      return [...state.values()].map((group) => {
        let plain = false;
        let own = false;
        const all = group.all.filter((member) => {
          if (state.has(member)) return true;
          let keep = member === node;
          if (!plain) keep = plain = true;
          if (!own && !BUILT_IN.has(member)) keep = own = true;
          return keep;
        });
        return { ...group, all };
      });
    })
    .on('get_proxy_group', (args) => {
      const group = state.get(String(args?.name));
      if (!group) throw reject(`Group not found: ${String(args?.name)}`);
      return copy(group);
    })
    .on('select_proxy', (args) => {
      const group = state.get(String(args?.group));
      if (!group || group.type.toLowerCase() !== 'selector' || !group.all.includes(String(args?.proxy))) {
        throw reject('选择代理失败: 400 Bad Request - proxy not exist');
      }
      group.now = String(args?.proxy);
      return null;
    });
  return state;
}
