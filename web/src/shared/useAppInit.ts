// The start-up hook of every layout: which top-level view shows, the saved session, the remote
// configuration, the signed-in user's record and the subscription download after sign-in.

import { useCallback, useEffect, useRef, useState } from 'react';

import { command, subscribe, type UserInfo } from '../shell/backend';
import { earlyAnswer, settleEarly } from '../shell/startup';
import { holdCoreStarts, releaseCoreStarts } from './connection/coreStart';
import { onAccountRead } from './account/accountRefresh';
import { clearSessionEnded, markSessionEnded, sessionEndOf, type SessionEndReason } from './account/sessionEnd';
import { parseAppError } from './errors';
import { useOssConfig } from './OssConfig';
import { subscriptionEvents } from './subscriptionEvents';

export type AppView = 'loading' | 'login' | 'register' | 'reset' | 'app' | 'init_error';

export interface AppInitOptions {
  onLoginSuccess?: (user: UserInfo) => void;
  onLogout?: () => void;
  /** Runs before the back end signs out (the phone's and TV's VPN is switched off here). */
  beforeLogout?: () => Promise<void>;
}

export interface AppInit {
  view: AppView;
  user: UserInfo | null;
  initError: string | null;
  /** The failure's details, when it had any (see initFailure.ts). */
  initDetails: string | null;
  setView: (view: AppView) => void;
  setUser: (user: UserInfo | null) => void;
  handleLoginSuccess: (user: UserInfo) => void;
  handleLogout: () => Promise<void>;
  fetchSubscription: (attempts?: number) => Promise<void>;
  retry: () => void;
}

/** Pause between two subscription download attempts. */
export const SUBSCRIPTION_RETRY_MS = 2000;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** The names of what a disconnect left on, from the back end's answer; only texts count. */
function leftOnOf(answer: { leftOn?: unknown[] } | null | undefined): string[] {
  return Array.isArray(answer?.leftOn) ? answer.leftOn.filter((item): item is string => typeof item === 'string') : [];
}

