// The one payment watcher of the page: after a checkout it asks the panel every 5 s whether the
// order is paid, for at most 15 minutes. Its state lives outside any screen, so it keeps watching
// after the shop or the orders overlay closes, and a new start replaces the running watch.

import { useCallback, useEffect, useRef } from 'react';

import { command, type OrderDetail, type UserInfo } from '../../shell/backend';
import { readAccountAgain } from '../account/accountRefresh';
import { subscriptionEvents } from '../subscriptionEvents';
import { OrderStatus } from './orderStatus';

export const POLL_INTERVAL_MS = 5_000;
export const POLL_LIMIT_MS = 900_000;

export interface OrderPollingCallbacks {
  onPaymentSuccess?: (order: OrderDetail) => void;
  onUserUpdated?: (user: UserInfo) => void;
}

interface Watch {
  tradeNo: string;
  timer: ReturnType<typeof setInterval>;
  startedAt: number;
  callbacks: () => OrderPollingCallbacks;
}

let watch: Watch | null = null;

/** The trade number being watched, if any. */
export function watchedTradeNo(): string | null {
  return watch?.tradeNo ?? null;
}

export function stopOrderPolling(): void {
  if (watch) clearInterval(watch.timer);
  watch = null;
}

/**
 * What a completed order changed, read again at once: the account (its plan, traffic and expiry
 * on every screen that shows them) and the subscription the plan gives. The user record, when
 * the panel answered.
 */
export async function readOrderResults(): Promise<UserInfo | null> {
  const user = await readAccountAgain();
  try {
    await command('fetch_and_save_subscription');
    subscriptionEvents.emit();
  } catch {
    // the node list keeps what it has
  }
  return user;
}

async function afterPayment(order: OrderDetail, callbacks: OrderPollingCallbacks): Promise<void> {
  // Order lists read afterwards show the order paid, not the back end's older copy.
  await command('invalidate_cache', { key: 'orders' }).catch(() => undefined);
  callbacks.onPaymentSuccess?.(order);
  const user = await readOrderResults();
  if (user) callbacks.onUserUpdated?.(user);
}

async function check(current: Watch): Promise<void> {
  let order: OrderDetail;
  try {
    order = await command('get_order_detail', { tradeNo: current.tradeNo });
  } catch {
    return; // not known to be paid yet; the next tick asks again
  }
  // An answer that arrives after this watch was stopped or replaced belongs to nobody.
  if (watch !== current) return;
  if (order.status === OrderStatus.Paid || order.status === OrderStatus.Completed) {
    stopOrderPolling();
    await afterPayment(order, current.callbacks());
  } else if (order.status === OrderStatus.Cancelled) {
    stopOrderPolling();
  }
}

export function startOrderPolling(tradeNo: string, callbacks: () => OrderPollingCallbacks): void {
  if (watch?.tradeNo === tradeNo) return;
  stopOrderPolling();
  const current: Watch = {
    tradeNo,
    startedAt: Date.now(),
    callbacks,
    timer: setInterval(() => {
      if (watch !== current) return;
      if (Date.now() - current.startedAt > POLL_LIMIT_MS) {
        stopOrderPolling();
        return;
      }
      void check(current);
    }, POLL_INTERVAL_MS),
  };
  watch = current;
  void check(current);
}

export function useOrderPolling(callbacks: OrderPollingCallbacks = {}) {
  const latest = useRef(callbacks);
  useEffect(() => {
    latest.current = callbacks;
  });
  const startPolling = useCallback((tradeNo: string) => startOrderPolling(tradeNo, () => latest.current), []);
  const stopPolling = useCallback(() => stopOrderPolling(), []);
  return { startPolling, stopPolling };
}
