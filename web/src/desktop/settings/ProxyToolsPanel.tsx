// The local proxy for applications that ignore the system proxy: sharing it with the local
// network, its addresses to copy, and the terminal's proxy variables.

import { Check, Copy, Globe, Info, RefreshCw, Terminal, Wifi } from 'lucide-react';
import { motion } from 'motion/react';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';

import { command, type ProxyStatus } from '../../shell/backend';
import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { mergeClassNames } from '../../shared/format';
import { useToast } from '../../shared/toast/ToastProvider';
import { PanelHeader } from '../../shared/ui/PanelHeader';
import { useIsNarrowWindow } from '../../shared/useIsNarrowWindow';
import { COPIED_MARK_MS, writeClipboard } from '../../shared/clipboard';

export const DEFAULT_MIXED_PORT = 7890;
export const LAN_ADDRESS_PLACEHOLDER = '192.168.x.x';

export interface ProxyEndpoints {
  port: number;
  lanOn: boolean;
  lanAddress: string;
  host: string;
}

/** Where other programs reach the proxy, from what has arrived so far. */
export function proxyEndpoints(status: Pick<ProxyStatus, 'mixedPort' | 'allowLan'> | null, localIps: readonly string[]): ProxyEndpoints {
  const port = status?.mixedPort ?? DEFAULT_MIXED_PORT;
  const lanOn = status?.allowLan ?? false;
  const lanAddress = localIps[0] ?? LAN_ADDRESS_PLACEHOLDER;
  return { port, lanOn, lanAddress, host: lanOn ? lanAddress : '127.0.0.1' };
}

export interface ProxyAddressCard {
  id: string;
  /** Text table keys of the card's name and explanation. */
  label: string;
  tag: string;
  address: string;
  description: string;
}

export function proxyAddressCards(host: string, port: number): ProxyAddressCard[] {
  return [
    { id: 'http', label: 'http_proxy_label', tag: 'HTTP/HTTPS', address: `http://${host}:${port}`, description: 'http_proxy_desc' },
    { id: 'socks5', label: 'socks5_proxy_label', tag: 'SOCKS5', address: `socks5://${host}:${port}`, description: 'socks5_proxy_desc' },
    { id: 'socks5h', label: 'socks5h_proxy_label', tag: 'SOCKS5h', address: `socks5h://${host}:${port}`, description: 'socks5h_proxy_desc' },
  ];
}

export function terminalVariables(host: string, port: number): [string, string][] {
  const http = `http://${host}:${port}`;
  return [
    ['http_proxy', http],
    ['https_proxy', http],
    ['all_proxy', `socks5://${host}:${port}`],
  ];
}

/** The three assignments as one line for a terminal. */
export function exportCommandLine(host: string, port: number): string {
  return terminalVariables(host, port)
    .map(([name, value]) => `export ${name}=${value}`)
    .join(' && ');
}

function CopyButton({ id, copiedId, label, onCopy }: { id: string; copiedId: string | null; label: string; onCopy: () => void }) {
  const { t } = useLanguage();
  const copied = copiedId === id;
  return (
    <button
      type="button"
      onClick={onCopy}
      data-testid={`copy-${id}`}
      className={mergeClassNames(
        'inline-flex shrink-0 items-center gap-1 rounded-md border border-border px-2 py-1 text-xs transition-colors hover:bg-secondary',
        copied && 'border-green-500/40 text-green-500',
      )}
    >
      {copied ? <Check className="h-3.5 w-3.5" aria-hidden /> : <Copy className="h-3.5 w-3.5" aria-hidden />}
      {copied ? t('copied') : label}
    </button>
  );
}

function Section({ icon, title, children }: { icon: ReactNode; title: string; children: ReactNode }) {
  return (
    <section className="space-y-2">
      <h3 className="flex items-center gap-2 text-xs font-semibold text-muted-foreground">
        {icon}
        {title}
      </h3>
      {children}
    </section>
  );
}

