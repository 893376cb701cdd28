// The user's orders: state, amounts and details; a pending order can be paid (method, payment
// page or QR code, then the shared payment watcher) or cancelled.

import {
  AlertCircle,
  AlertTriangle,
  CheckCircle2,
  ChevronDown,
  Clock,
  Copy,
  CreditCard,
  FileText,
  Loader2,
  Trash2,
  XCircle,
} from 'lucide-react';
import { AnimatePresence, motion } from 'motion/react';
import { useCallback, useEffect, useRef, useState, type ComponentType } from 'react';

import { command, type CheckoutResult, type OrderDetail, type PaymentMethod } from '../../shell/backend';
import { useKeyedText, useLanguage } from '../../shell/i18n/LanguageProvider';
import { activeLanguage, keyedText, lookupText } from '../../shell/i18n/translations';
import { mergeClassNames } from '../format';
import { formatPlanTraffic, formatPrice } from '../formatters';
import { formatDateTimeIn } from '../../shell/i18n/intl';
import { PaymentRedirect } from '../shop/PaymentQr';
import { isPricePeriod, PERIOD_LABELS, PERIOD_TEXT_KEYS, planPrice } from '../shop/planUtils';
import { PaymentHeader, PaymentMethodList, ScanToPay } from '../shop/ShopParts';
import { useOrderPolling } from '../shop/useOrderPolling';
import { dropCachedOrders } from '../shop/useShop';
import { useToast } from '../toast/ToastProvider';
import { useIsNarrowWindow } from '../useIsNarrowWindow';
import { AccountOverlayFrame } from './AccountOverlayFrame';
import { OverlayList } from './OverlayList';
import { useCloseOnEscape } from './closeOnEscape';
import { Tooltip } from '../ui/Tooltip';

interface Badge {
  /** Text table key. */
  label: string;
  className: string;
  icon: ComponentType<{ className?: string }>;
}

const BADGES: Record<number, Badge> = {
  0: { label: 'order_pending', className: 'bg-yellow-500/15 text-yellow-500', icon: Clock },
  1: { label: 'order_status_paid', className: 'bg-green-500/15 text-green-500', icon: CheckCircle2 },
  2: { label: 'order_cancelled', className: 'bg-red-500/15 text-red-500', icon: XCircle },
  3: { label: 'order_completed', className: 'bg-primary/15 text-primary', icon: CheckCircle2 },
  4: { label: 'order_redeemed', className: 'bg-purple-500/15 text-purple-500', icon: CheckCircle2 },
};
const UNKNOWN_BADGE: Badge = { label: 'unknown', className: 'bg-muted text-muted-foreground', icon: AlertCircle };

export function statusBadge(status: number): Badge {
  return Object.prototype.hasOwnProperty.call(BADGES, status) ? BADGES[status] : UNKNOWN_BADGE;
}

export function periodName(period: string, language: string = activeLanguage()): string {
  if (period === 'reset_price') return lookupText('period_reset', language);
  return isPricePeriod(period) ? keyedText(PERIOD_TEXT_KEYS[period], language, PERIOD_LABELS[period]) : period;
}

/** What a settled order cost: the plan's price for its period, else the order's own parts. */
export function orderAmount(order: OrderDetail): number {
  const price = order.plan && isPricePeriod(order.period) ? planPrice(order.plan, order.period) : null;
  if (price) return price;
  return (order.total_amount ?? 0) + (order.balance_amount ?? 0) + (order.discount_amount ?? 0);
}

const isPending = (order: OrderDetail) => order.status === 0;
const ignore = () => undefined;

function Detail({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-4 py-1 text-sm">
      <span className="text-muted-foreground">{label}</span>
      <span className="min-w-0 text-right">{children}</span>
    </div>
  );
}

