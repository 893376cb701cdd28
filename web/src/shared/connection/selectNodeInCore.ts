// Points the running core at a node (or at the core's own automatic choice) along the route the
// traffic really takes.
//
// Many providers' files send the final MATCH rule to a group whose members are only other groups
// (`节点选择: [自动选择, 手动选择, DIRECT]`) and keep the nodes in a nested selector. Selecting the
// node in whatever selector comes first would be refused ("proxy not exist") or, worse, accepted
// in a group no traffic passes through. So the walk starts where the traffic enters (the MATCH
// rule's group, GLOBAL in global mode) and selects every step down to the selector holding the
// node: outer group -> inner group -> node. With one selector holding every node that is the one
// request it always was.

import { command, type CoreRule, type ProxyGroup } from '../../shell/backend';
import { activeText } from '../../shell/i18n/translations';
import { parseAppError } from '../errors';
import { visibleName } from '../format';

export interface NodeSelectResult {
  success: boolean;
  groupName: string;
  proxyName: string;
  /** Why not: the client's own sentence, or the text of the command that failed (see `cause`). */
  error?: string;
  /** The failed command's own failure, when a command failed rather than the plan. */
  cause?: unknown;
}

/** One `select_proxy` request of a route: `proxy` chosen in `group`. */
export interface RouteStep {
  group: string;
  proxy: string;
}

const RESERVED_GROUPS = new Set(['GLOBAL', 'DIRECT', 'REJECT']);
const BUILT_IN_MEMBERS = new Set(['DIRECT', 'REJECT', 'REJECT-DROP', 'PASS', 'COMPATIBLE']);
const AUTOMATIC_TYPES = new Set(['urltest', 'fallback', 'loadbalance']);

const failure = (error: string): NodeSelectResult => ({ success: false, groupName: '', proxyName: '', error });
const isSelector = (group: ProxyGroup) => group.type.toLowerCase() === 'selector';
const isAutomatic = (group: ProxyGroup) => AUTOMATIC_TYPES.has(group.type.toLowerCase());

export function chooseGroup(groups: ProxyGroup[]): ProxyGroup | undefined {
  const selectors = groups.filter(isSelector);
  return selectors.find((group) => !RESERVED_GROUPS.has(group.name.toUpperCase())) ?? selectors[0];
}

export function chooseMember(group: ProxyGroup, groups: ProxyGroup[]): string | undefined {
  const members = new Set(group.all);
  const automatic = groups.find((candidate) => isAutomatic(candidate) && members.has(candidate.name));
  if (automatic) return automatic.name;
  const groupNames = new Set(groups.map((candidate) => candidate.name));
  return group.all.find((member) => !groupNames.has(member)) ?? group.all[0];
}

/**
 * The selector where traffic enters: GLOBAL in global mode, else the selector the last MATCH
 * rule names. A MATCH rule naming DIRECT, an automatic group or nothing known leaves the choice
 * of today: the first usable selector.
 */
export function entryGroup(groups: ProxyGroup[], rules: CoreRule[] | null, mode: string | null): ProxyGroup | undefined {
  const byName = new Map(groups.map((group) => [group.name, group]));
  if (mode?.toLowerCase() === 'global') {
    const global = byName.get('GLOBAL');
    if (global && isSelector(global)) return global;
  }
  const match = rules ? [...rules].reverse().find((rule) => rule.type.toUpperCase() === 'MATCH') : undefined;
  const target = match ? byName.get(match.proxy) : undefined;
  if (target && isSelector(target)) return target;
  return chooseGroup(groups);
}

const stepsTo = (group: ProxyGroup, member: string, cameFrom: Map<string, string | null>): RouteStep[] => {
  const steps: RouteStep[] = [{ group: group.name, proxy: member }];
  for (let inner = group.name, outer = cameFrom.get(inner); outer != null; inner = outer, outer = cameFrom.get(inner)) {
    steps.unshift({ group: outer, proxy: inner });
  }
  return steps;
};

/**
 * The chain of selectors from `start` to one whose members satisfy `holds`, as the requests that
 * steer it; `null` when no selector on the way holds such a member. The selectors the traffic
 * passes now come first (a working route is not turned elsewhere), then the shortest chain.
 */
