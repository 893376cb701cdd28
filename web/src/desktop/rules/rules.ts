// The rules panel's model: the rule types and built-in policies the add form offers, the text a
// custom rule is stored as, the check of what the user typed, and which running rule came from
// which custom list.

import type { CoreRule, CustomRules } from '../../shell/backend';

/** `label` and `group` are text table keys; the panel shows them in the page's language. */
export interface RuleTypeOption {
  value: string;
  label: string;
  group: string;
  placeholder: string;
}

export const RULE_TYPES: readonly RuleTypeOption[] = [
  { group: 'rule_group_domain', value: 'DOMAIN', label: 'rule_domain', placeholder: 'www.example.com' },
  { group: 'rule_group_domain', value: 'DOMAIN-SUFFIX', label: 'rule_domain_suffix', placeholder: 'example.com' },
  { group: 'rule_group_domain', value: 'DOMAIN-KEYWORD', label: 'rule_domain_keyword', placeholder: 'example' },
  { group: 'rule_group_domain', value: 'DOMAIN-REGEX', label: 'rule_domain_regex', placeholder: '^ads\\.' },
  { group: 'rule_group_ip', value: 'IP-CIDR', label: 'rule_ip_cidr', placeholder: '192.168.1.0/24' },
  { group: 'rule_group_ip', value: 'IP-CIDR6', label: 'rule_ip_cidr6', placeholder: '2001:db8::/32' },
  { group: 'rule_group_ip', value: 'SRC-IP-CIDR', label: 'rule_src_ip', placeholder: '192.168.1.100/32' },
  { group: 'rule_group_ip', value: 'GEOIP', label: 'rule_geoip', placeholder: 'CN' },
  { group: 'rule_group_port', value: 'SRC-PORT', label: 'rule_src_port', placeholder: '8080' },
  { group: 'rule_group_port', value: 'DST-PORT', label: 'rule_dst_port', placeholder: '443' },
  { group: 'rule_group_process', value: 'PROCESS-NAME', label: 'rule_process_name', placeholder: 'chrome' },
  { group: 'rule_group_process', value: 'PROCESS-PATH', label: 'rule_process_path', placeholder: '/usr/bin/curl' },
  { group: 'rule_group_other', value: 'GEOSITE', label: 'rule_geosite', placeholder: 'category-ads-all' },
  { group: 'rule_group_other', value: 'MATCH', label: 'rule_match', placeholder: '' },
];

export interface PolicyOption {
  value: string;
  label: string;
  group: string;
  color: string;
}

export const BUILTIN_POLICIES: readonly PolicyOption[] = [
  { group: 'builtin_policies', value: 'DIRECT', label: 'policy_direct', color: 'text-green-500' },
  { group: 'builtin_policies', value: 'REJECT', label: 'policy_reject', color: 'text-destructive' },
  { group: 'builtin_policies', value: 'REJECT-DROP', label: 'policy_drop', color: 'text-destructive' },
];

export const EMPTY_CUSTOM_RULES: CustomRules = Object.freeze({ prepend: [], append: [], delete: [] }) as CustomRules;

export type RuleSource = { kind: 'prepend' | 'append'; index: number } | { kind: 'subscription' };

export interface AnnotatedRule extends CoreRule {
  source: RuleSource;
}

/** The stored text of a custom rule: "MATCH," + policy, else type, value and policy by commas. */
export function buildRuleText(type: string, value: string, policy: string): string {
  return type === 'MATCH' ? `MATCH,${policy}` : `${type},${value},${policy}`;
}

// The core writes rules apart (a comma between fields, one rule a line) and trims each field:
// these characters in a field would split it into fields the user never meant, or break the line.
// eslint-disable-next-line no-control-regex
const FIELD_BREAKERS = /[,\u0000-\u001f\u007f\u0085\u2028\u2029]/;

// Text table keys of the two refusals.
export const VALUE_REFUSED = 'rule_value_refused';
export const POLICY_REFUSED = 'rule_policy_refused';

/** The text table key of why a typed value (or a chosen policy) cannot go into a rule, or null when it can. */
export function ruleInputProblem(type: string, value: string, policy: string): string | null {
  if (type !== 'MATCH' && FIELD_BREAKERS.test(value)) return VALUE_REFUSED;
  if (FIELD_BREAKERS.test(policy)) return POLICY_REFUSED;
  return null;
}

