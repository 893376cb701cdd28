// The compact frame's advanced settings: the proxy mode and the export of the diagnostic logs,
// which then shows the written archive in the system's file manager.

import { Check, ChevronLeft, Download, Loader2 } from 'lucide-react';
import { motion } from 'motion/react';
import { useEffect, useRef, useState } from 'react';

import { command } from '../../shell/backend';
import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { isAndroidPlatform, loadPlatformInfo } from '../../shell/platform';
import { mergeClassNames } from '../format';
import { useProxyMode } from '../connection/useProxyMode';

export const EXPORT_SUCCESS_MS = 3000;

/** Writes the archive and shows it where the system can: the file manager, Android's viewer, nothing on iOS. */
export async function exportAndRevealLogs(): Promise<string> {
  const path = await command('export_diagnostic_logs');
  const info = await loadPlatformInfo();
  if (isAndroidPlatform(info)) {
    await command('plugin:vpn|openFileInExplorer', { path });
  } else if (info.os !== 'ios') {
    await command('plugin:opener|reveal_item_in_dir', { paths: [path] });
  }
  return path;
}

type ExportState = 'idle' | 'exporting' | 'done';

export function AdvancedSettingsScreen({ onClose }: { onClose: () => void }) {
  const { t } = useLanguage();
  const proxy = useProxyMode();
  const [exportState, setExportState] = useState<ExportState>('idle');
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      clearTimeout(timer.current);
    };
  }, []);

  const exportLogs = async () => {
    if (exportState === 'exporting') return;
    setExportState('exporting');
    try {
      await exportAndRevealLogs();
      if (!alive.current) return;
      setExportState('done');
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setExportState('idle'), EXPORT_SUCCESS_MS);
    } catch {
      if (alive.current) setExportState('idle');
    }
  };

  const current = proxy.modes.find((mode) => mode.value === proxy.mode);
  const ExportIcon = exportState === 'exporting' ? Loader2 : exportState === 'done' ? Check : Download;
  const exportTitle = exportState === 'exporting' ? t('exporting_logs') : exportState === 'done' ? t('export_success') : t('export_logs');

  return (
    <motion.div
      className="fixed inset-0 z-50 flex flex-col bg-background text-foreground"
      initial={{ opacity: 0 }}
      animate={{ opacity: 1 }}
      exit={{ opacity: 0 }}
      transition={{ duration: 0.2 }}
      data-testid="advanced-settings"
    >
      <header className="flex h-14 shrink-0 items-center gap-3 px-4">
        <button
          type="button"
          aria-label={t('back')}
          onClick={onClose}
          className="flex h-9 w-9 items-center justify-center rounded-full bg-secondary hover:bg-secondary/80"
        >
          <ChevronLeft className="h-5 w-5" aria-hidden />
        </button>
        <h2 className="text-base font-semibold">{t('advanced_settings')}</h2>
      </header>

      <div className="flex-1 space-y-4 overflow-y-auto px-4 pb-6">
        <div className="space-y-3 rounded-2xl border border-border bg-card p-4">
          <h3 className="text-sm font-semibold">{t('proxy_mode')}</h3>
          <div className="grid grid-cols-3 gap-2">
            {proxy.modes.map((mode) => (
              <button
                key={mode.value}
                type="button"
                data-testid={`mode-${mode.value}`}
                aria-pressed={mode.value === proxy.mode}
                disabled={proxy.switching}
                onClick={() => void proxy.setMode(mode.value).catch(() => undefined)}
                className={mergeClassNames(
                  'rounded-xl border px-2 py-2.5 text-sm font-medium transition-colors disabled:opacity-50',
                  mode.value === proxy.mode ? 'border-primary bg-primary/10 text-primary' : 'border-border hover:bg-secondary/60',
                )}
              >
                {t(mode.labelKey)}
              </button>
            ))}
          </div>
          {current && <p className="text-xs text-muted-foreground">{t(current.descriptionKey)}</p>}
        </div>

        <button
          type="button"
          data-testid="export-logs"
          disabled={exportState === 'exporting'}
          onClick={() => void exportLogs()}
          className="flex w-full items-center gap-3 rounded-2xl border border-border bg-card p-4 text-left transition-colors hover:bg-secondary/40 disabled:cursor-wait"
        >
          <span
            className={mergeClassNames(
              'flex h-10 w-10 shrink-0 items-center justify-center rounded-xl',
              exportState === 'done' ? 'bg-accent/15 text-accent' : 'bg-primary/10 text-primary',
            )}
          >
            <ExportIcon className={mergeClassNames('h-5 w-5', exportState === 'exporting' && 'animate-spin')} aria-hidden />
          </span>
          <span className="min-w-0 flex-1">
            <span className="block text-sm font-medium" data-testid="export-title">{exportTitle}</span>
            <span className="block text-xs text-muted-foreground">{t('export_logs_desc')}</span>
          </span>
        </button>
      </div>
    </motion.div>
  );
}

export default AdvancedSettingsScreen;
