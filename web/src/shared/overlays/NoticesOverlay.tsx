// The panel's notices; the newest first as the panel sends them, the first one opened.

import { Bell, Calendar, ChevronDown, Tag } from 'lucide-react';
import { useCallback, useState } from 'react';

import { command, type Notice } from '../../shell/backend';
import { useKeyedText, useLanguage } from '../../shell/i18n/LanguageProvider';
import { mergeClassNames } from '../format';
import { formatDateTimeIn } from '../../shell/i18n/intl';
import { PanelContent } from '../html/PanelHtml';
import { noticePreview } from './accountData';
import { AccountOverlayFrame } from './AccountOverlayFrame';
import { OverlayList, useOverlayLoad } from './OverlayList';

export function NoticesOverlay({ onClose }: { onClose: () => void }) {
  const { t, language } = useLanguage();
  const tk = useKeyedText();
  const [notices, setNotices] = useState<Notice[]>([]);
  const [expanded, setExpanded] = useState<number | null>(null);
  const { loading, load } = useOverlayLoad(
    useCallback(async () => {
      const shown = (await command('get_notices')).filter((notice) => Boolean(notice.show));
      setNotices(shown);
      if (shown.length > 0) setExpanded((current) => current ?? shown[0].id);
    }, []),
  );

  return (
    <AccountOverlayFrame icon={Bell} title={tk('notices', '公告通知')} onRefresh={() => void load()} loading={loading} onClose={onClose} testId="notices-overlay">
      <OverlayList
        loading={loading}
        empty={notices.length === 0}
        placeholders={3}
        placeholderClassName="h-24 animate-pulse rounded-xl bg-secondary/60"
        emptyView={
          <div className="flex flex-col items-center gap-3 py-16 text-sm text-muted-foreground">
            <Bell className="h-10 w-10 opacity-40" aria-hidden />
            {t('no_notices')}
          </div>
        }
      >
        <ul className="flex flex-col gap-3">
          {notices.map((notice, index) => {
            const open = expanded === notice.id;
            return (
              <li
                key={notice.id}
                data-notice-id={notice.id}
                className={mergeClassNames('rounded-xl border bg-card/60', index === 0 ? 'border-primary/60' : 'border-border')}
              >
                <button
                  type="button"
                  aria-expanded={open}
                  onClick={() => setExpanded((current) => (current === notice.id ? null : notice.id))}
                  className="flex w-full items-start gap-3 p-4 text-left"
                >
                  <span className="min-w-0 flex-1">
                    <span className="flex items-center gap-2">
                      {index === 0 && <span className="shrink-0 rounded-full bg-primary px-2 py-0.5 text-xs text-primary-foreground">{t('latest')}</span>}
                      <span className="min-w-0 font-medium break-words">{notice.title}</span>
                    </span>
                    <span className="mt-1 flex flex-wrap items-center gap-x-3 gap-y-1 text-xs text-muted-foreground">
                      <span className="inline-flex items-center gap-1">
                        <Calendar className="h-3.5 w-3.5" aria-hidden />
                        {formatDateTimeIn(notice.created_at, language)}
                      </span>
                      {Array.isArray(notice.tags) && notice.tags.length > 0 && (
                        <span className="inline-flex items-center gap-1">
                          <Tag className="h-3.5 w-3.5" aria-hidden />
                          {notice.tags.join(', ')}
                        </span>
                      )}
                    </span>
                  </span>
                  <ChevronDown className={mergeClassNames('mt-1 h-4 w-4 shrink-0 text-muted-foreground transition-transform', open && 'rotate-180')} aria-hidden />
                </button>
                <div className="px-4 pb-4 text-sm">
                  {!open ? (
                    <p className="line-clamp-2 text-muted-foreground" data-testid="notice-preview">
                      {noticePreview(notice.content)}
                    </p>
                  ) : (
                    <PanelContent content={notice.content} className="html-content-isolated" testId="notice-content" />
                  )}
                </div>
              </li>
            );
          })}
        </ul>
      </OverlayList>
    </AccountOverlayFrame>
  );
}

export default NoticesOverlay;
