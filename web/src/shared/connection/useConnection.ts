// The road to a working connection, shared by the three layouts: on the desktop the core and
// the system proxy, on phones and TVs the VPN plugin.
//
// Every attempt carries a number. Cancelling, disconnecting, resetting or releasing the guard
// moves the number on, and an attempt whose number is no longer current stops at its next step
// and changes nothing: a cancelled attempt never turns the proxy on or reports "connected".

import { useCallback, useEffect, useRef, useState } from 'react';

import { command, subscribe, type IpInfo, type NodeEntry } from '../../shell/backend';
import { activeText } from '../../shell/i18n/translations';
import { failureNotice } from '../describeError';
import { parseAppError } from '../errors';
import { AUTO_LOCATION, formatTime, type LocationChoice } from '../format';
import { startCoreOnce } from './coreStart';
import { useConnectionClock } from './useConnectionClock';
import { invalidateRoute, onRouteInvalidated, prefetchRoute, restoreRoute, selectNodeInCore, type NodeSelectResult, type RouteStep } from './selectNodeInCore';

export type ConnectionState = 'disconnected' | 'connecting' | 'connected' | 'reconnecting';
export type ConnectionPlatform = 'desktop' | 'mobile' | 'tv';
export type { LocationChoice };

export const CORE_READY_TIMEOUT_MS = 5000;
export const QUICK_SWITCH_READY_MS = 3000;
export const PROXY_READY_TIMEOUT_MS = 15000;
export const PROXY_IP_RETRY_MS = 10000;
export const MIN_CONFIG_LENGTH = 100;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export async function detectMobileOs(): Promise<{ isAndroid: boolean; isIOS: boolean }> {
  const info = await command('plugin:vpn|getPlatformInfo');
  return {
    isAndroid: info.platformType === 'android' || info.osName === 'Android',
    isIOS: info.osName === 'iOS' || info.osName === 'ios',
  };
}

class Abandoned extends Error {}

/** Why the last attempt failed, as the user is told: the message, and the rest on demand. */
export interface ConnectionFailure {
  message: string;
  details?: string;
  code?: string;
  /** Counts failures, so the same text failing twice is still news to a toast. */
  id: number;
  /** A switch of node that failed while the connection went on on its previous node. */
  switchFailed?: boolean;
}

/**
 * A step of the flow that failed: `message` is the client's own sentence for it; `raw` is what
 * a command or the VPN plugin said (shown under Details, and worded by its cause where the
 * client knows it).
 */
class StepFailed extends Error {
  constructor(
    message: string,
    readonly raw?: unknown,
  ) {
    super(message);
  }
}

/** A node that could not be chosen: the plan's own sentence, or the failed command worded. */
function selectFailed(selected: NodeSelectResult): StepFailed {
  if (selected.cause !== undefined) return new StepFailed(activeText('conn_select_failed'), selected.cause);
  return new StepFailed(selected.error || activeText('conn_select_failed'));
}

/** No configuration to hand to the VPN: none could be read, or it is shorter than a real one. */
class ConfigInvalid extends StepFailed {}

let failureCount = 0;

/** The failure worded by its cause where the page knows it, the back end's text in the details. */
export function describeFailure(error: unknown): ConnectionFailure {
  if (error instanceof StepFailed) {
    if (error.raw === undefined) return { message: error.message, id: ++failureCount };
    return { ...failureNotice(error.raw, error.message), id: ++failureCount };
  }
  return { ...failureNotice(error, activeText('conn_failed_default')), id: ++failureCount };
}

/** The mixed port the core was meant to take (held by another program) and the one it took. */
export interface PortMove {
  wanted: number;
  used: number;
}

/** A public-address lookup: under way, answered, or failed (the layouts offer a retry). */
export type LookupState = 'pending' | 'done' | 'failed';

async function configText(): Promise<string> {
  let text: string;
  try {
    try {
      text = await command('get_config_content');
    } catch {
      await command('fetch_and_save_subscription');
      text = await command('get_config_content');
    }
  } catch {
    throw new ConfigInvalid(activeText('conn_no_config'));
  }
  if (typeof text !== 'string' || text.length < MIN_CONFIG_LENGTH) throw new ConfigInvalid(activeText('conn_no_config'));
  return text;
}

