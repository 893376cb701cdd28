import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { createElement } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import type { CoreRule, CustomRules } from '../../shell/backend';
import { invalidateRoute, selectNodeInCore } from '../../shared/connection/selectNodeInCore';
import { LanguageProvider } from '../../shell/i18n/LanguageProvider';
import { lookupText } from '../../shell/i18n/translations';
import { flush, installFakeBackend, type FakeBackend } from '../../test/fakeBackend';
import { serveGroups } from '../../test/fakeCoreGroups';
import { GroupedSelect, groupOptions } from './GroupedSelect';
import {
  annotateRules,
  buildRuleText,
  filterRules,
  ruleInputProblem,
  POLICY_REFUSED,
  VALUE_REFUSED,
  withAddedRule,
  withBlocked,
  withoutEntry,
} from './rules';
import { CORE_UNREACHABLE, RulesPanel } from './RulesPanel';

const rule = (type: string, payload: string, proxy: string): CoreRule => ({ type, payload, proxy, size: -1 });
const custom = (more: Partial<CustomRules> = {}): CustomRules => ({ prepend: [], append: [], delete: [], ...more });

describe('rule model', () => {
  it('tells custom rules apart in the core naming of types, the later repeat counting', () => {
    const rules = [
      rule('DomainSuffix', 'ads.example', 'REJECT'),
      rule('IPCIDR', '2001:db8::/32', 'DIRECT'),
      rule('Domain', 'sub.example', 'Proxy'),
      rule('DomainSuffix', 'late.example', 'DIRECT'),
      rule('Match', '', 'Proxy'),
    ];
    const annotated = annotateRules(
      rules,
      custom({
        prepend: ['DOMAIN-SUFFIX,ads.example,REJECT', 'IP-CIDR6,2001:db8::/32,DIRECT', 'DOMAIN-SUFFIX,ads.example,REJECT'],
        append: ['DOMAIN-SUFFIX,late.example,DIRECT', 'MATCH,Proxy'],
      }),
    );
    expect(annotated.map((r) => r.source)).toEqual([
      { kind: 'prepend', index: 2 },
      { kind: 'prepend', index: 1 },
      { kind: 'subscription' },
      { kind: 'append', index: 0 },
      { kind: 'append', index: 1 },
    ]);
  });

  it('builds, adds, deletes and blocks', () => {
    expect(buildRuleText('MATCH', 'ignored', 'DIRECT')).toBe('MATCH,DIRECT');
    expect(buildRuleText('DST-PORT', ' 443 ', 'REJECT')).toBe('DST-PORT, 443 ,REJECT');
    const start = custom({ prepend: ['A'], append: ['B'] });
    expect(withAddedRule(start, 'N', 'prepend').prepend).toEqual(['N', 'A']);
    expect(withAddedRule(start, 'N', 'append').append).toEqual(['B', 'N']);
    expect(withoutEntry(custom({ prepend: ['X', 'Y', 'X'] }), 'prepend', 2).prepend).toEqual(['X', 'Y']);
    const blocked = withBlocked(start, 'ads.example')!;
    expect(blocked.delete).toEqual(['ads.example']);
    expect(withBlocked(blocked, 'ads.example')).toBeNull();
    expect(withBlocked(start, '')).toBeNull();
  });

  it('searches type, payload and policy', () => {
    const annotated = annotateRules([rule('Domain', 'a.example', 'DIRECT'), rule('GeoIP', 'CN', 'Proxy')], custom());
    expect(filterRules(annotated, 'geo').map((r) => r.payload)).toEqual(['CN']);
    expect(filterRules(annotated, 'direct').map((r) => r.payload)).toEqual(['a.example']);
  });

  it.each([
    ['example.com', 'DIRECT', null],
    ['^ads\\.', 'REJECT', null],
    ['2001:db8::/32', '🇯🇵 日本', null],
    [' spaced ', 'DIRECT', null],
    ['a.example,REJECT', 'DIRECT', VALUE_REFUSED],
    ['a.example\nMATCH', 'DIRECT', VALUE_REFUSED],
    ['a\r', 'DIRECT', VALUE_REFUSED],
    ['a\tb', 'DIRECT', VALUE_REFUSED],
    ['a\u2028b', 'DIRECT', VALUE_REFUSED],
    ['a\u0000', 'DIRECT', VALUE_REFUSED],
    ['fine', 'Group,REJECT', POLICY_REFUSED],
  ])('value %j with policy %j', (value, policy, problem) => {
    expect(ruleInputProblem('DOMAIN', value, policy)).toBe(problem);
  });

  it('ignores the value of a MATCH rule', () => {
    expect(ruleInputProblem('MATCH', 'a,b', 'DIRECT')).toBeNull();
  });
});

