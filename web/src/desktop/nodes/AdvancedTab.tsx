// The node panel's advanced tab: the TUN switch and the proxy mode.

import { Shield } from 'lucide-react';
import { useEffect, useState } from 'react';

import { command, subscribe } from '../../shell/backend';
import { useKeyedText } from '../../shell/i18n/LanguageProvider';
import { mergeClassNames } from '../../shared/format';
import { ProxyModeCard } from './ProxyModeCard';

/**
 * TUN shown on or off, busy while its state is being asked or changed. A switch the back end
 * accepted stays busy until `tun-status-changed` reports the outcome: the change runs an
 * elevation prompt and a core restart, and only the event says when it is done.
 */
export function useTunSwitch() {
  const [enabled, setEnabled] = useState(false);
  const [busy, setBusy] = useState(true);

  useEffect(() => {
    let alive = true;
    const unlisten = subscribe('tun-status-changed', (event) => {
      setEnabled(event.payload?.enabled === true);
      setBusy(false);
    });
    command('get_tun_status')
      .then(
        (on) => alive && setEnabled(on === true),
        () => alive && setEnabled(false),
      )
      .finally(() => alive && setBusy(false));
    return () => {
      alive = false;
      unlisten();
    };
  }, []);

  const toggle = async () => {
    if (busy) return;
    setBusy(true);
    try {
      await command('toggle_tun_mode', { enable: !enabled });
    } catch {
      setBusy(false);
    }
  };

  return { enabled, busy, toggle };
}

export function AdvancedTab() {
  const tun = useTunSwitch();
  const tk = useKeyedText();
  return (
    <div className="flex flex-col gap-3 px-3 pb-3" data-testid="advanced-tab">
      <div className="rounded-xl border border-border bg-background/40 p-3">
        <div className="flex items-center gap-2">
          <span className="flex h-8 w-8 shrink-0 items-center justify-center rounded-lg bg-primary/15 text-primary">
            <Shield className="h-4.5 w-4.5" aria-hidden />
          </span>
          <div className="min-w-0 flex-1">
            <div className="text-sm font-medium">{tk('tun_mode', 'TUN 模式')}</div>
            <div className="text-[11px] leading-tight text-muted-foreground">{tk('tun_mode_desc', '虚拟网卡代理全部流量')}</div>
          </div>
          <button
            type="button"
            role="switch"
            aria-label={tk('tun_mode', 'TUN 模式')}
            aria-checked={tun.enabled}
            aria-busy={tun.busy}
            aria-disabled={tun.busy}
            data-testid="tun-switch"
            onClick={() => void tun.toggle()}
            className={mergeClassNames(
              'relative h-5 w-10 shrink-0 rounded-full transition-colors',
              tun.enabled ? 'bg-primary' : 'bg-muted-foreground/30',
              tun.busy && 'cursor-wait opacity-50',
            )}
          >
            <span
              className={mergeClassNames(
                'absolute top-0.5 left-0.5 h-4 w-4 rounded-full bg-white shadow transition-transform',
                tun.enabled && 'translate-x-5',
              )}
            />
          </button>
        </div>
      </div>
      <ProxyModeCard />
    </div>
  );
}
