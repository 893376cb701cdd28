// The connections panel: the core's live connections with their route and speed, the last 50
// that closed, a search, and closing one or all of them.

import { ArrowDown, ArrowUp, Link2Off, Loader2, Search, Trash2, X } from 'lucide-react';
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { useKeyedText, useLanguage } from '../../shell/i18n/LanguageProvider';
import { mergeClassNames, visibleName } from '../../shared/format';
import { PanelHeader } from '../../shared/ui/PanelHeader';
import type { PanelProps } from '../panelProps';
import {
  chainText,
  connectionMatches,
  formatBytesShort,
  useConnectionList,
  type ListedConnection,
} from './useConnectionList';
import { Tooltip, TooltipText } from '../../shared/ui/Tooltip';

const SPEED_SHOWN_ABOVE = 100;

export interface ConnectionItemProps {
  connection: ListedConnection;
  onClose?: () => void;
  isClosed?: boolean;
}

function ConnectionItemView({ connection, onClose, isClosed = false }: ConnectionItemProps) {
  const { t } = useLanguage();
  const title = connection.host || connection.destinationIp || t('unknown_host');
  const chain = visibleName(chainText(connection.chains));
  const showSpeed = connection.curUpload > SPEED_SHOWN_ABOVE || connection.curDownload > SPEED_SHOWN_ABOVE;
  return (
    <li
      data-testid="connection-row"
      data-id={connection.id}
      data-tooltip-row
      className={mergeClassNames(
        'group flex items-center gap-3 rounded-lg border border-border/60 bg-background/40 px-3 py-2',
        isClosed && 'opacity-60',
      )}
    >
      <div className="min-w-0 flex-1">
        <TooltipText as="div" label={title} className="truncate text-sm font-medium">
          {title}
        </TooltipText>
        <div className="mt-1 flex min-w-0 flex-wrap items-center gap-1.5 text-xs">
          <span className="rounded bg-accent/15 px-1.5 py-0.5 font-medium text-accent">{(connection.network ?? '').toUpperCase()}</span>
          {connection.connType && <span className="rounded bg-secondary px-1.5 py-0.5 text-muted-foreground">{connection.connType}</span>}
          {chain && (
            <TooltipText label={chain} className="max-w-[150px] truncate rounded bg-primary/10 px-1.5 py-0.5 text-primary" data-node-name>
              {chain}
            </TooltipText>
          )}
          {showSpeed && (
            <span data-testid="connection-speed" className="flex items-center gap-1 rounded bg-secondary px-1.5 py-0.5 text-muted-foreground">
              <ArrowDown className="h-3 w-3 text-accent" aria-hidden />
              {formatBytesShort(connection.curDownload)}/s
              <ArrowUp className="h-3 w-3 text-primary" aria-hidden />
              {formatBytesShort(connection.curUpload)}/s
            </span>
          )}
        </div>
      </div>
      {!isClosed && onClose && (
        <Tooltip label={t('close_connection')} align="end">
          <button
            type="button"
            aria-label={t('close_connection')}
            onClick={(event) => {
              event.stopPropagation();
              onClose();
            }}
            className="rounded-md p-1.5 text-muted-foreground opacity-0 transition-opacity group-hover:opacity-100 hover:bg-destructive/15 hover:text-destructive focus-visible:opacity-100"
          >
            <X className="h-4 w-4" aria-hidden />
          </button>
        </Tooltip>
      )}
    </li>
  );
}

function sameRow(a: ConnectionItemProps, b: ConnectionItemProps): boolean {
  const x = a.connection;
  const y = b.connection;
  return (
    a.onClose === b.onClose &&
    a.isClosed === b.isClosed &&
    x.id === y.id &&
    x.host === y.host &&
    x.destinationIp === y.destinationIp &&
    x.network === y.network &&
    x.connType === y.connType &&
    x.upload === y.upload &&
    x.download === y.download &&
    x.curUpload === y.curUpload &&
    x.curDownload === y.curDownload &&
    chainText(x.chains) === chainText(y.chains)
  );
}

/** One row; a poll that leaves a connection unchanged does not draw it again. */
export const ConnectionItem = memo(ConnectionItemView, sameRow);

type Tab = 'active' | 'closed';

const byTraffic = (a: ListedConnection, b: ListedConnection) => b.upload + b.download - (a.upload + a.download);

