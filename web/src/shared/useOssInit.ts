// Loads the remote configuration for forms that need the account panel: once per page at a
// time (every user of the hook joins the call in flight), and again when the network returns.

import { useCallback, useEffect, useRef, useState } from 'react';

import { command, type OssInitResponse } from '../shell/backend';
import { useOssConfig } from './OssConfig';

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

export function useOssInit(): { apiReady: boolean; isInitializing: boolean; retry: () => void } {
  const { config, setConfig } = useOssConfig();
  const apiReady = Boolean(config?.bestApi);
  const [isInitializing, setInitializing] = useState(false);
  const mounted = useRef(true);
  const running = useRef(false);
  const onlineListener = useRef<(() => void) | null>(null);
  const ready = useRef(apiReady);
  ready.current = apiReady;

  const dropOnlineListener = useCallback(() => {
    if (onlineListener.current) window.removeEventListener('online', onlineListener.current);
    onlineListener.current = null;
  }, []);

  const attempt = useCallback(() => {
    if (ready.current || running.current || !mounted.current) return;
    const waitForNetwork = () => {
      dropOnlineListener();
      const listener = () => {
        onlineListener.current = null;
        attempt();
      };
      onlineListener.current = listener;
      window.addEventListener('online', listener, { once: true });
    };
    if (typeof navigator !== 'undefined' && navigator.onLine === false) {
      waitForNetwork();
      return;
    }
    running.current = true;
    setInitializing(true);
    const { promise } = sharedInit();
    void promise.then((answer) => {
      running.current = false;
      if (!mounted.current) return;
      setInitializing(false);
      if (answer) setConfig(answer);
      // A failed load waits for the network to come back (or for retry), so a panel that
      // is down is not asked again in a tight loop.
      else waitForNetwork();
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

  return { apiReady, isInitializing, retry: attempt };
}

/** Forgets a call in flight; tests start each case from a fresh page. */
export function resetOssInitForTests(): void {
  inFlight = null;
}