export function useAppInit(options: AppInitOptions = {}): AppInit {
  const { setConfig } = useOssConfig();
  const [view, setView] = useState<AppView>('loading');
  const [user, setUser] = useState<UserInfo | null>(null);
  const [initError, setInitError] = useState<string | null>(null);
  const [initDetails, setInitDetails] = useState<string | null>(null);
  const [counter, setCounter] = useState(0);

  const optionsRef = useRef(options);
  optionsRef.current = options;
  const downloading = useRef(false);
  const ending = useRef<Promise<void> | null>(null);
  const mounted = useRef(true);
  const startedFor = useRef<number | null>(null);
  const onlineListeners = useRef(new Set<() => void>());

  const dropOnlineListeners = useCallback(() => {
    for (const listener of onlineListeners.current) window.removeEventListener('online', listener);
    onlineListeners.current.clear();
  }, []);

  const onceOnline = useCallback((action: () => void) => {
    const listener = () => {
      onlineListeners.current.delete(listener);
      action();
    };
    onlineListeners.current.add(listener);
    window.addEventListener('online', listener, { once: true });
  }, []);

  const fetchSubscription = useCallback(async (attempts = 3) => {
    if (downloading.current) return;
    downloading.current = true;
    try {
      for (let attempt = 1; attempt <= attempts; attempt += 1) {
        try {
          const fresh = await command('fetch_and_save_subscription');
          if (mounted.current) setUser(fresh);
          subscriptionEvents.downloaded();
          subscriptionEvents.emit();
          return;
        } catch (failure) {
          if (attempt < attempts) await sleep(SUBSCRIPTION_RETRY_MS);
          // The node lists say why they show what they show.
          else subscriptionEvents.downloaded(failure);
        }
      }
    } finally {
      downloading.current = false;
    }
  }, []);

  const afterSignIn = useCallback(() => {
    void fetchSubscription();
    command('start_user_refresh').catch(() => undefined);
    command('preload_user_data').catch(() => undefined);
  }, [fetchSubscription]);

  // The panel ended the session (or refused the account): the machine is left as a sign-out
  // leaves it before the sign-in form shows, the layout's own VPN first, then the back end's
  // connection. The saved session stays, so a reload says why again. The back end's event and a
  // refused call of the page's own may come together: one end at a time.
  const endSession = useCallback((reason: SessionEndReason): Promise<void> => {
    if (ending.current) return ending.current;
    const run = (async () => {
      await optionsRef.current.beforeLogout?.().catch(() => undefined);
      await holdCoreStarts();
      let leftOn: string[] = [];
      try {
        leftOn = leftOnOf(await command('end_session_connection'));
      } catch {
        // the form shows either way
      }
      markSessionEnded(leftOn.length > 0 ? { kind: 'left_on', items: leftOn } : reason);
      if (!mounted.current) return;
      setUser(null);
      setView('login');
    })().finally(() => {
      ending.current = null;
    });
    ending.current = run;
    return run;
  }, []);

  // The start sequence, once per counter value.
  useEffect(() => {
    if (startedFor.current === counter) return;
    startedFor.current = counter;
    let alive = true;

    const run = async () => {
      // Both were asked at the entry (or are asked now, together): the configuration's round
      // trip to the panel does not wait for the local answer.
      const credentials = earlyAnswer('has_credentials');
      const remoteConfig = earlyAnswer('init_oss_config');
      // Its failure is handled below, after the first answer; a run that ends first drops it.
      remoteConfig.catch(() => undefined);
      let hasCredentials = false;
      try {
        hasCredentials = (await credentials) === true;
      } catch {
        hasCredentials = false;
      }
      if (!alive) return;
      settleEarly('has_credentials');
      if (hasCredentials) setView('app');

      try {
        const config = await remoteConfig;
        if (!alive) return;
        settleEarly('init_oss_config');
        setConfig(config);
      } catch (failure) {
        if (!alive) return;
        settleEarly('init_oss_config');
        const parsed = parseAppError(failure);
        setInitError(parsed.message || 'Unknown error');
        setInitDetails(parsed.details ?? null);
        if (hasCredentials) {
          onceOnline(() => {
            setInitError(null);
            startedFor.current = null;
            setCounter((value) => value + 1);
          });
        } else {
          setView('init_error');
        }
        return;
      }

      if (!hasCredentials) {
        setView('login');
        return;
      }

      const loadUser = async (retryOnline: boolean) => {
        try {
          const record = await command('get_user_info');
          if (!alive) return;
          // The panel accepts the saved session: the page may start the core for it.
          releaseCoreStarts();
          setUser(record);
          setView('app');
          afterSignIn();
        } catch (failure) {
          if (!alive) return;
          const ended = sessionEndOf(failure);
          if (ended) {
            // The panel refused the saved session (also after a reload): the form says why.
            await endSession(ended);
          } else if (retryOnline) {
            onceOnline(() => void loadUser(false));
          }
        }
      };
      await loadUser(true);
    };
    void run();
    return () => {
      alive = false;
      dropOnlineListeners();
      // StrictMode runs effects twice on mount: let the second run start afresh.
      if (startedFor.current === counter) startedFor.current = null;
    };
  }, [counter, setConfig, onceOnline, dropOnlineListeners, afterSignIn, endSession]);

  // Back-end events for as long as the hook's owner lives.
  useEffect(() => {
    mounted.current = true;
    const unlisteners = [
      subscribe('user_info_updated', (event) => {
        setUser(event.payload);
        subscriptionEvents.emit();
      }),
      subscribe('session_expired', () => void endSession({ kind: 'expired' })),
      // A record read again after a purchase: only while somebody is signed in, so an answer
      // that arrives after a sign-out never shows the account again.
      onAccountRead((record) => setUser((current) => (current === null ? null : record))),
    ];
    return () => {
      mounted.current = false;
      for (const unlisten of unlisteners) unlisten();
    };
  }, [endSession]);

  const handleLoginSuccess = useCallback(
    (record: UserInfo) => {
      releaseCoreStarts();
      clearSessionEnded();
      setUser(record);
      setView('app');
      afterSignIn();
      optionsRef.current.onLoginSuccess?.(record);
    },
    [afterSignIn],
  );

  // The back end disconnects before it signs out and names what it could not switch off; the
  // sign-in form says so. A layout whose connection runs outside the back end (the VPN plugin)
  // ends it first.
  const handleLogout = useCallback(async () => {
    await optionsRef.current.beforeLogout?.().catch(() => undefined);
    await holdCoreStarts();
    let leftOn: string[] = [];
    try {
      leftOn = leftOnOf(await command('logout'));
    } catch {
      // signed out locally either way
    }
    if (leftOn.length > 0) markSessionEnded({ kind: 'left_on', items: leftOn });
    else clearSessionEnded();
    setUser(null);
    setView('login');
    optionsRef.current.onLogout?.();
  }, []);

  const retry = useCallback(() => {
    setInitError(null);
    setView('loading');
    startedFor.current = null;
    setCounter((value) => value + 1);
  }, []);

  return { view, user, initError, initDetails, setView, setUser, handleLoginSuccess, handleLogout, fetchSubscription, retry };
}