describe('GroupedSelect', () => {
  afterEach(cleanup);

  it('groups in order of first appearance and closes on Escape and outside presses', () => {
    expect(groupOptions([
      { value: 'a', label: 'A', group: 'x' },
      { value: 'b', label: 'B', group: 'y' },
      { value: 'c', label: 'C', group: 'x' },
    ]).map((group) => [group.group, group.options.map((o) => o.value)])).toEqual([
      ['x', ['a', 'c']],
      ['y', ['b']],
    ]);
    const chosen: string[] = [];
    render(
      createElement(GroupedSelect, {
        value: 'a',
        onChange: (value: string) => chosen.push(value),
        options: [
          { value: 'a', label: 'A', group: 'x' },
          { value: 'b', label: 'B', group: 'y' },
        ],
        'data-testid': 'chooser',
      }),
    );
    const button = screen.getByTestId('chooser');
    const list = () => document.querySelector('[role="listbox"]');
    const option = (label: string) => [...document.querySelectorAll('[role="option"]')].find((o) => o.textContent === label)!;
    fireEvent.click(button);
    expect(option('A').getAttribute('aria-selected')).toBe('true');
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(list()).toBeNull();
    fireEvent.click(button);
    fireEvent.mouseDown(document.body);
    expect(list()).toBeNull();
    fireEvent.click(button);
    fireEvent.click(option('B'));
    expect(chosen).toEqual(['b']);
    expect(list()).toBeNull();
  });
});