function OrderCard({
  order,
  open,
  onToggle,
  onPay,
  onCancel,
}: {
  order: OrderDetail;
  open: boolean;
  onToggle: () => void;
  onPay: () => void;
  onCancel: () => void;
}) {
  const { t, tf, language } = useLanguage();
  const badge = statusBadge(order.status);
  const BadgeIcon = badge.icon;
  const pending = isPending(order);
  const total = order.total_amount ?? 0;
  const balance = order.balance_amount ?? 0;
  const discount = order.discount_amount ?? 0;
  const stop = (action: () => void) => (event: React.MouseEvent) => {
    event.stopPropagation();
    action();
  };
  return (
    <article className="rounded-xl border border-border bg-card/60" data-trade-no={order.trade_no}>
      <div role="button" tabIndex={0} onClick={onToggle} onKeyDown={(event) => event.key === 'Enter' && onToggle()} className="cursor-pointer p-4">
        <div className="flex items-center gap-2">
          <span className="min-w-0 font-medium break-words">{order.plan?.name ?? t('unknown_plan')}</span>
          <span className={mergeClassNames('inline-flex shrink-0 items-center gap-1 rounded-full px-2 py-0.5 text-xs', badge.className)} data-testid="order-status">
            <BadgeIcon className="h-3 w-3" />
            {t(badge.label)}
          </span>
          <span className="ml-auto flex shrink-0 items-center gap-2">
            {pending ? (
              <>
                <button
                  type="button"
                  onClick={stop(onPay)}
                  className="inline-flex h-7 items-center gap-1 rounded-lg bg-primary px-2.5 text-xs text-primary-foreground hover:bg-primary/90"
                >
                  <CreditCard className="h-3.5 w-3.5" aria-hidden />
                  {total > 0 ? tf('pay_amount', { amount: formatPrice(total) }) : t('go_pay')}
                </button>
                <Tooltip label={t('cancel_order')} align="end">
                  <button
                    type="button"
                    aria-label={t('cancel_order')}
                    onClick={stop(onCancel)}
                    className="rounded-lg p-1.5 text-muted-foreground hover:bg-red-500/10 hover:text-red-500"
                  >
                    <Trash2 className="h-4 w-4" aria-hidden />
                  </button>
                </Tooltip>
              </>
            ) : (
              <span className="text-sm font-semibold">{formatPrice(orderAmount(order))}</span>
            )}
            <ChevronDown className={mergeClassNames('h-4 w-4 text-muted-foreground transition-transform', open && 'rotate-180')} aria-hidden />
          </span>
        </div>
        <div className="mt-1 flex items-center justify-between text-xs text-muted-foreground">
          <span>{formatDateTimeIn(order.created_at, language)}</span>
          <span className="flex items-center gap-2">
            {periodName(order.period, language)}
            {total === 0 && balance > 0 && <span className="text-blue-500">{t('paid_from_balance')}</span>}
          </span>
        </div>
      </div>
      {open && (
        <div className="border-t border-border px-4 py-3">
          <Detail label={t('order_no')}>
            <span className="inline-flex items-center gap-1 font-mono text-xs break-all">
              {order.trade_no}
              <button
                type="button"
                aria-label={t('copy_order_no')}
                onClick={() => void navigator.clipboard?.writeText(order.trade_no).then(ignore, ignore)}
                className="rounded p-1 text-muted-foreground hover:bg-secondary hover:text-foreground"
              >
                <Copy className="h-3.5 w-3.5" aria-hidden />
              </button>
            </span>
          </Detail>
          {order.plan && <Detail label={t('plan_traffic')}>{formatPlanTraffic(order.plan.transfer_enable)}</Detail>}
          {discount > 0 && <Detail label={t('discount_amount')}>-{formatPrice(discount)}</Detail>}
          {balance > 0 && <Detail label={t('balance_deduction')}>-{formatPrice(balance)}</Detail>}
          {order.paid_at ? <Detail label={t('paid_at')}>{formatDateTimeIn(order.paid_at, language)}</Detail> : null}
          {pending && (
            <div className="mt-3 flex gap-2">
              <button type="button" onClick={onPay} className="h-9 flex-1 rounded-lg bg-primary text-sm text-primary-foreground hover:bg-primary/90">
                {total > 0 ? tf('go_pay_amount', { amount: formatPrice(total) }) : t('go_pay')}
              </button>
              <button type="button" onClick={onCancel} className="h-9 rounded-lg border border-red-500/60 px-4 text-sm text-red-500 hover:bg-red-500/10">
                {t('cancel')}
              </button>
            </div>
          )}
        </div>
      )}
    </article>
  );
}