// The running core names rule types its own way ("DomainSuffix" for DOMAIN-SUFFIX); a custom
// rule and the core's report of it are compared in the core's naming.
const CORE_TYPE_NAMES: Record<string, string> = {
  DOMAIN: 'Domain',
  'DOMAIN-SUFFIX': 'DomainSuffix',
  'DOMAIN-KEYWORD': 'DomainKeyword',
  'DOMAIN-REGEX': 'DomainRegex',
  GEOSITE: 'GeoSite',
  GEOIP: 'GeoIP',
  'SRC-GEOIP': 'SrcGeoIP',
  'IP-ASN': 'IPASN',
  'IP-CIDR': 'IPCIDR',
  'IP-CIDR6': 'IPCIDR',
  'SRC-IP-CIDR': 'SrcIPCIDR',
  'IP-SUFFIX': 'IPSuffix',
  'SRC-PORT': 'SrcPort',
  'DST-PORT': 'DstPort',
  'IN-PORT': 'InPort',
  'PROCESS-NAME': 'ProcessName',
  'PROCESS-PATH': 'ProcessPath',
  'RULE-SET': 'RuleSet',
  NETWORK: 'Network',
  MATCH: 'Match',
  FINAL: 'Match',
};
const CORE_TYPE_ALIASES: Record<string, string> = { Process: 'ProcessName' };

const coreType = (type: string) => CORE_TYPE_ALIASES[type] ?? CORE_TYPE_NAMES[type] ?? type;

function keyOf(type: string, payload: string, policy: string): string {
  return `${coreType(type.trim())}\u0000${payload.trim()}\u0000${policy.trim()}`;
}

function entryKey(text: string): string {
  const fields = text.split(',');
  if (fields[0]?.trim() === 'MATCH') return keyOf('MATCH', '', fields.slice(1).join(','));
  return keyOf(fields[0] ?? '', fields[1] ?? '', fields.slice(2).join(','));
}

const ruleKey = (rule: CoreRule) => keyOf(rule.type, rule.payload ?? '', rule.proxy ?? '');

function indexByKey(entries: readonly string[]): Map<string, number> {
  const found = new Map<string, number>();
  entries.forEach((text, index) => found.set(entryKey(text), index)); // a later repeat wins
  return found;
}

/** Marks each running rule as a prepend or append entry (with its index) or the subscription's. */
export function annotateRules(rules: readonly CoreRule[], custom: CustomRules): AnnotatedRule[] {
  const prepend = indexByKey(custom.prepend);
  const append = indexByKey(custom.append);
  return rules.map((rule) => {
    const key = ruleKey(rule);
    const first = prepend.get(key);
    if (first !== undefined) return { ...rule, source: { kind: 'prepend', index: first } };
    const last = append.get(key);
    if (last !== undefined) return { ...rule, source: { kind: 'append', index: last } };
    return { ...rule, source: { kind: 'subscription' } };
  });
}

export function filterRules(rules: readonly AnnotatedRule[], search: string): AnnotatedRule[] {
  const needle = search.toLowerCase();
  if (needle === '') return rules as AnnotatedRule[];
  return rules.filter(
    (rule) =>
      rule.type.toLowerCase().includes(needle) ||
      (rule.payload ?? '').toLowerCase().includes(needle) ||
      (rule.proxy ?? '').toLowerCase().includes(needle),
  );
}

/** The custom rules with a new entry: first in the prepend list, or last in the append list. */
export function withAddedRule(custom: CustomRules, text: string, position: 'prepend' | 'append'): CustomRules {
  return position === 'prepend'
    ? { ...custom, prepend: [text, ...custom.prepend] }
    : { ...custom, append: [...custom.append, text] };
}

export function withoutEntry(custom: CustomRules, kind: 'prepend' | 'append', index: number): CustomRules {
  return { ...custom, [kind]: custom[kind].filter((_, at) => at !== index) };
}

/** The custom rules with a subscription rule's payload blocked, or null when nothing changes. */
export function withBlocked(custom: CustomRules, payload: string): CustomRules | null {
  if (payload === '' || custom.delete.includes(payload)) return null;
  return { ...custom, delete: [...custom.delete, payload] };
}

export const hasCustomRules = (custom: CustomRules) =>
  custom.prepend.length > 0 || custom.append.length > 0 || custom.delete.length > 0;

/** A policy's colour in the list: red for the rejecting ones, plain for DIRECT, else primary. */
export function policyColor(policy: string): string {
  if (policy === 'REJECT' || policy === 'REJECT-DROP') return 'text-destructive';
  if (policy === 'DIRECT') return 'text-foreground';
  return 'text-primary';
}

/** The amber of append rules, darker on light themes so it stays readable. */
export const AMBER_TEXT = 'text-amber-600 [.theme-dark_&]:text-amber-400';
