// The subscription's nodes grouped by country, reloaded whenever the page-wide signal fires.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';

import { command, type GroupedNodes, type NodeEntry } from '../shell/backend';
import { invalidateRoute } from './connection/selectNodeInCore';
import { isNoSubscriptionError, parseAppError, type ParsedAppError } from './errors';
import { subscriptionEvents } from './subscriptionEvents';

export type { GroupedNodes };

export interface SubscriptionState {
  groupedNodes: GroupedNodes | null;
  loading: boolean;
  error: string | null;
  refreshNodes: () => Promise<void>;
  fetchSubscription: () => Promise<void>;
  /** Why the last download of the subscription failed (worded where it is shown); null once one succeeds. */
  refreshError: ParsedAppError | null;
  hasNodes: boolean;
  selectedNode: NodeEntry | null;
  selectNode: (node: NodeEntry | null) => void;
}

const SubscriptionContext = createContext<SubscriptionState | null>(null);

export function SubscriptionProvider({ children }: { children: ReactNode }) {
  const [groupedNodes, setGroupedNodes] = useState<GroupedNodes | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [refreshError, setRefreshError] = useState<ParsedAppError | null>(null);
  const [selectedNode, setSelectedNode] = useState<NodeEntry | null>(null);
  const mounted = useRef(true);

  const refreshNodes = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      const nodes = await command('get_nodes_grouped_by_country');
      if (mounted.current) setGroupedNodes(nodes);
    } catch (failure) {
      const parsed = parseAppError(failure);
      if (mounted.current) {
        setError(isNoSubscriptionError(parsed) ? null : parsed.message);
        setGroupedNodes(null);
      }
    } finally {
      if (mounted.current) setLoading(false);
    }
  }, []);

  const fetchSubscription = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      try {
        await command('fetch_and_save_subscription');
      } catch (failure) {
        if (mounted.current) setRefreshError(parseAppError(failure));
        throw failure;
      }
      if (mounted.current) setRefreshError(null);
      // A new subscription is a new configuration: the next switch reads its route again.
      invalidateRoute();
      const nodes = await command('get_nodes_grouped_by_country');
      if (mounted.current) setGroupedNodes(nodes);
    } catch (failure) {
      if (mounted.current) setError(parseAppError(failure).message);
    } finally {
      if (mounted.current) setLoading(false);
    }
  }, []);

  const latestRefresh = useRef(refreshNodes);
  latestRefresh.current = refreshNodes;

  useEffect(() => {
    mounted.current = true;
    void latestRefresh.current();
    const unsubscribe = subscriptionEvents.subscribe(() => void latestRefresh.current());
    const unlistenDownloads = subscriptionEvents.onDownload((failure) => {
      if (mounted.current) setRefreshError(failure === null ? null : parseAppError(failure));
    });
    return () => {
      mounted.current = false;
      unsubscribe();
      unlistenDownloads();
    };
  }, []);

  const value = useMemo<SubscriptionState>(
    () => ({
      groupedNodes,
      loading,
      error,
      refreshNodes,
      fetchSubscription,
      refreshError,
      hasNodes: groupedNodes !== null && groupedNodes.totalCount > 0,
      selectedNode,
      selectNode: setSelectedNode,
    }),
    [groupedNodes, loading, error, refreshNodes, fetchSubscription, refreshError, selectedNode],
  );
  return <SubscriptionContext.Provider value={value}>{children}</SubscriptionContext.Provider>;
}

export function useSubscription(): SubscriptionState {
  const state = useContext(SubscriptionContext);
  if (state === null) throw new Error('useSubscription must be used within a SubscriptionProvider');
  return state;
}

/** For components that draw with or without a subscription around them (the map). */
export function useOptionalSubscription(): SubscriptionState | null {
  return useContext(SubscriptionContext);
}