export function OrdersOverlay({ onClose }: { onClose: () => void }) {
  const { t, tf } = useLanguage();
  const tk = useKeyedText();
  const toast = useToast();
  const narrow = useIsNarrowWindow();
  const [orders, setOrders] = useState<OrderDetail[]>([]);
  const [loading, setLoading] = useState(true);
  const [expanded, setExpanded] = useState<string | null>(null);
  const [payingTradeNo, setPayingTradeNo] = useState<string | null>(null);
  const [methods, setMethods] = useState<PaymentMethod[]>([]);
  const [selectedMethod, setSelectedMethod] = useState<number | null>(null);
  const [checkout, setCheckout] = useState<CheckoutResult | null>(null);
  const [paying, setPaying] = useState(false);
  const [cancelTradeNo, setCancelTradeNo] = useState<string | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const loadOrders = useCallback(async (fresh = false) => {
    setLoading(true);
    try {
      if (fresh) await dropCachedOrders();
      const list = await command('fetch_orders');
      if (mounted.current) setOrders(list);
    } catch {
      // the list keeps what it shows
    } finally {
      if (mounted.current) setLoading(false);
    }
  }, []);

  const closePaymentRef = useRef<() => void>(() => undefined);
  const { startPolling, stopPolling } = useOrderPolling({
    onPaymentSuccess: (order) => {
      toast.success(t('payment_success'), tf('order_paid_toast', { order: order.trade_no }));
      closePaymentRef.current();
    },
  });

  const closePayment = useCallback(() => {
    stopPolling();
    setPayingTradeNo(null);
    setMethods([]);
    setSelectedMethod(null);
    setCheckout(null);
    void loadOrders(true);
  }, [stopPolling, loadOrders]);
  closePaymentRef.current = closePayment;
  // Escape leaves the inner step first: the cancel question (not while it is being answered),
  // then the payment, then the list.
  useCloseOnEscape(closePayment, payingTradeNo !== null);
  useCloseOnEscape(() => {
    if (!cancelling) setCancelTradeNo(null);
  }, cancelTradeNo !== null);

  useEffect(() => {
    void loadOrders();
  }, [loadOrders]);

  const startPay = async (order: OrderDetail) => {
    setPayingTradeNo(order.trade_no);
    setSelectedMethod(null);
    setCheckout(null);
    try {
      const list = await command('get_payment_methods');
      if (mounted.current) setMethods(list);
    } catch (error) {
      toast.failure(t('payment_methods_failed'), error);
      setPayingTradeNo(null);
    }
  };

  const confirmPay = async () => {
    if (!payingTradeNo || selectedMethod === null) return;
    setPaying(true);
    const tradeNo = payingTradeNo;
    try {
      const result = await command('checkout_order', { tradeNo, method: selectedMethod });
      setCheckout(result);
      if (result.payment_type === 'redirect' && result.data) {
        await command('open_browser', { url: result.data });
        startPolling(tradeNo);
      } else if (result.payment_type === 'qrcode') {
        startPolling(tradeNo);
      }
    } catch (error) {
      toast.failure(t('checkout_failed'), error);
    } finally {
      setPaying(false);
    }
  };

  const confirmCancel = async () => {
    if (!cancelTradeNo) return;
    setCancelling(true);
    try {
      await command('cancel_order', { tradeNo: cancelTradeNo });
      await command('invalidate_cache', { key: 'orders' });
      toast.success(t('order_cancelled_toast'));
      setCancelTradeNo(null);
      void loadOrders();
    } catch (error) {
      toast.failure(t('cancel_failed'), error);
    } finally {
      setCancelling(false);
    }
  };

  const payingOrder = orders.find((order) => order.trade_no === payingTradeNo);

  return (
    <AccountOverlayFrame icon={FileText} title={t('my_orders')} onRefresh={() => void loadOrders(true)} loading={loading} onClose={onClose} testId="orders-overlay">
      <OverlayList
        loading={loading}
        empty={orders.length === 0}
        placeholders={4}
        placeholderClassName="h-20 animate-pulse rounded-xl bg-secondary/60"
        emptyView={<p className="py-16 text-center text-sm text-muted-foreground">{t('no_orders')}</p>}
      >
        <div className="flex flex-col gap-3">
          {orders.map((order) => (
            <OrderCard
              key={order.trade_no}
              order={order}
              open={expanded === order.trade_no}
              onToggle={() => setExpanded((current) => (current === order.trade_no ? null : order.trade_no))}
              onPay={() => void startPay(order)}
              onCancel={() => setCancelTradeNo(order.trade_no)}
            />
          ))}
        </div>
      </OverlayList>

      <AnimatePresence>
        {payingTradeNo && (
          <motion.div
            key="payment"
            className="absolute inset-0 z-10 flex flex-col bg-card text-card-foreground"
            initial={{ opacity: 0 }}
            animate={{ opacity: 1 }}
            exit={{ opacity: 0 }}
            data-testid="order-payment"
          >
            <PaymentHeader onBack={closePayment} backLabel={t('back')} inset="px-4">
              <h3 className="text-base font-semibold">{t(checkout ? 'complete_payment' : 'select_payment')}</h3>
            </PaymentHeader>
            <div className="flex-1 overflow-y-auto p-4">
              <dl className="mb-4 grid grid-cols-[auto_1fr] gap-x-6 gap-y-2 rounded-xl border border-border bg-secondary/40 p-4 text-sm">
                <dt className="text-muted-foreground">{t('order_no')}</dt>
                <dd className="text-right font-mono break-all">{payingTradeNo}</dd>
                <dt className="text-muted-foreground">{t('plan')}</dt>
                <dd className="text-right">{payingOrder?.plan?.name ?? t('unknown_plan')}</dd>
                <dt className="text-muted-foreground">{t('amount_due')}</dt>
                <dd className="text-right font-bold text-primary">{formatPrice(payingOrder?.total_amount ?? 0)}</dd>
              </dl>
              {!checkout ? (
                <section>
                  <h4 className="mb-3 text-sm font-medium">{t('select_payment')}</h4>
                  <PaymentMethodList
                    methods={methods}
                    selected={selectedMethod}
                    onSelect={setSelectedMethod}
                    text={tk}
                    size="desktop"
                    listClassName={mergeClassNames('grid gap-3', narrow ? 'grid-cols-1' : 'grid-cols-2')}
                  />
                </section>
              ) : checkout.payment_type === 'qrcode' && checkout.data ? (
                <section className="flex flex-col items-center gap-3 py-2">
                  <ScanToPay data={checkout.data} text={tk} />
                </section>
              ) : checkout.payment_type === 'redirect' && checkout.data ? (
                <PaymentRedirect url={checkout.data} />
              ) : (
                <section className="flex flex-col items-center gap-3 py-6 text-center">
                  <CheckCircle2 className="h-12 w-12 text-green-500" aria-hidden />
                  <p className="text-sm">{t('order_submitted')}</p>
                </section>
              )}
            </div>
            {!checkout && methods.length > 0 && (
              <footer className="border-t border-border p-4">
                <button
                  type="button"
                  disabled={selectedMethod === null || paying}
                  onClick={() => void confirmPay()}
                  className="inline-flex h-11 w-full items-center justify-center gap-2 rounded-xl bg-primary text-sm font-medium text-primary-foreground hover:bg-primary/90 disabled:opacity-50"
                >
                  {paying && <Loader2 className="h-4 w-4 animate-spin" aria-hidden />}
                  {t(paying ? 'processing' : 'confirm_payment')}
                </button>
              </footer>
            )}
            {checkout && (
              <footer className="border-t border-border p-4">
                <button type="button" onClick={closePayment} className="h-11 w-full rounded-xl bg-primary text-sm font-medium text-primary-foreground hover:bg-primary/90">
                  {t('payment_completed')}
                </button>
              </footer>
            )}
          </motion.div>
        )}
      </AnimatePresence>

      <AnimatePresence>
        {cancelTradeNo && (
          <motion.div
            key="cancel"
            className="absolute inset-0 z-20 flex items-center justify-center bg-black/50 p-6"
            initial={{ opacity: 0 }}
            animate={{ opacity: 1 }}
            exit={{ opacity: 0 }}
            onClick={() => !cancelling && setCancelTradeNo(null)}
          >
            <div
              role="alertdialog"
              aria-label={t('confirm_cancel_order')}
              onClick={(event) => event.stopPropagation()}
              className="w-full max-w-sm rounded-2xl bg-card p-6 text-center text-card-foreground shadow-2xl"
            >
              <AlertTriangle className="mx-auto mb-3 h-10 w-10 text-red-500" aria-hidden />
              <h3 className="text-base font-semibold">{t('confirm_cancel_order')}</h3>
              <p className="mt-2 text-sm text-muted-foreground">{t('confirm_cancel_order_desc')}</p>
              <p className="mt-3 rounded-lg bg-secondary/60 px-3 py-2 font-mono text-xs break-all">{cancelTradeNo}</p>
              <div className="mt-5 flex gap-3">
                <button type="button" disabled={cancelling} onClick={() => setCancelTradeNo(null)} className="h-10 flex-1 rounded-xl border border-input text-sm hover:bg-secondary disabled:opacity-50">
                  {t('keep_paying')}
                </button>
                <button
                  type="button"
                  disabled={cancelling}
                  onClick={() => void confirmCancel()}
                  className="inline-flex h-10 flex-1 items-center justify-center gap-2 rounded-xl bg-red-500 text-sm font-medium text-white hover:bg-red-600 disabled:opacity-50"
                >
                  {cancelling && <Loader2 className="h-4 w-4 animate-spin" aria-hidden />}
                  {t('confirm_cancel')}
                </button>
              </div>
            </div>
          </motion.div>
        )}
      </AnimatePresence>
    </AccountOverlayFrame>
  );
}

export default OrdersOverlay;