export function ConnectionsPanel({ onClose }: PanelProps) {
  const { t } = useLanguage();
  const tk = useKeyedText();
  const list = useConnectionList();
  const { startPolling, stopPolling, closeConnection, closeAll, clearClosed } = list;
  const [tab, setTab] = useState<Tab>('active');
  const [search, setSearch] = useState('');
  const [closingAll, setClosingAll] = useState(false);

  useEffect(() => {
    startPolling();
    return stopPolling;
  }, [startPolling, stopPolling]);

  // One close action per connection id for the panel's lifetime, so memoised rows stay put.
  const closers = useRef(new Map<string, () => void>());
  const closerFor = useCallback(
    (id: string) => {
      let closer = closers.current.get(id);
      if (!closer) {
        closer = () => void closeConnection(id).catch(() => undefined);
        closers.current.set(id, closer);
      }
      return closer;
    },
    [closeConnection],
  );

  const rows = useMemo(() => {
    const source = tab === 'active' ? list.active : list.closed;
    return source.filter((connection) => connectionMatches(connection, search)).sort(byTraffic);
  }, [tab, list.active, list.closed, search]);

  const onCloseAll = async () => {
    setClosingAll(true);
    try {
      await closeAll();
    } catch {
      // the list shows what the next poll finds
    } finally {
      setClosingAll(false);
    }
  };

  const empty = t(search !== '' ? 'no_matching_connections' : tab === 'active' ? 'no_active_connections' : 'no_closed_connections');

  return (
    <section
      aria-label={tk('kill_switch', '连接')}
      data-testid="connections-panel"
      className="flex h-full w-full flex-col overflow-hidden rounded-2xl border border-border bg-card text-card-foreground shadow-2xl"
    >
      <PanelHeader
        title={tk('kill_switch', '连接')}
        onClose={onClose}
        closeLabel={t('close_panel')}
        tightClose
        actions={
          <button
            type="button"
            data-testid="close-all"
            disabled={closingAll || list.active.length === 0}
            onClick={() => void onCloseAll()}
            className="flex h-7 items-center gap-1 rounded-md border border-border px-2 text-xs text-muted-foreground hover:bg-destructive/10 hover:text-destructive disabled:pointer-events-none disabled:opacity-50"
          >
            {closingAll ? <Loader2 className="h-3.5 w-3.5 animate-spin" aria-hidden /> : <X className="h-3.5 w-3.5" aria-hidden />}
            {t('close_all')}
          </button>
        }
      >
        <div className="flex items-center gap-3 text-xs tabular-nums">
          <span className="flex items-center gap-1 text-accent" data-testid="download-total">
            <ArrowDown className="h-3.5 w-3.5" aria-hidden />
            {formatBytesShort(list.downloadTotal)}
          </span>
          <span className="flex items-center gap-1 text-primary" data-testid="upload-total">
            <ArrowUp className="h-3.5 w-3.5" aria-hidden />
            {formatBytesShort(list.uploadTotal)}
          </span>
        </div>
      </PanelHeader>
      <div className="flex shrink-0 items-center gap-2 border-b border-border px-4 py-2">
        <div role="tablist" className="flex rounded-lg bg-secondary/60 p-0.5 text-xs">
          {(['active', 'closed'] as const).map((name) => (
            <button
              key={name}
              type="button"
              role="tab"
              aria-selected={tab === name}
              data-testid={`tab-${name}`}
              onClick={() => setTab(name)}
              className={mergeClassNames(
                'rounded-md px-3 py-1 whitespace-nowrap text-muted-foreground transition-colors',
                tab === name && 'bg-primary/15 font-medium text-primary',
              )}
            >
              {name === 'active' ? `${t('connections_active')} (${list.active.length})` : `${t('connections_closed')} (${list.closed.length})`}
            </button>
          ))}
        </div>
        <div className="relative min-w-0 flex-1">
          <Search className="pointer-events-none absolute top-1/2 left-2.5 h-3.5 w-3.5 -translate-y-1/2 text-muted-foreground" aria-hidden />
          <input
            type="search"
            value={search}
            onChange={(event) => setSearch(event.target.value)}
            placeholder={t('search_connections')}
            data-testid="connection-search"
            className="h-8 w-full rounded-lg border border-input bg-background/60 pr-2 pl-8 text-xs text-foreground placeholder:text-muted-foreground focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none"
          />
        </div>
        {tab === 'closed' && list.closed.length > 0 && (
          <button
            type="button"
            onClick={clearClosed}
            className="flex h-8 items-center gap-1 rounded-md px-2 text-xs text-muted-foreground hover:bg-secondary hover:text-foreground"
          >
            <Trash2 className="h-3.5 w-3.5" aria-hidden />
            {tk('clear', '清除')}
          </button>
        )}
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-4 py-3">
        {rows.length === 0 ? (
          <div className="flex h-full flex-col items-center justify-center gap-2 text-sm text-muted-foreground" data-testid="connections-empty">
            <Link2Off className="h-8 w-8 opacity-50" aria-hidden />
            {empty}
          </div>
        ) : (
          <ul className="flex flex-col gap-2" data-testid={`connections-${tab}`}>
            {rows.map((connection) => (
              <ConnectionItem
                key={connection.id}
                connection={connection}
                isClosed={tab === 'closed'}
                onClose={tab === 'active' ? closerFor(connection.id) : undefined}
              />
            ))}
          </ul>
        )}
      </div>
    </section>
  );
}

export default ConnectionsPanel;
