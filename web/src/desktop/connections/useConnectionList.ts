// The connections panel's view of the core: the live list polled every two seconds, the speed of
// each connection as the growth of its counters since the previous poll, and the connections
// that disappeared between two polls, kept as a closed list.

import { useCallback, useEffect, useRef, useState } from 'react';

import { command, type ConnectionInfo } from '../../shell/backend';

export const POLL_INTERVAL_MS = 2000;
export const CLOSED_LIMIT = 50;

export interface ListedConnection extends ConnectionInfo {
  /** Bytes sent since the previous poll (0 on first sight and once closed). */
  curUpload: number;
  curDownload: number;
}

export interface ConnectionListState {
  active: ListedConnection[];
  closed: ListedConnection[];
  uploadTotal: number;
  downloadTotal: number;
}

const EMPTY: ConnectionListState = { active: [], closed: [], uploadTotal: 0, downloadTotal: 0 };

/**
 * One poll's outcome from the previous records: the new active list with per-id deltas, the
 * records to keep for the next poll, and the ids that vanished (closed since the last poll).
 */
export function nextPoll(
  previous: ReadonlyMap<string, ConnectionInfo>,
  connections: readonly ConnectionInfo[],
): { active: ListedConnection[]; closedNow: ListedConnection[]; records: Map<string, ConnectionInfo> } {
  const records = new Map<string, ConnectionInfo>();
  const active = connections.map((connection) => {
    records.set(connection.id, connection);
    const before = previous.get(connection.id);
    return {
      ...connection,
      curUpload: before ? Math.max(0, connection.upload - before.upload) : 0,
      curDownload: before ? Math.max(0, connection.download - before.download) : 0,
    };
  });
  const closedNow: ListedConnection[] = [];
  for (const [id, record] of previous) {
    if (!records.has(id)) closedNow.push({ ...record, curUpload: 0, curDownload: 0 });
  }
  return { active, closedNow, records };
}

export function appendClosed(closed: readonly ListedConnection[], more: readonly ListedConnection[]): ListedConnection[] {
  if (more.length === 0) return closed as ListedConnection[];
  return [...closed, ...more].slice(-CLOSED_LIMIT);
}

export function useConnectionList() {
  const [state, setState] = useState<ConnectionListState>(EMPTY);
  const previous = useRef<Map<string, ConnectionInfo>>(new Map());
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  const alive = useRef(true);

  const poll = useCallback(async () => {
    let snapshot;
    try {
      snapshot = await command('get_connections');
    } catch {
      return; // the lists keep what they show
    }
    if (!alive.current) return;
    const { active, closedNow, records } = nextPoll(previous.current, snapshot.connections ?? []);
    previous.current = records;
    setState((current) => ({
      active,
      closed: appendClosed(current.closed, closedNow),
      uploadTotal: snapshot.uploadTotal ?? 0,
      downloadTotal: snapshot.downloadTotal ?? 0,
    }));
  }, []);

  const stopPolling = useCallback(() => {
    if (timer.current !== null) clearInterval(timer.current);
    timer.current = null;
    previous.current = new Map();
  }, []);

  const startPolling = useCallback(() => {
    if (timer.current !== null) return;
    void poll();
    timer.current = setInterval(() => void poll(), POLL_INTERVAL_MS);
  }, [poll]);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      if (timer.current !== null) clearInterval(timer.current);
      timer.current = null;
    };
  }, []);

  /** Closes one connection in the core; a failure reaches the caller. */
  const closeConnection = useCallback(
    async (id: string) => {
      await command('close_connection', { id });
      await poll();
    },
    [poll],
  );

  const closeAll = useCallback(async () => {
    await command('close_all_connections');
    await poll();
  }, [poll]);

  const clearClosed = useCallback(() => setState((current) => ({ ...current, closed: [] })), []);

  return { ...state, poll, startPolling, stopPolling, closeConnection, closeAll, clearClosed };
}

/** Byte counts in a short form: B, KB and MB with one decimal, GB with two. */
export function formatBytesShort(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1_073_741_824) return `${(bytes / 1_048_576).toFixed(1)} MB`;
  return `${(bytes / 1_073_741_824).toFixed(2)} GB`;
}

/** The search of the connections panel: host, destination address or any name of the chain. */
export function connectionMatches(connection: ConnectionInfo, search: string): boolean {
  const needle = search.toLowerCase();
  if (needle === '') return true;
  return (
    (connection.host ?? '').toLowerCase().includes(needle) ||
    (connection.destinationIp ?? '').toLowerCase().includes(needle) ||
    (connection.chains ?? []).some((name) => name.toLowerCase().includes(needle))
  );
}

/** The route as the user reads it: from the outermost group to the node that carries it. */
export function chainText(chains: readonly string[] | null | undefined): string {
  return chains && chains.length > 0 ? [...chains].reverse().join(' → ') : '';
}
