// The back end's answers to a desktop connect that goes through: the core (running or started),
// its groups with a MATCH rule naming the first, the proxy check, the system proxy and both
// address lookups. Tests break one step afterwards.

import type { IpInfo, ProxyGroup } from '../shell/backend';
import type { FakeBackend } from './fakeBackend';
import { serveGroups } from './fakeCoreGroups';

export function answerDesktopConnect(
  backend: FakeBackend,
  { running, groups, realIp, proxyIp }: { running: boolean; groups: ProxyGroup[]; realIp: IpInfo; proxyIp: IpInfo },
): FakeBackend {
  serveGroups(backend, groups);
  return backend
    .answer('get_real_ip', realIp)
    .answer('get_core_status', { running })
    .answer('start_core', { running: true })
    .answer('wait_api_ready', true)
    .answer('reload_config', null)
    .answer('reload_config_if_changed', false)
    .answer('get_rules', [{ type: 'Match', payload: '', proxy: groups[0].name, size: -1 }])
    .answer('get_proxy_mode', 'rule')
    .answer('verify_proxy_ready', true)
    .answer('enable_system_proxy', null)
    .answer('disable_system_proxy', null)
    .answer('clear_ip_cache', null)
    .answer('get_proxy_ip', proxyIp);
}