export function findRoute(
  start: ProxyGroup,
  groups: ProxyGroup[],
  holds: (group: ProxyGroup) => string | undefined,
): RouteStep[] | null {
  const byName = new Map(groups.map((group) => [group.name, group]));
  const selector = (name: string) => {
    const group = byName.get(name);
    return group && isSelector(group) ? group : undefined;
  };

  const current = new Map<string, string | null>([[start.name, null]]);
  for (let group: ProxyGroup | undefined = start; group; ) {
    const member = holds(group);
    if (member !== undefined) return stepsTo(group, member, current);
    const next: ProxyGroup | undefined = group.all.includes(group.now) ? selector(group.now) : undefined;
    if (!next || current.has(next.name)) break;
    current.set(next.name, group.name);
    group = next;
  }

  const cameFrom = new Map<string, string | null>([[start.name, null]]);
  const queue: ProxyGroup[] = [start];
  for (let head = 0; head < queue.length; head += 1) {
    const group = queue[head];
    const member = holds(group);
    if (member !== undefined) return stepsTo(group, member, cameFrom);
    for (const name of group.all) {
      const next = selector(name);
      if (!next || cameFrom.has(name)) continue;
      cameFrom.set(name, group.name);
      queue.push(next);
    }
  }
  return null;
}

/** The requests that put `nodeName` (or the automatic choice without one) on the traffic's route. */
export function planSelection(
  groups: ProxyGroup[],
  rules: CoreRule[] | null,
  mode: string | null,
  nodeName?: string | null,
): { steps: RouteStep[] } | { error: string } {
  if (groups.length === 0) return { error: activeText('select_no_groups') };
  const start = entryGroup(groups, rules, mode);
  if (!start) return { error: activeText('select_no_selector', { groups: groups.map((g) => `${visibleName(g.name)}(${g.type})`).join(', ') }) };
  if (nodeName) {
    const steps = findRoute(start, groups, (group) => (group.all.includes(nodeName) ? nodeName : undefined));
    return steps ? { steps } : { error: activeText('select_no_path', { group: visibleName(start.name), node: visibleName(nodeName) }) };
  }
  if (start.all.length === 0) return { error: activeText('select_group_empty', { group: visibleName(start.name) }) };
  const automatic = new Set(groups.filter(isAutomatic).map((group) => group.name));
  const groupNames = new Set(groups.map((group) => group.name));
  const steps =
    findRoute(start, groups, (group) => group.all.find((member) => automatic.has(member))) ??
    findRoute(start, groups, (group) => group.all.find((member) => !groupNames.has(member) && !BUILT_IN_MEMBERS.has(member)));
  if (steps) return { steps };
  const member = chooseMember(start, groups);
  return member ? { steps: [{ group: start.name, proxy: member }] } : { error: activeText('select_group_empty', { group: visibleName(start.name) }) };
}

/**
 * The groups with their members, the rules' MATCH target and the mode, read once and kept until
 * the configuration changes (a reload, a new subscription, another mode, a core started again):
 * a switch reads only the few groups of its route, where every click used to read every group
 * with all its members and the whole rule list.
 */
interface RouteLayout {
  groups: ProxyGroup[];
  rules: CoreRule[] | null;
  mode: string | null;
}

let layout: Promise<RouteLayout> | null = null;
const invalidated = new Set<() => void>();

/**
 * Forgets the layout: the next switch reads the configuration again. Whoever listens
 * (`onRouteInvalidated`) hears that the core's configuration may have changed.
 */
export function invalidateRoute(): void {
  layout = null;
  for (const listener of [...invalidated]) listener();
}

/** Calls `listener` at every `invalidateRoute`; the function returned stops that. */
export function onRouteInvalidated(listener: () => void): () => void {
  const entry = () => listener();
  invalidated.add(entry);
  return () => {
    invalidated.delete(entry);
  };
}

/** Reads the layout ahead when none is kept (a failed read is tried again at the next call). */
export function prefetchRoute(): void {
  if (!layout) void readLayout().catch(() => undefined);
}

/**
 * Reads the layout. With `outlineFor` (a node's name, or null for the automatic choice) only
 * what the route to it is planned on: every group with its member groups and just that node
 * (`get_proxy_group_outline`), a few kilobytes where the full list is megabytes at 20,000 nodes.
 * That read is not kept (it plans no other node's route); the full one is.
 */
function readLayout(outlineFor?: string | null, entry?: Pick<RouteLayout, 'rules' | 'mode'>): Promise<RouteLayout> {
  const reading = (async () => {
    // The rules and the mode only say where the route starts; without them it starts where it
    // always did. A full read right after an outline takes them from the outline's read.
    const [groups, rules, mode] = await Promise.all([
      outlineFor === undefined ? command('get_proxy_groups') : command('get_proxy_group_outline', outlineFor ? { node: outlineFor } : {}),
      entry ? entry.rules : command('get_rules').catch(() => null),
      entry ? entry.mode : command('get_proxy_mode').catch(() => null),
    ]);
    // Only the MATCH rule is used; the list itself can be megabytes.
    const match = Array.isArray(rules) ? [...rules].reverse().find((rule) => rule.type.toUpperCase() === 'MATCH') : undefined;
    return { groups: groups ?? [], rules: Array.isArray(rules) ? (match ? [match] : []) : null, mode: typeof mode === 'string' ? mode : null };
  })();
  if (outlineFor !== undefined) return reading;
  layout = reading;
  reading.catch(() => {
    if (layout === reading) layout = null;
  });
  return reading;
}

