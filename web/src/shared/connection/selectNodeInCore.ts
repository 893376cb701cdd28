// Points the running core's selector group at a node (or at the core's own automatic choice).

import { command, type ProxyGroup } from '../../shell/backend';
import { parseAppError } from '../errors';
import { visibleName } from '../format';

export interface NodeSelectResult {
  success: boolean;
  groupName: string;
  proxyName: string;
  error?: string;
}

const RESERVED_GROUPS = new Set(['GLOBAL', 'DIRECT', 'REJECT']);
const AUTOMATIC_TYPES = new Set(['urltest', 'fallback', 'loadbalance']);

const failure = (error: string): NodeSelectResult => ({ success: false, groupName: '', proxyName: '', error });

export function chooseGroup(groups: ProxyGroup[]): ProxyGroup | undefined {
  const selectors = groups.filter((group) => group.type.toLowerCase() === 'selector');
  return selectors.find((group) => !RESERVED_GROUPS.has(group.name.toUpperCase())) ?? selectors[0];
}

export function chooseMember(group: ProxyGroup, groups: ProxyGroup[]): string | undefined {
  const members = new Set(group.all);
  const automatic = groups.find((candidate) => AUTOMATIC_TYPES.has(candidate.type.toLowerCase()) && members.has(candidate.name));
  if (automatic) return automatic.name;
  const groupNames = new Set(groups.map((candidate) => candidate.name));
  return group.all.find((member) => !groupNames.has(member)) ?? group.all[0];
}

export async function selectNodeInCore({ nodeName }: { nodeName?: string | null } = {}): Promise<NodeSelectResult> {
  try {
    const groups = (await command('get_proxy_groups')) ?? [];
    if (groups.length === 0) return failure('没有可用的代理组');
    const group = chooseGroup(groups);
    if (!group) {
      return failure(`未找到可选择的代理组。可用: ${groups.map((g) => `${visibleName(g.name)}(${g.type})`).join(', ')}`);
    }
    let member = nodeName ?? undefined;
    if (!member) {
      if (group.all.length === 0) return failure(`组内没有可用节点 ${visibleName(group.name)}`);
      member = chooseMember(group, groups);
    }
    if (!member) return failure(`组内没有可用节点 ${visibleName(group.name)}`);
    await command('select_proxy', { group: group.name, proxy: member });
    return { success: true, groupName: group.name, proxyName: member };
  } catch (error) {
    return failure(parseAppError(error).message);
  }
}
