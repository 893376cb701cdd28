// The shop's logic, shared by the compact shop screen and the desktop shop panel: plans, the
// chosen plan and period, the coupon, creating and paying the order, and gift cards.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

import {
  command,
  type CheckoutResult,
  type CouponCheck,
  type OrderDetail,
  type PaymentMethod,
  type Plan,
  type PricePeriod,
} from '../../shell/backend';
import { PLANS_CACHE_STORAGE_KEY } from '../../shell/branding';
import { formatDays } from '../../shell/i18n/intl';
import { activeLanguage } from '../../shell/i18n/translations';
import { readAccountAgain } from '../account/accountRefresh';
import { describeError, knownCause } from '../describeError';
import { formatPrice } from '../formatters';
import { useCacheUpdated } from '../useCacheUpdated';
import { OrderStatus } from './orderStatus';
import { availablePeriods, type PlanType } from './planUtils';
import { readOrderResults, useOrderPolling, watchedTradeNo } from './useOrderPolling';

export type PaymentStep = 'select' | 'detail' | 'payment' | 'checkout' | 'success';

export interface ShopToasts {
  success: (title: string, description?: string) => unknown;
  error: (title: string, description?: string, details?: string) => unknown;
}

export interface UseShopOptions {
  toast: ShopToasts;
  t?: (key: string) => string;
  useCache?: boolean;
  onPaymentSuccess?: () => void;
  isMobile?: boolean;
}

export const PLANS_CACHE_MS = 300_000;

/**
 * A panel's reason for a refused coupon or gift card: shown where it reads in the page's language
 * (the Chinese texts without a lookup), else only as the details.
 */
function panelReason(reason: string | null | undefined, t: ((key: string) => string) | undefined): { shown?: string; raw?: string } {
  if (!reason) return {};
  const shown = knownCause(reason, t ? activeLanguage() : 'zh-CN') ?? undefined;
  return { shown, raw: shown === reason ? undefined : reason };
}

/** Drops the back end's copy of the order list, so the next read asks the panel. */
export async function dropCachedOrders(): Promise<void> {
  try {
    await command('invalidate_cache', { key: 'orders' });
  } catch {
    // the next read is merely older
  }
}

const APP_SCHEMES = ['http://', 'https://', 'alipay://', 'weixin://'];

/** Shows the payment page: the app's own browser window on the desktop, else the system's opener. */
async function openPaymentPage(url: string, isMobile: boolean): Promise<boolean> {
  const attempts = isMobile ? (['open_external_url'] as const) : (['open_browser', 'open_external_url'] as const);
  for (const name of attempts) {
    try {
      await command(name, { url });
      return true;
    } catch {
      // the next way, if any
    }
  }
  return false;
}

function visiblePlans(list: unknown): Plan[] {
  return Array.isArray(list) ? (list as Plan[]).filter((plan) => Boolean(plan?.show)) : [];
}

function readPlansCache(now: number): Plan[] | null {
  try {
    const text = sessionStorage.getItem(PLANS_CACHE_STORAGE_KEY);
    if (!text) return null;
    const entry = JSON.parse(text) as { data?: unknown; timestamp?: unknown };
    if (typeof entry.timestamp !== 'number' || !Array.isArray(entry.data)) return null;
    if (now - entry.timestamp >= PLANS_CACHE_MS) return null;
    return entry.data as Plan[];
  } catch {
    return null;
  }
}

function writePlansCache(plans: Plan[]): void {
  try {
    sessionStorage.setItem(PLANS_CACHE_STORAGE_KEY, JSON.stringify({ data: plans, timestamp: Date.now() }));
  } catch {
    // storage full or unavailable: the next opening asks the panel again
  }
}