/** The groups of the route as the core has them now; `null` when one is gone or changed. */
async function freshRoute(steps: RouteStep[]): Promise<Map<string, ProxyGroup> | null> {
  const names = [...new Set(steps.map((step) => step.group))];
  // A group gone from the core means a changed configuration; any other failure is the core's.
  const groups = await Promise.all(
    names.map((name) =>
      command('get_proxy_group', { name }).catch((error: unknown) => {
        if (parseAppError(error).message.startsWith('Group not found')) return null;
        throw error;
      }),
    ),
  );
  const byName = new Map<string, ProxyGroup>();
  for (const group of groups) if (group) byName.set(group.name, group);
  const valid = steps.every((step) => {
    const group = byName.get(step.group);
    return group !== undefined && isSelector(group) && group.all.includes(step.proxy);
  });
  return valid ? byName : null;
}

/** Puts back what a switch changed, outermost first, so traffic returns at the first request. */
export async function restoreRoute(undo: readonly RouteStep[]): Promise<void> {
  for (const step of undo) await command('select_proxy', { group: step.group, proxy: step.proxy });
}

export interface RouteSelection extends NodeSelectResult {
  /** What puts the previous route back (outermost first); empty when nothing changed. */
  undo: RouteStep[];
  /** A failed selection could not put back what it had already changed. */
  unrestored?: boolean;
}

/**
 * Selects the route to `nodeName` from the inside out: every group off the traffic's path is set
 * first and the group where the route leaves the current path last, so the traffic moves once,
 * at the last request, and a refusal before it leaves the traffic where it was. Groups that hold
 * the wanted member already are left alone. A refusal puts back what was changed.
 */
export async function selectNodeInCore({ nodeName }: { nodeName?: string | null } = {}): Promise<RouteSelection> {
  const failed = (error: string, extra: Partial<RouteSelection> = {}): RouteSelection => ({ ...failure(error), undo: [], ...extra });
  let undo: RouteStep[] = [];
  try {
    // Nothing kept (the first selection after a start, as when connecting): only this route's
    // outline is read, and the full layout for the switches that follow is read once this
    // selection is done.
    let known = layout ? await layout.catch(() => null) : null;
    let fresh = known === null;
    known ??= await readLayout(nodeName ?? null);
    let steps: RouteStep[];
    let current: Map<string, ProxyGroup> | null;
    // A kept layout that no longer matches the core is read again, once.
    for (;;) {
      const plan = planSelection(known.groups, known.rules, known.mode, nodeName);
      current = 'error' in plan ? null : await freshRoute(plan.steps);
      if (current && !('error' in plan)) {
        steps = plan.steps;
        break;
      }
      invalidateRoute();
      if (fresh) return failed('error' in plan ? plan.error : activeText('conn_select_failed'));
      known = await readLayout(nodeName ?? null);
      fresh = true;
    }
    const before = current;
    const changes = steps.filter((step) => before.get(step.group)?.now !== step.proxy);
    for (const step of [...changes].reverse()) {
      try {
        await command('select_proxy', { group: step.group, proxy: step.proxy });
      } catch (error) {
        const message = parseAppError(error).message;
        const restored = await restoreRoute(undo).then(
          () => true,
          () => false,
        );
        return failed(message, restored ? { cause: error } : { cause: error, unrestored: true });
      }
      const previous = before.get(step.group)?.now;
      if (previous) undo = [{ group: step.group, proxy: previous }, ...undo];
    }
    // The kept layout follows what was just selected.
    const kept = layout ? await layout.catch(() => null) : null;
    if (kept) {
      for (const step of changes) {
        const group = kept.groups.find((candidate) => candidate.name === step.group);
        if (group) group.now = step.proxy;
      }
    }
    // The switches that follow plan on the full layout, read now without holding this one up.
    if (!layout) void readLayout(undefined, known).catch(() => undefined);
    const last = steps[steps.length - 1];
    return { success: true, groupName: last.group, proxyName: last.proxy, undo };
  } catch (error) {
    return failed(parseAppError(error).message, { cause: error });
  }
}
