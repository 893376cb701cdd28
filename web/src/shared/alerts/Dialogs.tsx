// The small modal dialogs both layouts share: the frame, the important notice and the update offer.

import { ExternalLink } from 'lucide-react';
import { AnimatePresence, motion } from 'motion/react';
import { lazy, Suspense, type ReactNode } from 'react';

import { command, type Notice } from '../../shell/backend';
import { BrandingConfig } from '../../shell/branding';
import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { mergeClassNames } from '../format';
import { useCloseOnEscape } from '../overlays/closeOnEscape';
import { Button } from '../ui/Button';
import { PanelHeader } from '../ui/PanelHeader';

export interface DialogFrameProps {
  open: boolean;
  onClose: () => void;
  /** A background class for the strip along the top ("bg-amber-500"); none: no strip. */
  accentColor?: string;
  maxWidth?: string;
  ariaLabel: string;
  children: ReactNode;
}

export function DialogFrame({ open, onClose, accentColor, maxWidth = 'max-w-sm', ariaLabel, children }: DialogFrameProps) {
  useCloseOnEscape(onClose, open);
  return (
    <AnimatePresence>
      {open && (
        <motion.div
          key="dialog"
          className="fixed inset-0 z-[70] flex items-center justify-center bg-black/40 px-4"
          initial={{ opacity: 0 }}
          animate={{ opacity: 1 }}
          exit={{ opacity: 0 }}
          transition={{ duration: 0.15 }}
          onClick={onClose}
          data-testid="dialog-backdrop"
        >
          <motion.div
            role="dialog"
            aria-modal="true"
            aria-label={ariaLabel}
            className={mergeClassNames(
              'relative w-full overflow-hidden rounded-2xl border border-border bg-card text-card-foreground shadow-2xl',
              maxWidth,
            )}
            initial={{ opacity: 0, y: 8 }}
            animate={{ opacity: 1, y: 0 }}
            exit={{ opacity: 0, y: 8 }}
            transition={{ duration: 0.15 }}
            onClick={(event) => event.stopPropagation()}
          >
            {accentColor && <div className={mergeClassNames('h-1 w-full', accentColor)} aria-hidden />}
            {children}
          </motion.div>
        </motion.div>
      )}
    </AnimatePresence>
  );
}

// The Markdown renderer loads with the first notice that needs it, not with the window.
const PanelContent = lazy(() => import('../html/PanelHtml').then((module) => ({ default: module.PanelContent })));

export interface ImportantNoticeDialogProps {
  notice: Pick<Notice, 'id' | 'title' | 'content'> | null;
  onClose: () => void;
}

export function ImportantNoticeDialog({ notice, onClose }: ImportantNoticeDialogProps) {
  const { t } = useLanguage();
  const content = notice?.content ?? '';
  return (
    <DialogFrame open={notice !== null} onClose={onClose} accentColor="bg-amber-500" maxWidth="max-w-md" ariaLabel={notice?.title ?? ''}>
      <PanelHeader variant="dialog" title={notice?.title} onClose={onClose} closeLabel="Close dialog" />
      <div className="max-h-[45vh] overflow-y-auto px-5 py-2" data-testid="notice-body">
        <Suspense fallback={<p className="text-sm break-words whitespace-pre-wrap">{content}</p>}>
          <PanelContent content={content} className="text-sm" testId="notice-rendered" />
        </Suspense>
      </div>
      <div className="flex justify-end px-5 pt-2 pb-4">
        <Button size="sm" onClick={onClose}>
          {t('got_it')}
        </Button>
      </div>
    </DialogFrame>
  );
}

export interface UpdateDialogProps {
  newVersion: string;
  notes?: string | null;
  downloadUrl?: string | null;
  onClose: () => void;
}

export function UpdateDialog({ newVersion, notes, downloadUrl, onClose }: UpdateDialogProps) {
  const { t } = useLanguage();
  const update = async () => {
    if (!downloadUrl) return;
    try {
      await command('open_external_url', { url: downloadUrl });
    } catch {
      window.open(downloadUrl, '_blank', 'noopener,noreferrer');
    }
    onClose();
  };
  return (
    <DialogFrame open onClose={onClose} accentColor="bg-accent" maxWidth="max-w-xs" ariaLabel={t('update_available')}>
      <PanelHeader variant="dialog" title={t('update_available')} onClose={onClose} closeLabel="Close dialog" />
      <div className="space-y-3 px-5 py-2">
        <p className="flex items-center gap-2 font-mono text-xs" data-testid="update-versions">
          <span className="text-muted-foreground">{BrandingConfig.version}</span>
          <span className="text-muted-foreground">→</span>
          <span className="font-semibold text-accent">{newVersion}</span>
        </p>
        {notes && (
          <div className="max-h-24 overflow-y-auto rounded-lg bg-muted/60 px-3 py-2 text-xs break-words whitespace-pre-wrap text-muted-foreground">
            {notes}
          </div>
        )}
      </div>
      <div className="flex justify-end gap-2 px-5 pt-2 pb-4">
        <Button size="sm" variant="ghost" onClick={onClose}>
          {t('later')}
        </Button>
        {downloadUrl && (
          <Button size="sm" onClick={() => void update()}>
            {t('update')}
            <ExternalLink className="h-3 w-3" aria-hidden />
          </Button>
        )}
      </div>
    </DialogFrame>
  );
}
