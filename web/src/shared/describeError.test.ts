// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { lookupText } from '../shell/i18n/translations';
import { failureNotice, wordedCause } from './describeError';

const record = (code: string, message: string, details: string | null = null) =>
  JSON.stringify({ code, category: 'runtime', message, details, timestamp: 1 });

// What the TUN switch rejects with: the install step's prefix, the service's words, and the
// prompt's outcome in brackets (as the back end words them).
const install = (reason: string) =>
  record('E3003', `安装服务失败: Failed to install service with exit code: none (${reason})`);

describe('a failure worded by its cause', () => {
  it.each([
    [install('no polkit authentication agent could ask for the administrator password (pkexec exit code 127: Error getting authority)'), 'fail_no_polkit_agent'],
    [install('the administrator rights were not granted: polkit does not allow it, or the password was wrong (pkexec exit code 127)'), 'fail_not_authorized'],
    [install('pkexec got no authorisation: it was not allowed, the password was wrong, or no polkit authentication agent could ask for it'), 'fail_not_authorized_or_no_agent'],
    [install('pkexec is not installed, so the administrator password cannot be asked for'), 'fail_no_pkexec'],
    [record('E3003', '用户取消了权限提升请求'), 'fail_elevation_cancelled'],
    [record('E3003', '服务启动超时: service did not answer'), 'fail_service'],
    [record('E1002', 'Core binary not found', '/opt/pelio/mihomo'), 'fail_core_missing'],
    [record('E3003', 'Core binary not found', 'looked in /opt/pelio/mihomo'), 'fail_core_missing'],
    [record('E3001', 'Core process exited with code 1', 'last line: bind failed'), 'fail_core_exited'],
    [record('E3002', 'Core API did not become ready in time'), 'fail_core_not_ready'],
    [record('E4001', 'Proxy not found: JP 01'), 'fail_proxy_not_found'],
    // The subscription download's steps.
    [JSON.stringify({ code: 'E5001', category: 'config', message: '订阅内容无法读取: a single text, not a configuration' }), 'fail_subscription_unreadable'],
    // A subscription server out of reach is not the account server.
    [record('E3003', '下载订阅失败: 无法连接到服务器'), 'fail_subscription_download'],
    [record('E3003', '读取订阅内容失败: connection reset by peer'), 'fail_subscription_download'],
    [record('E3003', '订阅链接不可用'), 'fail_subscription_no_link'],
    [record('E3003', '保存订阅失败: No space left on device (os error 28)'), 'fail_subscription_save'],
    [record('E3003', '未登录'), 'panel_session_expired'],
    [record('E3003', 'Failed to set system proxy: no desktop settings service', 'gsettings: org.gnome.system.proxy is not installed'), 'fail_system_proxy'],
    [record('E3003', 'Failed to add auto start entry: Permission denied'), 'fail_autostart'],
    // Turning it off: an entry that stays is no success, on either system.
    [record('E3003', 'Failed to remove auto start entry: Operation not permitted'), 'fail_autostart_remove'],
    [record('E3003', 'Failed to remove auto start registry entry'), 'fail_autostart_remove'],
  ])('%s reads as %s in English and Russian', (error, key) => {
    for (const language of ['en', 'ru']) {
      const notice = failureNotice(error, '', language);
      expect(notice.message).toBe(lookupText(key, language));
      // The raw text is kept, whole, for the details.
      const parsed = JSON.parse(error) as { message: string; details: string | null };
      expect(notice.details).toContain(parsed.message);
      if (parsed.details) expect(notice.details).toContain(parsed.details);
    }
  });

  it('says an error status of the subscription server with its number', () => {
    const error = record('E3003', '下载订阅失败: HTTP 503 Service Unavailable');
    for (const language of ['en', 'ru']) {
      expect(failureNotice(error, '', language).message).toBe(lookupText('fail_subscription_http', language).replace('{status}', '503'));
    }
  });

  it('words a failure it has no words for by what failed, its own text only in the details', () => {
    const unknown = record('E3003', 'Failed to parse subscription config: bad', 'line 3');
    expect(wordedCause(unknown)).toBeNull();
    // The caller's sentence for what failed.
    expect(failureNotice(unknown, 'x', 'en')).toEqual({
      message: 'x',
      code: 'E3003',
      details: 'Failed to parse subscription config: bad\nline 3',
    });
    // Without one, the kind of failure, in the language.
    for (const language of ['en', 'ru']) {
      expect(failureNotice(unknown, '', language).message).toBe(lookupText('fail_generic', language));
      const refused = JSON.stringify({ code: 'E4004', category: 'network', message: '该订阅无法续费' });
      expect(failureNotice(refused, '', language)).toMatchObject({ message: lookupText('fail_panel_refused', language), details: '该订阅无法续费' });
      const network = JSON.stringify({ code: 'E4002', category: 'network', message: 'Network error: reset by peer', details: 'reset by peer' });
      expect(failureNotice(network, '', language)).toMatchObject({ message: lookupText('fail_network', language), details: 'Network error: reset by peer' });
    }
    expect(failureNotice('', 'Connection failed', 'en')).toEqual({ message: 'Connection failed', code: undefined, details: undefined });
  });

  it('names a refused folder with what to do, in English and Russian', () => {
    const link = '/home/u/.local/share/com.tesk.Pelio/mihomo';
    const foreign = '/home/u/.local/share/com.tesk.Pelio/logs';
    for (const [error, key, path] of [
      [record('E3003', `Failed to create config directory: Refused folder ${link}: it is a link or not a folder (Not a directory (os error 20))`), 'folder_refused_link', link],
      [record('E3003', `Refused folder ${foreign}: it belongs to another account (Permission denied (os error 13))`), 'folder_refused_foreign', foreign],
      [record('UNKNOWN', 'Start failed', `Refused folder ${link}: it is a link or not a folder (Not a directory (os error 20))`), 'folder_refused_link', link],
    ] as const) {
      for (const language of ['en', 'ru']) {
        const notice = failureNotice(error, '', language);
        expect(notice.message).toBe(lookupText(key, language).replace('{path}', path));
        expect(notice.details).toContain(`Refused folder ${path}`);
      }
    }
  });

  it('does not take a look-alike of a reason in a hostile text for another cause', () => {
    // Words a node's name or the panel put in a failure are not a refused folder.
    const planted = 'Refused folder /home/u/Documents: it is a link or not a folder (x)';
    expect(failureNotice(record('E4001', `Proxy not found: ${planted}`), '', 'en').message).toBe(lookupText('fail_proxy_not_found', 'en'));
    expect(wordedCause(record('E3003', `Failed to select node ${planted}`), 'en')).toBeNull();
    // A subscription node named like a reason is still a missing node, not a polkit refusal.
    const notice = failureNotice(record('E4001', 'Proxy not found: pkexec is not installed'), '', 'en');
    expect(notice.message).toBe(lookupText('fail_proxy_not_found', 'en'));
    // The unreadable subscription is the back end's parse failure only, not a text that names it.
    expect(wordedCause(record('E4003', 'HTTP request failed: 订阅内容无法读取: x'), 'en')).toBeNull();
    expect(wordedCause(record('E3003', 'Proxy group 下载订阅失败: HTTP 404'), 'en')).toBeNull();
  });
});