export interface ConnectionApi {
  connectionState: ConnectionState;
  activeLocation: LocationChoice | undefined;
  activeNode: NodeEntry | undefined;
  connectionTime: number;
  /** When the current connection was made (`Date.now()`), null while not connected. */
  connectedSince: number | null;
  realIp: IpInfo | null;
  proxyIp: IpInfo | null;
  /** The direct and the proxied address lookups. */
  realIpLookup: LookupState;
  proxyIpLookup: LookupState;
  /** Asks again for the address the current state shows (direct, or through the proxy). */
  retryIpLookup: () => void;
  /** Why the last attempt failed (or the node could not be chosen); null after a new attempt. */
  connectionError: ConnectionFailure | null;
  /** Repeats the last attempt with the same location and node. */
  retryConnect: () => Promise<void>;
  /** While connected: the port another program holds and the one the proxy took instead. */
  portMove: PortMove | null;
  handleConnect: (location?: LocationChoice, node?: NodeEntry) => Promise<void>;
  handleDisconnect: () => Promise<void>;
  handleCancel: () => Promise<void>;
  resetState: () => void;
  formatTime: (seconds: number) => string;
  setConnectionState: (state: ConnectionState) => void;
  clearConnectingGuard: () => void;
}

export interface ConnectionOptions {
  platform: ConnectionPlatform;
  /** Called when a TV's attempt ends for want of a usable configuration (the layout says `config_invalid`). */
  onConfigInvalid?: () => void;
  /**
   * Whether `connectionTime` counts (default true). A layout that shows the clock in one small
   * component counts there with `useConnectionClock(connectedSince)`, so the ticks do not draw
   * the whole screen again.
   */
  clock?: boolean;
}