describe('RulesPanel', () => {
  let backend: FakeBackend;
  let coreRules: CoreRule[];
  let saved: CustomRules;

  beforeEach(() => {
    backend = installFakeBackend();
    coreRules = [rule('DomainSuffix', 'ads.example', 'REJECT'), rule('Match', '', 'Proxy')];
    saved = custom();
    backend
      .answer('get_core_status', { running: true })
      .on('get_rules', () => coreRules)
      .on('get_custom_rules', () => saved)
      .answer('get_proxy_groups', [{ name: 'Proxy' }, { name: 'Auto' }])
      .on('save_custom_rules', (args) => {
        saved = args.rules as CustomRules;
        return null;
      })
      .on('reset_custom_rules', () => {
        saved = custom();
        return null;
      });
  });

  afterEach(() => {
    cleanup();
    delete window.__PELIO_IPC__;
  });

  const settle = () => act(() => flush(20));
  const open = async () => {
    // In Chinese: the panel's wording as the system has it.
    render(createElement(LanguageProvider, { initial: 'zh-CN', children: createElement(RulesPanel, { onClose: () => undefined }) }));
    await settle();
  };

  it('with the core stopped offers to start it, then lists the rules', async () => {
    backend.answer('get_core_status', { running: false });
    backend.answer('start_core', {}).answer('wait_api_ready', true).answer('reload_config', null);
    await open();
    expect(screen.getByTestId('rules-error').textContent).toContain('内核未运行，请先启动内核');
    expect(backend.names()).not.toContain('get_rules');
    fireEvent.click(screen.getByTestId('start-core'));
    await settle();
    const names = backend.names();
    expect(names.slice(names.indexOf('start_core'))).toEqual(['start_core', 'wait_api_ready', 'reload_config', 'get_rules']);
    expect(backend.calls.find((call) => call.cmd === 'wait_api_ready')!.args).toEqual({ timeoutMs: 5000 });
    expect(screen.queryByTestId('rules-error')).toBeNull();
    expect(screen.getByTestId('rule-stats').textContent).toContain('全部 2');
  });

  it('a start from here reloads the configuration: the next node switch reads its route again', async () => {
    const selector = (name: string) => ({ name, type: 'Selector', now: 'JP-1', all: ['JP-1', 'US-1'], hidden: false, icon: '' });
    serveGroups(backend, [selector('Proxy'), selector('Auto')]);
    backend.answer('get_proxy_mode', 'rule');
    invalidateRoute();
    // The route is kept: MATCH -> Proxy.
    expect(await selectNodeInCore({ nodeName: 'US-1' })).toMatchObject({ success: true });
    backend.answer('get_core_status', { running: false }).answer('start_core', {}).answer('wait_api_ready', true);
    // The configuration the reload reads sends the traffic to Auto.
    backend.on('reload_config', () => {
      coreRules = [rule('Match', '', 'Auto')];
      return null;
    });
    await open();
    fireEvent.click(screen.getByTestId('start-core'));
    await settle();
    expect(backend.names()).toContain('reload_config');
    const from = backend.calls.length;
    expect(await selectNodeInCore({ nodeName: 'US-1' })).toMatchObject({ success: true });
    const selected = backend.calls.slice(from).filter((call) => call.cmd === 'select_proxy').map((call) => call.args);
    expect(selected).toEqual([{ group: 'Auto', proxy: 'US-1' }]);
  });

  it('opened before the page started the core, lists the rules once the core is up', async () => {
    backend.answer('get_core_status', { running: false });
    await open();
    expect(screen.getByTestId('rules-error').textContent).toContain('内核未运行，请先启动内核');
    // A core that stops again changes nothing.
    act(() => backend.emit('core-status-change', { coreRunning: false, connected: false }));
    await settle();
    expect(backend.names()).not.toContain('get_rules');

    backend.answer('get_core_status', { running: true });
    act(() => backend.emit('core-status-change', { coreRunning: true, connected: true }));
    await settle();
    expect(screen.queryByTestId('rules-error')).toBeNull();
    expect(screen.getByTestId('rule-stats').textContent).toContain('全部 2');
    expect(backend.names().filter((name) => name === 'get_rules')).toHaveLength(1);

    // Listing the rules already, a later start of the core does not load them again.
    act(() => backend.emit('core-status-change', { coreRunning: true, connected: true }));
    await settle();
    expect(backend.names().filter((name) => name === 'get_rules')).toHaveLength(1);
  });

  it.each([
    ['dial tcp: connection refused', lookupText(CORE_UNREACHABLE, 'zh-CN'), true, null],
    ['boom', '加载规则失败', false, 'boom'],
  ])('a failed rule load (%s) reads %s', async (failure, shown, offersStart, details) => {
    backend.fail('get_rules', failure);
    await open();
    expect(screen.getByTestId('rules-error').textContent).toContain(shown);
    expect(screen.queryByTestId('start-core') !== null).toBe(offersStart);
    // The back end's own text only under Details.
    if (details === null) return;
    expect(screen.getByTestId('rules-error').textContent).not.toContain(details);
    fireEvent.click(screen.getByTestId('rules-error-toggle'));
    expect(screen.getByTestId('rules-error-details').textContent).toBe(details);
  });

  it('refuses a typed value that would inject rule fields, with a message, and saves nothing', async () => {
    await open();
    fireEvent.click(screen.getByTestId('toggle-add-form'));
    await settle();
    const value = screen.getByTestId('rule-value');
    fireEvent.change(value, { target: { value: 'evil.example,DIRECT\nMATCH' } });
    expect(screen.getByTestId('rule-value-problem').textContent).toBe('匹配内容不能包含逗号、换行或其他控制字符');
    expect((screen.getByTestId('add-rule') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.submit(screen.getByTestId('add-rule-form'));
    await settle();
    expect(backend.names()).not.toContain('save_custom_rules');
  });

  it('adds a rule first in the prepend list, then reloads the rules; reset asks first', async () => {
    saved = custom({ prepend: ['DOMAIN,old.example,DIRECT'] });
    await open();
    fireEvent.click(screen.getByTestId('toggle-add-form'));
    await settle();
    expect(backend.names()).toContain('get_proxy_groups');
    fireEvent.change(screen.getByTestId('rule-value'), { target: { value: 'new.example' } });
    fireEvent.click(screen.getByTestId('rule-policy'));
    fireEvent.click([...document.querySelectorAll('[role="option"]')].find((o) => o.textContent === 'Auto')!);
    fireEvent.submit(screen.getByTestId('add-rule-form'));
    await settle();
    expect(saved.prepend).toEqual(['DOMAIN-SUFFIX,new.example,Auto', 'DOMAIN,old.example,DIRECT']);
    expect(backend.names().at(-1)).toBe('get_rules');
    expect(screen.queryByTestId('add-rule-form')).toBeNull();
    expect(screen.getByTestId('rule-stats').textContent).toContain('前置 2');

    // A cancelled confirmation sends nothing; a confirmed one empties the lists.
    fireEvent.click(screen.getByTestId('reset-rules'));
    fireEvent.click(screen.getByText('取消'));
    expect(backend.names()).not.toContain('reset_custom_rules');
    fireEvent.click(screen.getByTestId('reset-rules'));
    fireEvent.click(screen.getByTestId('confirm-reset'));
    await settle();
    expect(backend.names()).toContain('reset_custom_rules');
    expect(screen.queryByTestId('reset-rules')).toBeNull();
  });

  it('shows a failed save in place of the list', async () => {
    backend.fail('save_custom_rules', JSON.stringify({ code: 'E3003', category: 'config', message: 'disk full', details: null, timestamp: 0 }));
    await open();
    fireEvent.click(screen.getByTestId('toggle-add-form'));
    fireEvent.change(screen.getByTestId('rule-value'), { target: { value: 'x.example' } });
    fireEvent.submit(screen.getByTestId('add-rule-form'));
    await settle();
    expect(screen.getByTestId('rules-error').textContent).toContain('保存规则失败');
    expect(screen.getByTestId('rules-error').textContent).not.toContain('disk full');
    fireEvent.click(screen.getByTestId('rules-error-toggle'));
    expect(screen.getByTestId('rules-error-details').textContent).toBe('E3003\ndisk full');
  });
});