export function ProxyToolsPanel({ onClose }: { onClose: () => void }) {
  const { t, tf } = useLanguage();
  const narrow = useIsNarrowWindow();
  const toast = useToast();
  const [status, setStatus] = useState<ProxyStatus | null>(null);
  const [localIps, setLocalIps] = useState<string[]>([]);
  const [loading, setLoading] = useState(false);
  const [switching, setSwitching] = useState(false);
  const [copiedId, setCopiedId] = useState<string | null>(null);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      clearTimeout(copiedTimer.current);
    };
  }, []);

  const loadLocalIps = useCallback(async () => {
    try {
      const ips = await command('get_local_ip');
      if (alive.current && Array.isArray(ips)) setLocalIps(ips);
    } catch {
      // the previous list stays
    }
  }, []);

  const load = useCallback(async () => {
    setLoading(true);
    const loadStatus = command('get_proxy_status').then(
      (next) => {
        if (alive.current) setStatus(next);
      },
      () => undefined,
    );
    await Promise.all([loadStatus, loadLocalIps()]);
    if (alive.current) setLoading(false);
  }, [loadLocalIps]);

  useEffect(() => {
    void load();
  }, [load]);

  const { port, lanOn, lanAddress, host } = proxyEndpoints(status, localIps);

  const toggleLan = async () => {
    if (!status || switching) return;
    const enable = !lanOn;
    setSwitching(true);
    try {
      await command('toggle_allow_lan', { enable });
      if (!alive.current) return;
      setStatus((held) => (held ? { ...held, allowLan: enable } : held));
      if (enable) void loadLocalIps();
      toast.success(t(enable ? 'lan_access_on' : 'lan_access_off'));
    } catch (error) {
      if (alive.current) toast.failure(t('lan_switch_failed'), error);
    } finally {
      if (alive.current) setSwitching(false);
    }
  };

  const copy = async (id: string, text: string) => {
    await writeClipboard(text);
    if (!alive.current) return;
    toast.success(t('copied_to_clipboard'));
    setCopiedId(id);
    clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopiedId(null), COPIED_MARK_MS);
  };

  const body = (
    <section
      aria-label={t('proxy_tools')}
      data-testid="proxy-tools"
      className="flex h-full w-full flex-col overflow-hidden rounded-2xl border border-border bg-card text-card-foreground shadow-2xl"
    >
      <PanelHeader
        title={t('proxy_tools')}
        icon={<Terminal className="h-4 w-4 text-primary" aria-hidden />}
        titleSize="sm"
        onClose={onClose}
        className="gap-1"
        actions={
          <button
            type="button"
            aria-label={t('refresh')}
            data-testid="proxy-tools-refresh"
            onClick={() => void load()}
            disabled={loading}
            className="rounded-md p-1.5 text-muted-foreground hover:bg-secondary hover:text-foreground"
          >
            <RefreshCw className={mergeClassNames('h-4 w-4', loading && 'animate-spin')} aria-hidden />
          </button>
        }
      />

      <div className="flex-1 space-y-5 overflow-y-auto p-4">
        <div className="flex gap-3 rounded-xl border border-primary/20 bg-primary/5 p-3">
          <Globe className="mt-0.5 h-4 w-4 shrink-0 text-primary" aria-hidden />
          <div className="space-y-1">
            <p className="text-sm font-medium">{t('manual_proxy')}</p>
            <p className="text-xs leading-relaxed text-muted-foreground">
              {t('manual_proxy_desc')}
            </p>
          </div>
        </div>

        <div className="flex items-center gap-3 rounded-xl border border-border bg-background/40 p-3">
          <div className="flex h-9 w-9 shrink-0 items-center justify-center rounded-lg bg-primary/10 text-primary">
            <Wifi className="h-4 w-4" aria-hidden />
          </div>
          <div className="min-w-0 flex-1">
            <p className="text-sm font-medium">{t('allow_lan')}</p>
            <p className="text-xs break-words text-muted-foreground" data-testid="lan-line">
              {lanOn ? tf('lan_devices_connect', { address: `${lanAddress}:${port}` }) : t('lan_local_only')}
            </p>
          </div>
          <button
            type="button"
            role="switch"
            aria-checked={lanOn}
            aria-label={t('allow_lan')}
            data-testid="lan-switch"
            aria-disabled={!status || switching}
            onClick={() => void toggleLan()}
            className={mergeClassNames(
              'relative h-6 w-11 shrink-0 rounded-full transition-colors',
              lanOn ? 'bg-primary' : 'bg-muted',
              (!status || switching) && 'cursor-not-allowed opacity-60',
            )}
          >
            <span
              className={mergeClassNames(
                'absolute top-0.5 left-0.5 h-5 w-5 rounded-full bg-white shadow transition-transform',
                lanOn && 'translate-x-5',
              )}
            />
          </button>
        </div>

        <Section icon={<Globe className="h-3.5 w-3.5" aria-hidden />} title={t('proxy_addresses')}>
          {proxyAddressCards(host, port).map((card) => (
            <div key={card.id} className="space-y-1.5 rounded-xl border border-border bg-background/40 p-3" data-testid={`address-${card.id}`}>
              <div className="flex items-center justify-between gap-2">
                <div className="flex min-w-0 items-center gap-2">
                  <span className="text-sm font-medium">{t(card.label)}</span>
                  <span className="rounded bg-primary/10 px-1.5 py-0.5 text-xs font-medium text-primary">{card.tag}</span>
                </div>
                <CopyButton id={card.id} copiedId={copiedId} label={t('copy')} onCopy={() => void copy(card.id, card.address)} />
              </div>
              <code className="block font-mono text-sm break-all text-foreground select-text">{card.address}</code>
              <p className="text-xs text-muted-foreground">{t(card.description)}</p>
            </div>
          ))}
        </Section>

        <Section icon={<Terminal className="h-3.5 w-3.5" aria-hidden />} title={t('terminal_variables')}>
          <div className="space-y-2 rounded-xl border border-border bg-background/40 p-3">
            <div className="flex items-center justify-between gap-2">
              <p className="text-xs text-muted-foreground">{t('terminal_variables_desc')}</p>
              <CopyButton id="export" copiedId={copiedId} label={t('copy_all')} onCopy={() => void copy('export', exportCommandLine(host, port))} />
            </div>
            <pre className="overflow-x-auto rounded-lg bg-muted/60 p-2 font-mono text-xs leading-relaxed select-text" data-testid="export-lines">
              {terminalVariables(host, port).map(([name, value]) => (
                <div key={name}>
                  <span className="text-primary">export</span> {name}=<span className="text-green-500">{value}</span>
                </div>
              ))}
            </pre>
          </div>
        </Section>

        <div className="space-y-1.5 rounded-xl border border-border bg-background/40 p-3 text-xs">
          <p className="flex items-center justify-between gap-2">
            <span className="flex items-center gap-1.5 text-muted-foreground">
              <Info className="h-3.5 w-3.5" aria-hidden />
              {t('mixed_port')}
            </span>
            <span className="font-mono" data-testid="mixed-port">{port}</span>
          </p>
          <p className="flex items-center justify-between gap-2">
            <span className="text-muted-foreground">{t('listen_address')}</span>
            <span className="font-mono">{lanOn ? '0.0.0.0' : '127.0.0.1'}</span>
          </p>
          {lanOn && localIps.length > 0 && (
            <p className="flex items-center justify-between gap-2">
              <span className="shrink-0 text-muted-foreground">{t('lan_ip')}</span>
              <span className="font-mono break-all text-right">{localIps.join(', ')}</span>
            </p>
          )}
        </div>
        {lanOn && (
          <p className="text-xs leading-relaxed text-muted-foreground">
            {t('lan_hint')}
          </p>
        )}
      </div>
    </section>
  );

  if (!narrow) return body;
  return (
    <motion.div
      className="fixed inset-0 z-50 bg-background"
      initial={{ x: '100%' }}
      animate={{ x: 0 }}
      exit={{ x: '100%' }}
      transition={{ type: 'spring', damping: 30, stiffness: 300 }}
    >
      {body}
    </motion.div>
  );
}

export default ProxyToolsPanel;
