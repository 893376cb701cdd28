// Loads the remote configuration for forms that need the account panel: once per page at a
// time (every user of the hook joins the call in flight), and after a failure again when the
// network returns or OSS_RETRY_MS later, whichever comes first: a panel that moved is found by
// the back end reading its links again, so the form never waits without end.

import { useCallback, useEffect, useRef, useState } from 'react';

import { command, type OssInitResponse } from '../shell/backend';
import { useOssConfig } from './OssConfig';

/** The wait after a failed load; the back end reads the links again at most this often. */
export const OSS_RETRY_MS = 10_000;

let inFlight: Promise<OssInitResponse | null> | null = null;

function sharedInit(): { promise: Promise<OssInitResponse | null>; joined: boolean } {
  if (inFlight) return { promise: inFlight, joined: true };
  const promise = command('init_oss_config').then(
    (answer) => answer ?? null,
    () => null,
  );
  inFlight = promise;
  void promise.finally(() => {
    if (inFlight === promise) inFlight = null;
  });
  return { promise, joined: false };
}

export interface OssInit {
  apiReady: boolean;
  isInitializing: boolean;
  failed: boolean;
  retry: () => void;
  /**
   * A panel call of the form found no panel at the configuration's address: the configuration is
   * loaded again now and every OSS_RETRY_MS while that fails, as when it never loaded.
   */
  panelUnreachable: () => void;
}

export function useOssInit(): OssInit {
  const { config, setConfig } = useOssConfig();
  const apiReady = Boolean(config?.bestApi);
  const [isInitializing, setInitializing] = useState(false);
  // The last load failed: the panel could not be reached (another try is on its way).
  const [failed, setFailed] = useState(false);
  // The loaded configuration names a panel that did not answer: it counts as not loaded.
  const [stale, setStale] = useState(false);
  const staleRef = useRef(false);
  const retryTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const mounted = useRef(true);
  const running = useRef(false);
  const onlineListener = useRef<(() => void) | null>(null);
  const ready = useRef(apiReady);
  ready.current = apiReady;

  const dropOnlineListener = useCallback(() => {
    if (onlineListener.current) window.removeEventListener('online', onlineListener.current);
    onlineListener.current = null;
    if (retryTimer.current !== null) clearTimeout(retryTimer.current);
    retryTimer.current = null;
  }, []);

  const attempt = useCallback(() => {
    if ((ready.current && !staleRef.current) || running.current || !mounted.current) return;
    const waitForNetwork = () => {
      dropOnlineListener();
      const listener = () => {
        onlineListener.current = null;
        attempt();
      };
      onlineListener.current = listener;
      window.addEventListener('online', listener, { once: true });
    };
    const tryAgainLater = () => {
      waitForNetwork();
      retryTimer.current = setTimeout(() => {
        retryTimer.current = null;
        dropOnlineListener();
        attempt();
      }, OSS_RETRY_MS);
    };
    // Asked also while the browser says it is offline: its view is often wrong (a machine whose
    // only route is loopback, a panel on this machine or the LAN), and a form that only waited
    // for "online" would never try again. A failure waits for "online" or the timer.
    dropOnlineListener();
    running.current = true;
    setInitializing(true);
    const { promise } = sharedInit();
    void promise.then((answer) => {
      running.current = false;
      if (!mounted.current) return;
      setInitializing(false);
      setFailed(!answer);
      if (answer) {
        staleRef.current = false;
        setStale(false);
        setConfig(answer);
      }
      // A failed load waits for the network to come back, for retry or for the retry time, so
      // a panel that is down is not asked again in a tight loop.
      else tryAgainLater();
    });
  }, [setConfig, dropOnlineListener]);

  useEffect(() => {
    mounted.current = true;
    attempt();
    return () => {
      mounted.current = false;
      dropOnlineListener();
    };
  }, [attempt, dropOnlineListener]);

  const panelUnreachable = useCallback(() => {
    staleRef.current = true;
    setStale(true);
    setFailed(true);
    attempt();
  }, [attempt]);

  return { apiReady, isInitializing, failed: failed && (!apiReady || stale), retry: attempt, panelUnreachable };
}

/** Forgets a call in flight; tests start each case from a fresh page. */
export function resetOssInitForTests(): void {
  inFlight = null;
}
