import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { deferred, installFakeBackend, type FakeBackend } from '../../test/fakeBackend';
import { globalGroupCorrection, useProxyMode } from './useProxyMode';

const group = (name: string, type: string, all: string[], now = all[0] ?? '') => ({ name, type, now, all, hidden: false, icon: '' });
const linux = { platform: 'desktop', os: 'linux', arch: 'x86_64', version: '', isMobile: false, isTv: false, isDesktop: true };
const android = { ...linux, platform: 'mobile', os: 'android', isMobile: true, isDesktop: false };

let backend: FakeBackend;

beforeEach(() => {
  backend = installFakeBackend().answer('get_platform_info', linux).answer('set_proxy_mode', null).answer('select_proxy', null);
});

afterEach(() => {
  cleanup();
  delete window.__PELIO_IPC__;
});

async function mounted(initial: unknown = 'rule') {
  backend.answer('get_proxy_mode', initial);
  const hook = renderHook(() => useProxyMode());
  await waitFor(() => expect(hook.result.current.loading).toBe(false));
  return hook;
}

describe('GLOBAL group correction', () => {
  it.each([
    ['GLOBAL on DIRECT moves to the first selector group', [group('GLOBAL', 'Selector', ['DIRECT', 'REJECT', 'Pelio', 'Auto']), group('Pelio', 'Selector', ['Auto', 'JP']), group('Auto', 'URLTest', ['JP'])], 'Pelio'],
    ['already on the selector group: nothing to send', [group('GLOBAL', 'Selector', ['DIRECT', 'Pelio'], 'Pelio'), group('Pelio', 'selector', ['JP'])], null],
    ['selector names compare in any case of "selector"', [group('GLOBAL', 'Selector', ['direct', 'Pelio']), group('Pelio', 'SELECTOR', ['JP'])], 'Pelio'],
    ['a reserved-named selector is skipped', [group('GLOBAL', 'Selector', ['DIRECT', 'Global', 'Pelio']), group('global', 'Selector', ['JP']), group('Pelio', 'Selector', ['JP'])], 'Pelio'],
    ['selector absent from GLOBAL: first non-reserved member', [group('GLOBAL', 'Selector', ['DIRECT', 'reject', 'JP', 'US']), group('Other', 'Selector', ['JP'])], 'JP'],
    ['first non-reserved member already selected', [group('GLOBAL', 'Selector', ['DIRECT', 'JP'], 'JP')], null],
    ['only reserved members', [group('GLOBAL', 'Selector', ['DIRECT', 'REJECT'])], null],
    ['no GLOBAL group', [group('Pelio', 'Selector', ['JP'])], null],
    ['GLOBAL without a member list', [{ ...group('GLOBAL', 'Selector', []), all: null as unknown as string[] }, group('Pelio', 'Selector', ['JP'])], null],
  ])('%s', (_, groups, expected) => {
    expect(globalGroupCorrection(groups)).toBe(expected);
  });
});

describe('useProxyMode', () => {
  it.each([
    ['global', 'global'],
    ['direct', 'direct'],
    ['GLOBAL', 'rule'],
    [null, 'rule'],
    [{ mode: 'global' }, 'rule'],
  ])('an answer of %j shows %s', async (answer, shown) => {
    const { result } = await mounted(answer);
    expect(result.current.mode).toBe(shown);
    expect(result.current.modes.map((m) => m.value)).toEqual(['rule', 'global', 'direct']);
  });

  it('a failing read keeps "rule" and ends loading', async () => {
    backend.fail('get_proxy_mode', 'core down');
    const { result } = renderHook(() => useProxyMode());
    expect(result.current.loading).toBe(true);
    await waitFor(() => expect(result.current.loading).toBe(false));
    expect(result.current.mode).toBe('rule');
  });

  it('global mode puts GLOBAL right first; a GLOBAL already right sends no select_proxy', async () => {
    backend.answer('get_proxy_groups', [group('GLOBAL', 'Selector', ['DIRECT', 'Pelio']), group('Pelio', 'Selector', ['JP'])]);
    const { result } = await mounted('rule');
    await act(() => result.current.setMode('global'));
    expect(backend.calls.slice(1)).toEqual([
      { cmd: 'get_platform_info', args: {} },
      { cmd: 'get_proxy_groups', args: {} },
      { cmd: 'select_proxy', args: { group: 'GLOBAL', proxy: 'Pelio' } },
      { cmd: 'set_proxy_mode', args: { mode: 'global' } },
    ]);
    expect(result.current.mode).toBe('global');

    await act(() => result.current.setMode('rule'));
    backend.answer('get_proxy_groups', [group('GLOBAL', 'Selector', ['DIRECT', 'Pelio'], 'Pelio'), group('Pelio', 'Selector', ['JP'])]);
    backend.calls.length = 0;
    await act(() => result.current.setMode('global'));
    expect(backend.names()).toEqual(['get_platform_info', 'get_proxy_groups', 'set_proxy_mode']);
  });

  it('a failing correction does not stop the change', async () => {
    backend.fail('get_proxy_groups', 'core down');
    const { result } = await mounted('direct');
    await act(() => result.current.setMode('global'));
    expect(backend.names().at(-1)).toBe('set_proxy_mode');
    expect(result.current.mode).toBe('global');
  });

  it('the current mode, or a tap while a switch runs, sends nothing', async () => {
    const held = deferred<null>();
    backend.on('set_proxy_mode', () => held.promise);
    const { result } = await mounted('rule');
    await act(() => result.current.setMode('rule'));
    expect(backend.names()).toEqual(['get_proxy_mode']);

    let first!: Promise<void>;
    act(() => {
      first = result.current.setMode('direct');
    });
    await waitFor(() => expect(result.current.switching).toBe(true));
    await act(() => result.current.setMode('global'));
    held.resolve(null);
    await act(() => first);
    expect(backend.names().filter((name) => name === 'set_proxy_mode')).toHaveLength(1);
    expect(backend.names()).not.toContain('get_proxy_groups');
    expect(result.current.mode).toBe('direct');
    expect(result.current.switching).toBe(false);
  });

  it('a refused change rejects, keeps the old mode and clears switching', async () => {
    backend.fail('set_proxy_mode', new Error('core refused'));
    const { result } = await mounted('rule');
    await act(() => expect(result.current.setMode('direct')).rejects.toThrow('core refused'));
    expect(result.current.mode).toBe('rule');
    expect(result.current.switching).toBe(false);
  });

  it.each([
    ['a success', { success: true }, null],
    ['a failure with its message', { success: false, message: 'VPN not running' }, 'VPN not running'],
    ['a failure without a message', { success: false }, 'reloadConfig failed'],
  ])('Android: the phone command, then the VPN reload; %s', async (_, reload, error) => {
    backend.answer('get_platform_info', android).answer('set_proxy_mode_android', null).answer('plugin:vpn|reloadConfig', reload);
    const { result } = await mounted('rule');
    const change = result.current.setMode('direct');
    if (error) await act(() => expect(change).rejects.toThrow(error));
    else await act(() => change);
    expect(backend.names().slice(1)).toEqual(['get_platform_info', 'set_proxy_mode_android', 'plugin:vpn|reloadConfig']);
    expect(backend.calls[2].args).toEqual({ mode: 'direct' });
    expect(result.current.mode).toBe(error ? 'rule' : 'direct');
  });
});