export function useShop({ toast, t, useCache = false, onPaymentSuccess, isMobile = false }: UseShopOptions) {
  const tr = useCallback((key: string, fallback: string) => (t ? t(key) : fallback), [t]);

  const [plans, setPlans] = useState<Plan[]>([]);
  const [loading, setLoading] = useState(true);
  const [selectedPlan, setSelectedPlan] = useState<Plan | null>(null);
  // Why the last order of the chosen plan failed: shown beside its buy button until the user acts.
  const [orderFailure, setOrderFailure] = useState<string | null>(null);
  const [selectedPeriod, setSelectedPeriod] = useState<PricePeriod>('month_price');
  const [planType, setPlanType] = useState<PlanType>('periodic');
  const [creating, setCreating] = useState(false);
  const [paymentStep, setPaymentStep] = useState<PaymentStep>('select');
  const [currentOrder, setCurrentOrder] = useState<OrderDetail | null>(null);
  const [paymentMethods, setPaymentMethods] = useState<PaymentMethod[]>([]);
  const [selectedPaymentMethod, setSelectedPaymentMethod] = useState<number | null>(null);
  const [checkoutResult, setCheckoutResult] = useState<CheckoutResult | null>(null);
  const [paymentLoading, setPaymentLoading] = useState(false);
  // False when neither a window nor the system could show the payment page (a headless run):
  // the checkout step then shows its address to copy or scan instead.
  const [paymentPageOpened, setPaymentPageOpened] = useState(true);
  const [pendingOrders, setPendingOrders] = useState<OrderDetail[]>([]);
  const [couponCode, setCouponCode] = useState('');
  const [couponLoading, setCouponLoading] = useState(false);
  const [couponResult, setCouponResult] = useState<CouponCheck | null>(null);
  const [showGiftCardModal, setShowGiftCardModal] = useState(false);
  const [giftCardCode, setGiftCardCode] = useState('');
  const [giftCardLoading, setGiftCardLoading] = useState(false);

  const toastRef = useRef(toast);
  toastRef.current = toast;
  const successRef = useRef(onPaymentSuccess);
  successRef.current = onPaymentSuccess;

  const checkPendingOrders = useCallback(async () => {
    try {
      const orders = await command('fetch_orders');
      setPendingOrders(orders.filter((order) => order.status === OrderStatus.Pending));
    } catch {
      // a background read; the list stays as it was
    }
  }, []);

  const handlePaid = useCallback(
    (order: OrderDetail) => {
      const title = tr('payment_success', '支付成功');
      const description = t ? `${t('order_no')} ${order.trade_no} ${t('order_paid')}` : `订单 ${order.trade_no} 已支付`;
      toastRef.current.success(title, description);
      setPaymentStep('success');
      void checkPendingOrders();
      successRef.current?.();
    },
    [t, tr, checkPendingOrders],
  );
  const { startPolling, stopPolling } = useOrderPolling({ onPaymentSuccess: handlePaid });

  const loadPlans = useCallback(
    async (force = false) => {
      if (useCache && !force) {
        const cached = readPlansCache(Date.now());
        if (cached) {
          setPlans(cached);
          setLoading(false);
          return;
        }
      }
      setLoading(true);
      try {
        if (force) {
          try {
            await command('invalidate_cache', { key: 'plans' });
          } catch {
            // the fetch below still asks
          }
        }
        const shown = visiblePlans(await command('fetch_plans'));
        setPlans(shown);
        if (useCache) writePlansCache(shown);
      } catch (error) {
        const { title, description, details } = describeError(error);
        toastRef.current.error(title, description, details);
      } finally {
        setLoading(false);
      }
    },
    [useCache],
  );

  useEffect(() => {
    void loadPlans();
    void checkPendingOrders();
  }, []);

  useCacheUpdated('plans', (data) => {
    const shown = visiblePlans(data);
    setPlans(shown);
    if (useCache) writePlansCache(shown);
    setLoading(false);
  });

  const clearCouponResult = useCallback(() => setCouponResult(null), []);

  const resetCoupon = useCallback(() => {
    setCouponCode('');
    setCouponResult(null);
  }, []);

  // A coupon is checked against one plan and period; an order that failed is news until the
  // user chooses again.
  useEffect(() => {
    resetCoupon();
    setOrderFailure(null);
  }, [selectedPlan, selectedPeriod, resetCoupon]);

  const filteredPlans = useMemo(() => plans.filter((plan) => availablePeriods(plan, planType).length > 0), [plans, planType]);
  const planCounts = useMemo(
    () => ({
      periodic: plans.filter((plan) => availablePeriods(plan, 'periodic').length > 0).length,
      onetime: plans.filter((plan) => availablePeriods(plan, 'onetime').length > 0).length,
    }),
    [plans],
  );

  // A plan type starts on its first period: the month for periodic plans, the one-off price otherwise.
  const choosePlanType = useCallback((type: PlanType) => {
    setPlanType(type);
    setSelectedPeriod(type === 'periodic' ? 'month_price' : 'onetime_price');
  }, []);

  const getAvailablePeriodsForPlan = useCallback((plan: Plan) => availablePeriods(plan, planType), [planType]);

  const handleSelectPlan = useCallback(
    (plan: Plan) => {
      setSelectedPlan(plan);
      const periods = availablePeriods(plan, planType);
      if (periods.length > 0 && !periods.includes(selectedPeriod)) setSelectedPeriod(periods[0]);
      setPaymentStep('detail');
    },
    [planType, selectedPeriod],
  );

  const resetPaymentFlow = useCallback(() => {
    stopPolling();
    setPaymentStep('select');
    setSelectedPlan(null);
    setCurrentOrder(null);
    setPaymentMethods([]);
    setSelectedPaymentMethod(null);
    setCheckoutResult(null);
    setPaymentPageOpened(true);
    setOrderFailure(null);
    resetCoupon();
  }, [stopPolling, resetCoupon]);

  const handleCheckCoupon = useCallback(async () => {
    const code = couponCode.trim();
    if (!selectedPlan || code === '') return;
    setCouponLoading(true);
    try {
      const result = await command('check_coupon', { planId: selectedPlan.id, code });
      setCouponResult(result);
      if (result.valid) {
        const discount =
          result.type === 1 && result.value
            ? `${tr('coupon_fixed_discount', '减免')} ¥${(result.value / 100).toFixed(2)}`
            : `${tr('coupon_discount', '折扣')} ${result.value ?? 0}%`;
        toastRef.current.success(tr('coupon_valid', '优惠码有效'), `${result.name ?? ''} - ${discount}`);
      } else {
        // The panel's reason, in the language where the client knows it, else under Details.
        const { shown, raw } = panelReason(result.error, t);
        toastRef.current.error(tr('coupon_invalid', '优惠码无效'), shown ?? (t ? undefined : '请检查优惠码是否正确'), raw);
      }
    } catch (error) {
      setCouponResult(null);
      const { description, details } = describeError(error);
      toastRef.current.error(tr('verify_failed', '验证失败'), description, details);
    } finally {
      setCouponLoading(false);
    }
  }, [couponCode, selectedPlan, t, tr]);

  const handleCreateOrder = useCallback(async () => {
    if (!selectedPlan) return;
    setOrderFailure(null);
    setCreating(true);
    try {
      // An order left pending would block the new one on the panel, except the one whose
      // payment is being watched: the user may still be paying it in the browser.
      const watched = watchedTradeNo();
      // The back end keeps the order list for minutes; an order created since would be missed
      // and the panel would refuse the new one while it is pending.
      await dropCachedOrders();
      const stale = (await command('fetch_orders')).filter(
        (order) => order.status === OrderStatus.Pending && order.trade_no !== watched,
      );
      for (const order of stale) {
        try {
          await command('cancel_order', { tradeNo: order.trade_no });
        } catch {
          // the panel may have closed it meanwhile
        }
      }
      if (stale.length > 0) {
        await dropCachedOrders();
        setPendingOrders([]);
      }
      const valid = couponResult?.valid === true;
      const tradeNo = await command('save_order', {
        planId: selectedPlan.id,
        period: selectedPeriod,
        couponCode: valid ? couponCode.trim() : null,
      });
      await dropCachedOrders();
      const order = await command('get_order_detail', { tradeNo });
      setCurrentOrder(order);
      if (order.total_amount === 0) {
        const methods = await command('get_payment_methods');
        if (methods.length > 0) await command('checkout_order', { tradeNo, method: methods[0].id });
        setPaymentStep('success');
        void checkPendingOrders();
        void readOrderResults();
        successRef.current?.();
      } else {
        setPaymentMethods(await command('get_payment_methods'));
        setPaymentStep('payment');
      }
    } catch (error) {
      const { title, description, details } = describeError(error);
      toastRef.current.error(tr('create_order_failed', '创建订单失败'), description, details);
      // The plan, its period and the coupon stay chosen: the user tries again or chooses anew.
      stopPolling();
      setCurrentOrder(null);
      setPaymentMethods([]);
      setOrderFailure(description ?? title);
    } finally {
      setCreating(false);
    }
  }, [selectedPlan, selectedPeriod, couponCode, couponResult, tr, checkPendingOrders, stopPolling]);

  const handleCheckout = useCallback(async () => {
    if (!currentOrder || selectedPaymentMethod === null) return;
    setPaymentLoading(true);
    const tradeNo = currentOrder.trade_no;
    try {
      const result = await command('checkout_order', { tradeNo, method: selectedPaymentMethod });
      setCheckoutResult(result);
      const data = result.data;
      if (result.payment_type === 'redirect' && data) {
        // The order is placed whether or not the page opens: the watcher runs either way.
        setPaymentPageOpened(await openPaymentPage(data, isMobile));
        startPolling(tradeNo);
        setPaymentStep('checkout');
      } else if (result.payment_type === 'qrcode' && data) {
        if (isMobile && APP_SCHEMES.some((scheme) => data.startsWith(scheme))) {
          // The code is on the screen to scan when the app link does not open.
          await command('open_external_url', { url: data }).catch(() => undefined);
        }
        startPolling(tradeNo);
        setPaymentStep('checkout');
      } else {
        // Nothing left to pay (the balance covered it): the order is complete now.
        setPaymentStep('success');
        void readOrderResults();
      }
    } catch (error) {
      const { description, details } = describeError(error);
      toastRef.current.error(tr('checkout_failed', '结算失败'), description, details);
    } finally {
      setPaymentLoading(false);
    }
  }, [currentOrder, selectedPaymentMethod, isMobile, startPolling, tr]);

  const handleRedeemGiftCard = useCallback(async () => {
    const code = giftCardCode.trim();
    if (code === '') return;
    setGiftCardLoading(true);
    try {
      const result = await command('redeem_gift_card', { code });
      if (result.success) {
        let message = tr('redeem_success', '兑换成功');
        const value = result.value;
        if (value !== undefined && value !== null) {
          if (result.type === 1) {
            message = t ? `${t('balance_recharged')} ${formatPrice(value)}` : `成功充值 ${formatPrice(value)}`;
          } else if (result.type === 2) {
            message = t ? `${t('days_extended')} ${formatDays(value, activeLanguage())}` : `成功延长 ${value} 天`;
          } else if (result.type === 3) {
            message = t ? `${t('traffic_added')} ${value} GB` : `成功增加 ${value} GB 流量`;
          }
        }
        toastRef.current.success(tr('redeem_success', '礼品卡兑换成功'), message);
        // The card changed the balance, the expiry or the traffic the screens show.
        void readAccountAgain();
        setGiftCardCode('');
        setShowGiftCardModal(false);
      } else {
        const { shown, raw } = panelReason(result.error, t);
        toastRef.current.error(tr('redeem_failed', '兑换失败'), shown ?? (t ? undefined : '请检查礼品卡代码是否正确'), raw);
      }
    } catch (error) {
      const { description, details } = describeError(error);
      toastRef.current.error(tr('redeem_failed', '兑换失败'), description, details);
    } finally {
      setGiftCardLoading(false);
    }
  }, [giftCardCode, t, tr]);

  return {
    plans,
    loading,
    selectedPlan,
    selectedPeriod,
    planType,
    creating,
    orderFailure,
    paymentStep,
    currentOrder,
    paymentMethods,
    selectedPaymentMethod,
    checkoutResult,
    paymentLoading,
    paymentPageOpened,
    pendingOrders,
    couponCode,
    couponLoading,
    couponResult,
    showGiftCardModal,
    giftCardCode,
    giftCardLoading,
    filteredPlans,
    planCounts,
    loadPlans,
    checkPendingOrders,
    handleSelectPlan,
    choosePlanType,
    handleCheckCoupon,
    handleCreateOrder,
    handleCheckout,
    handleRedeemGiftCard,
    resetCoupon,
    clearCouponResult,
    resetPaymentFlow,
    getAvailablePeriodsForPlan,
    setSelectedPlan,
    setSelectedPeriod,
    setPlanType,
    setSelectedPaymentMethod,
    setPaymentStep,
    setCouponCode,
    setShowGiftCardModal,
    setGiftCardCode,
    setCurrentOrder,
    setPaymentMethods,
  };
}

export type ShopState = ReturnType<typeof useShop>;