export function useConnection({ platform, onConfigInvalid, clock = true }: ConnectionOptions): ConnectionApi {
  const [connectionState, setStateValue] = useState<ConnectionState>('disconnected');
  const [activeLocation, setActiveLocation] = useState<LocationChoice | undefined>();
  const [activeNode, setActiveNode] = useState<NodeEntry | undefined>();
  const [connectedSince, setConnectedSince] = useState<number | null>(null);
  const connectionTime = useConnectionClock(clock ? connectedSince : null);
  const [realIp, setRealIp] = useState<IpInfo | null>(null);
  const [proxyIp, setProxyIp] = useState<IpInfo | null>(null);
  const [realIpLookup, setRealIpLookup] = useState<LookupState>('pending');
  const [proxyIpLookup, setProxyIpLookup] = useState<LookupState>('pending');
  const [connectionError, setConnectionError] = useState<ConnectionFailure | null>(null);
  const [portMove, setPortMove] = useState<PortMove | null>(null);
  const lastRequest = useRef<{ location?: LocationChoice; node?: NodeEntry }>({});
  // Bumped by a retry the user asks for: the direct lookup, and the one through the proxy.
  const [realRound, setRealRound] = useState(0);
  const [lookupRound, setLookupRound] = useState(0);
  const lookupAsked = useRef(false);

  const stateRef = useRef<ConnectionState>('disconnected');
  const guard = useRef(false);
  // A choice made while an attempt runs: taken once that attempt ends.
  const queued = useRef<{ location?: LocationChoice; node?: NodeEntry } | null>(null);
  // The desktop's system proxy as this page left it: on from a connect until a disconnect.
  const proxyOn = useRef(false);
  const activeRef = useRef<{ location?: LocationChoice; node?: NodeEntry }>({});
  const attemptRef = useRef(0);
  const mounted = useRef(true);
  const startedAt = useRef<number | null>(null);
  const quickSwitchTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const onConfigInvalidRef = useRef(onConfigInvalid);
  onConfigInvalidRef.current = onConfigInvalid;

  const setConnectionState = useCallback((next: ConnectionState) => {
    stateRef.current = next;
    setStateValue(next);
  }, []);

  const showActive = useCallback((location: LocationChoice | undefined, node: NodeEntry | undefined) => {
    activeRef.current = { location, node };
    setActiveLocation(location);
    setActiveNode(node);
  }, []);

  const clearActive = useCallback(() => showActive(undefined, undefined), [showActive]);

  /** The system proxy off, when this page turned it on. */
  const systemProxyOff = useCallback(async () => {
    if (!proxyOn.current) return;
    proxyOn.current = false;
    await command('disable_system_proxy').catch(() => undefined);
  }, []);

  /** Starts a new attempt number; the previous attempt is abandoned. */
  const nextAttempt = useCallback(() => {
    attemptRef.current += 1;
    return attemptRef.current;
  }, []);

  /**
   * A core that took another configuration while connected (started again after a crash, moved by
   * the TUN switch, given new rules) may no longer have the node the card names. Traffic then goes
   * through the core's own choice, and the card says so: it never names a node the core lacks.
   */
  const confirmActiveNode = useCallback(async () => {
    const node = activeRef.current.node;
    const settled = () => !guard.current && stateRef.current !== 'connecting' && stateRef.current !== 'disconnected';
    if (platform !== 'desktop' || !node || !settled()) return;
    let held: boolean;
    try {
      const groups = await command('get_proxy_group_outline', { node: node.name });
      held = groups.some((group) => group.all.includes(node.name));
    } catch {
      return; // the core does not answer now: nothing is known about its nodes
    }
    if (held || activeRef.current.node !== node || !settled() || !mounted.current) return;
    showActive(AUTO_LOCATION, undefined);
    lastRequest.current = { location: AUTO_LOCATION };
    await selectNodeInCore({ nodeName: null }).catch(() => undefined);
  }, [platform, showActive]);

  // A core that stopped comes back with its configuration read again: so is the route.
  useEffect(
    () =>
      subscribe('core-status-change', (event) => {
        // A core that runs has its groups read ahead, while nobody waits: a connect then reads
        // only its route's groups, as a switch does.
        if (event.payload.coreRunning) {
          prefetchRoute();
          void confirmActiveNode();
        } else invalidateRoute();
      }),
    [confirmActiveNode],
  );
  useEffect(() => onRouteInvalidated(() => void confirmActiveNode()), [confirmActiveNode]);

  // A core that kept dying is left stopped by the back end, which has switched the system proxy
  // off itself: the connection is over, and the card says why (the exit status and the core's
  // last line on demand).
  useEffect(
    () =>
      subscribe('core-stopped', (event) => {
        if (platform !== 'desktop' || stateRef.current === 'disconnected') return;
        nextAttempt();
        guard.current = false;
        queued.current = null;
        proxyOn.current = false;
        const parsed = parseAppError(event.payload?.error);
        const details = [parsed.message, parsed.details].filter(Boolean).join('\n');
        setConnectionError({
          ...describeFailure(parsed),
          message: activeText('core_stopped_unexpectedly'),
          details: details || undefined,
        });
        setConnectionState('disconnected');
      }),
    [platform, nextAttempt, setConnectionState],
  );

  // "Disconnected" on the desktop never leaves the system proxy pointing at the core, whichever
  // way the state got there (a core that stopped during an attempt, too).
  useEffect(() => {
    if (platform === 'desktop' && connectionState === 'disconnected' && !guard.current) void systemProxyOff();
  }, [platform, connectionState, systemProxyOff]);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      attemptRef.current += 1;
      if (quickSwitchTimer.current) clearTimeout(quickSwitchTimer.current);
    };
  }, []);

  // The direct address, once per layout (and again when the user asks after a failure).
  useEffect(() => {
    let alive = true;
    setRealIpLookup('pending');
    command('get_real_ip').then(
      (info) => {
        if (!alive) return;
        setRealIp(info);
        setRealIpLookup('done');
      },
      () => alive && setRealIpLookup('failed'),
    );
    return () => {
      alive = false;
    };
  }, [realRound]);

  // Entering "connected": the ticker and the proxy address; leaving it resets the address. The
  // time counts from the user's Connect until the connection ends ("disconnected"): a core the
  // crash recovery starts again ("reconnecting", then "connected") carries on the user's
  // connection, and so does a switch of node ("connecting" while connected, and on phones and
  // TVs a quick switch that fell back to a full connect), which is not a new connection.
  useEffect(() => {
    if (connectionState === 'reconnecting') return;
    if (connectionState !== 'connected') {
      if (connectionState === 'disconnected') {
        startedAt.current = null;
        setConnectedSince(null);
      }
      setPortMove(null);
      setProxyIp(null);
      setProxyIpLookup('pending');
      return;
    }
    startedAt.current ??= Date.now();
    setConnectedSince(startedAt.current);
    let alive = true;
    // The core took another port than it was meant to: programs set to the usual one miss it.
    if (platform === 'desktop') {
      command('get_proxy_status').then(
        (status) => {
          if (!alive) return;
          const wanted = status?.mixedPortInUse;
          setPortMove(typeof wanted === 'number' && wanted !== status.mixedPort ? { wanted, used: status.mixedPort } : null);
        },
        () => undefined,
      );
    }
    let retry: ReturnType<typeof setTimeout> | null = null;
    const lookUp = async (clear: boolean) => {
      if (clear) await command('clear_ip_cache').catch(() => undefined);
      if (!alive) return;
      try {
        const info = await command('get_proxy_ip');
        if (!alive) return;
        setProxyIp(info);
        setProxyIpLookup('done');
      } catch {
        if (!alive) return;
        // Said at once; the desktop keeps asking in the background all the same.
        setProxyIpLookup('failed');
        if (platform === 'desktop') retry = setTimeout(() => void lookUp(false), PROXY_IP_RETRY_MS);
      }
    };
    setProxyIpLookup('pending');
    // A retry the user asked for goes out at once, past any cached failure.
    const asked = lookupAsked.current;
    lookupAsked.current = false;
    if (platform === 'desktop' || asked) void lookUp(true);
    else retry = setTimeout(() => void lookUp(true), 500);
    return () => {
      alive = false;
      if (retry) clearTimeout(retry);
    };
  }, [connectionState, platform, lookupRound]);

  const quickSwitch = useCallback(
    async (location: LocationChoice | undefined, node: NodeEntry): Promise<boolean> => {
      try {
        await command('wait_api_ready', { timeoutMs: QUICK_SWITCH_READY_MS });
        const result = await selectNodeInCore({ nodeName: node.name });
        if (!result.success) return false;
      } catch {
        return false;
      }
      showActive(location ?? AUTO_LOCATION, node);
      setProxyIp(null);
      setProxyIpLookup('pending');
      if (quickSwitchTimer.current) clearTimeout(quickSwitchTimer.current);
      quickSwitchTimer.current = setTimeout(async () => {
        await command('clear_ip_cache').catch(() => undefined);
        command('get_proxy_ip').then(
          (info) => {
            if (!mounted.current || stateRef.current !== 'connected') return;
            setProxyIp(info);
            setProxyIpLookup('done');
          },
          () => mounted.current && stateRef.current === 'connected' && setProxyIpLookup('failed'),
        );
      }, 1000);
      return true;
    },
    [showActive],
  );

  const connectDesktop = useCallback(
    async function connect(location: LocationChoice | undefined, node: NodeEntry | undefined): Promise<void> {
      if (guard.current) {
        // The latest choice wins; it is taken once the running attempt ends.
        queued.current = { location, node };
        return;
      }
      guard.current = true;
      const id = nextAttempt();
      const step = <T>(value: T): T => {
        if (attemptRef.current !== id || !mounted.current) throw new Abandoned();
        return value;
      };
      // A switch while connected keeps the working connection if the new node cannot be had.
      const previous = stateRef.current === 'connected' && proxyOn.current ? { ...activeRef.current } : null;
      let undo: RouteStep[] = [];
      let moved = false;
      lastRequest.current = { location, node };
      setConnectionError(null);
      setConnectionState('connecting');
      showActive(location ?? AUTO_LOCATION, node);
      // A running core that took the configuration on disk anew (a subscription refreshed since it
      // loaded its own): the previous route went with the old configuration.
      let reloaded = false;
      try {
        const status = step(await command('get_core_status'));
        if (!status.running) {
          invalidateRoute();
          // The page's own start after sign-in may be under way: it is joined, not repeated.
          step(await startCoreOnce(CORE_READY_TIMEOUT_MS));
          step(await command('reload_config'));
        } else if (step(await command('reload_config_if_changed'))) {
          reloaded = true;
          invalidateRoute();
        }
        const selected = step(await selectNodeInCore({ nodeName: node?.name }));
        undo = selected.undo;
        moved = selected.unrestored === true;
        if (!selected.success) throw selectFailed(selected);
        // "Connected" is claimed only once traffic passes the proxy.
        const ready = step(await command('verify_proxy_ready', { timeoutMs: PROXY_READY_TIMEOUT_MS }));
        if (ready !== true) throw new StepFailed(activeText('conn_proxy_not_ready'));
        await command('enable_system_proxy');
        proxyOn.current = true;
        if (attemptRef.current !== id || !mounted.current) {
          // Cancelled while the proxy was being turned on: turn it off again, after the fact.
          await systemProxyOff();
          return;
        }
        setConnectionState('connected');
      } catch (error) {
        if (attemptRef.current !== id || !mounted.current) return;
        if (previous && !moved && !reloaded) {
          // Traffic goes back to the previous node; only if it cannot is the connection ended.
          const back = await restoreRoute(undo).then(
            () => true,
            () => false,
          );
          if (attemptRef.current !== id || !mounted.current) return;
          if (back) {
            setConnectionError({ ...describeFailure(error), switchFailed: true });
            showActive(previous.location, previous.node);
            setConnectionState('connected');
            return;
          }
        }
        await systemProxyOff();
        if (attemptRef.current !== id || !mounted.current) return;
        setConnectionError(describeFailure(error));
        setConnectionState('disconnected');
        clearActive();
      } finally {
        if (attemptRef.current === id) {
          guard.current = false;
          const next = queued.current;
          queued.current = null;
          if (next && mounted.current) void connect(next.location, next.node);
        }
      }
    },
    [nextAttempt, setConnectionState, showActive, clearActive, systemProxyOff],
  );

  const connectWithVpn = useCallback(
    async (location: LocationChoice | undefined, node: NodeEntry | undefined) => {
      let os = { isAndroid: true, isIOS: false };
      if (platform === 'mobile') os = await detectMobileOs().catch(() => null).then((answer) => {
        if (!answer) throw new Abandoned();
        return answer;
      });
      const vpn = platform === 'tv' || os.isAndroid || os.isIOS;
      if (vpn && stateRef.current === 'connected' && node && (await quickSwitch(location, node))) return;

      const id = nextAttempt();
      const step = <T>(value: T): T => {
        if (attemptRef.current !== id || !mounted.current) throw new Abandoned();
        return value;
      };
      lastRequest.current = { location, node };
      setConnectionError(null);
      setConnectionState('connecting');
      showActive(location ?? AUTO_LOCATION, node);
      try {
        if (vpn) {
          const yaml = step(await configText());
          const started = step(
            await command(
              'plugin:vpn|startVpn',
              os.isIOS && platform === 'mobile' ? { yaml } : { nodeName: node?.name ?? null, configContent: yaml },
            ),
          );
          if (started && started.success === false) throw new StepFailed(activeText('conn_vpn_not_started'), started.message || undefined);
          step(await sleep(os.isIOS && platform === 'mobile' ? 2000 : 1500));
          const status = step(await command('plugin:vpn|getVpnStatus'));
          const acceptable =
            status.running === true ||
            status.status === 'connecting' ||
            (platform === 'mobile' && status.status === 'connected');
          if (!acceptable) throw new StepFailed(activeText('conn_vpn_not_running'), status.lastError || undefined);
          setConnectionState('connected');
          if (platform === 'tv' || os.isAndroid) {
            // The VPN runs whatever happens here; a node that could not be chosen is said, as the
            // core keeps its own choice.
            try {
              await command('wait_api_ready', { timeoutMs: CORE_READY_TIMEOUT_MS });
              const selected = await selectNodeInCore({ nodeName: node?.name });
              if (!selected.success && attemptRef.current === id && mounted.current && node) {
                setConnectionError(describeFailure(selectFailed(selected)));
              }
            } catch {
              // the core never answered: it keeps its own choice
            }
          }
          return;
        }
        const status = step(await command('get_core_status'));
        if (!status.running) {
          step(await startCoreOnce(CORE_READY_TIMEOUT_MS));
          step(await command('reload_config'));
        } else if (step(await command('reload_config_if_changed'))) {
          invalidateRoute();
        }
        if (node) {
          const selected = step(await selectNodeInCore({ nodeName: node.name }));
          if (!selected.success) setConnectionError(describeFailure(selectFailed(selected)));
        }
        await command('enable_system_proxy');
        if (attemptRef.current !== id || !mounted.current) {
          await command('disable_system_proxy').catch(() => undefined);
          return;
        }
        setConnectionState('connected');
      } catch (error) {
        if (attemptRef.current !== id || !mounted.current) return;
        setConnectionError(describeFailure(error));
        setConnectionState('disconnected');
        clearActive();
        // A phone shows nothing; a TV says why, since signing in again is the way out.
        if (error instanceof ConfigInvalid && platform === 'tv') onConfigInvalidRef.current?.();
      }
    },
    [platform, quickSwitch, nextAttempt, setConnectionState, showActive, clearActive],
  );

  const handleConnect = useCallback(
    async (location?: LocationChoice, node?: NodeEntry) => {
      if (platform === 'desktop') return connectDesktop(location, node);
      try {
        await connectWithVpn(location, node);
      } catch {
        // the phone's platform question failed: nothing changed
      }
    },
    [platform, connectDesktop, connectWithVpn],
  );

  const turnOff = useCallback(async () => {
    if (platform === 'desktop') {
      proxyOn.current = false;
      await command('disable_system_proxy').catch(() => undefined);
      return;
    }
    if (platform === 'tv') {
      await command('plugin:vpn|stopVpn').catch(() => undefined);
      return;
    }
    const os = await detectMobileOs().catch(() => ({ isAndroid: false, isIOS: false }));
    if (os.isAndroid || os.isIOS) await command('plugin:vpn|stopVpn').catch(() => undefined);
    else await command('disable_system_proxy').catch(() => undefined);
  }, [platform]);

  const stopHere = useCallback(() => {
    nextAttempt();
    guard.current = false;
    queued.current = null;
    setConnectionState('disconnected');
    setConnectionError(null);
    clearActive();
  }, [nextAttempt, setConnectionState, clearActive]);

  const handleDisconnect = useCallback(async () => {
    if (platform === 'desktop') {
      nextAttempt();
      await turnOff();
      stopHere();
      return;
    }
    stopHere();
    await sleep(100);
    await turnOff();
  }, [platform, nextAttempt, turnOff, stopHere]);

  const handleCancel = useCallback(async () => {
    nextAttempt();
    await turnOff();
    stopHere();
  }, [nextAttempt, turnOff, stopHere]);

  const resetState = useCallback(() => stopHere(), [stopHere]);

  const clearConnectingGuard = useCallback(() => {
    if (guard.current) nextAttempt();
    guard.current = false;
    queued.current = null;
  }, [nextAttempt]);

  const retryConnect = useCallback(
    () => handleConnect(lastRequest.current.location, lastRequest.current.node),
    [handleConnect],
  );

  const retryIpLookup = useCallback(() => {
    if (stateRef.current === 'connected') {
      lookupAsked.current = true;
      setLookupRound((round) => round + 1);
    }
    else setRealRound((round) => round + 1);
  }, []);

  return {
    connectionState,
    activeLocation,
    activeNode,
    connectionTime,
    connectedSince,
    realIp,
    proxyIp,
    realIpLookup,
    proxyIpLookup,
    retryIpLookup,
    connectionError,
    retryConnect,
    portMove,
    handleConnect,
    handleDisconnect,
    handleCancel,
    resetState,
    formatTime,
    setConnectionState,
    clearConnectingGuard,
  };
}
