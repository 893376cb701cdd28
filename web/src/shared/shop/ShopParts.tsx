// The parts the desktop shop and the compact shop tab draw alike. Each screen keeps its own
// sizes (the desktop's roomier, with hover states; the compact one's sized for a thumb) and its
// own texts: `text(key, chinese)` is the desktop's keyed lookup (its own Chinese wording in
// Chinese) and the compact tab's plain lookup, which ignores the Chinese.

import { ArrowLeft, Calendar, Check, Clock, Coins, Gauge, HardDrive, Loader2, Package, QrCode, ShoppingCart, Users, Wallet, Zap } from 'lucide-react';
import type { ButtonHTMLAttributes, ReactNode } from 'react';

import { type OrderDetail, type PaymentMethod, type Plan, type PricePeriod } from '../../shell/backend';
import { mergeClassNames } from '../format';
import { formatPlanTraffic, formatPrice } from '../formatters';
import { useCloseOnEscape } from '../overlays/closeOnEscape';
import { handlingFee, PaymentQr } from './PaymentQr';
import { PERIOD_LABELS, PERIOD_TEXT_KEYS, applyDiscount, availablePeriods, useFitScale, type PlanType } from './planUtils';
import type { ShopState } from './useShop';

export type ShopText = (key: string, chinese: string) => string;

/** For a screen whose texts are Chinese in every language. */
export const chineseText: ShopText = (_key, chinese) => chinese;

/** `desktop`: the window's shop; `compact`: the phone-sized shop tab. */
export type ShopSize = 'desktop' | 'compact';

const CHIP_STYLE = {
  desktop: { row: 'flex flex-wrap gap-2 text-xs', chip: 'inline-flex items-center gap-1 rounded-full bg-secondary px-2 py-1', icon: 'h-3.5 w-3.5' },
  compact: { row: 'flex flex-wrap gap-1.5 text-xs', chip: 'inline-flex items-center gap-1 rounded-full bg-secondary px-2 py-0.5', icon: 'h-3 w-3' },
};

/** A plan's traffic, device and speed limits as small chips. `tightSpeed` drops the space before "Mbps" where a card is narrow. */
export function PlanChips({ plan, text, size, tightSpeed = false }: { plan: Plan; text: ShopText; size: ShopSize; tightSpeed?: boolean }) {
  const style = CHIP_STYLE[size];
  return (
    <div className={style.row}>
      <span className={style.chip}>
        <Zap className={`${style.icon} text-yellow-500`} aria-hidden />
        {formatPlanTraffic(plan.transfer_enable)}
      </span>
      {plan.device_limit ? (
        <span className={style.chip}>
          <Users className={`${style.icon} text-blue-500`} aria-hidden />
          {plan.device_limit} {text('devices', '设备')}
        </span>
      ) : null}
      {plan.speed_limit ? (
        <span className={style.chip}>
          <Gauge className={`${style.icon} text-purple-500`} aria-hidden />
          {plan.speed_limit}
          {tightSpeed ? 'Mbps' : ' Mbps'}
        </span>
      ) : null}
    </div>
  );
}

/** A plan's description, scaled down (to three quarters at the least) to fit the box `className` sizes. */
export function FittedPlanText({ className, children }: { className: string; children: ReactNode }) {
  const { containerRef, contentRef, scale } = useFitScale({ minScale: 0.75 });
  return (
    <div ref={containerRef} className={className}>
      <div ref={contentRef} style={{ transform: `scale(${scale})`, transformOrigin: 'top left' }}>
        {children}
      </div>
    </div>
  );
}

export function periodText(text: ShopText, period: PricePeriod): string {
  return text(PERIOD_TEXT_KEYS[period], PERIOD_LABELS[period]);
}

const PERIOD_STYLE = {
  desktop: { row: 'flex flex-wrap gap-1.5', button: 'h-8 rounded-lg border border-border px-3 text-xs', idle: 'hover:bg-secondary' },
  compact: { row: 'grid grid-cols-3 gap-2', button: 'h-10 rounded-xl border border-border text-sm', idle: 'bg-card/60' },
};

/** The billing periods a plan is sold for, the chosen one pressed. */
export function PeriodPicker({ plan, shop, text, size }: { plan: Plan; shop: ShopState; text: ShopText; size: ShopSize }) {
  const style = PERIOD_STYLE[size];
  return (
    <div className={style.row}>
      {availablePeriods(plan, 'periodic').map((period) => (
        <button
          key={period}
          type="button"
          aria-pressed={shop.selectedPeriod === period}
          onClick={() => shop.setSelectedPeriod(period)}
          className={mergeClassNames(style.button, shop.selectedPeriod === period ? 'border-primary bg-primary text-primary-foreground' : style.idle)}
        >
          {periodText(text, period)}
        </button>
      ))}
    </div>
  );
}

const TYPE_STYLE = {
  desktop: { button: 'inline-flex h-9 items-center gap-2 rounded-xl px-4 text-sm transition-colors', idle: 'bg-secondary text-secondary-foreground hover:bg-secondary/80' },
  compact: { button: 'inline-flex h-9 flex-1 items-center justify-center gap-1.5 rounded-xl text-sm', idle: 'bg-secondary text-secondary-foreground' },
};

/** The two plan lists, by period and by amount, each with its number of plans. */
export function PlanTypeTabs(props: { shop: ShopState; text: ShopText; size: ShopSize; className: string; onChoose: (type: PlanType) => void }) {
  const { shop, text, size, className, onChoose } = props;
  const style = TYPE_STYLE[size];
  const tab = (type: PlanType, label: string, Icon: typeof Calendar, count: number) => (
    <button
      type="button"
      aria-pressed={shop.planType === type}
      onClick={() => onChoose(type)}
      className={mergeClassNames(style.button, shop.planType === type ? 'bg-primary text-primary-foreground' : style.idle)}
    >
      <Icon className="h-4 w-4" aria-hidden />
      {label}
      {count > 0 && <span className="text-xs opacity-80">{count}</span>}
    </button>
  );
  return (
    <div className={className}>
      {tab('periodic', text('periodic_plans', '按周期'), Calendar, shop.planCounts.periodic)}
      {tab('onetime', text('onetime_plans', '按量'), Package, shop.planCounts.onetime)}
    </div>
  );
}

/** A button that turns into a spinner while its request runs; `icon` stands beside the idle label. */
export function BusyButton({ busy, icon, children, ...rest }: ButtonHTMLAttributes<HTMLButtonElement> & { busy: boolean; icon?: ReactNode }) {
  return (
    <button type="button" {...rest}>
      {busy ? <Loader2 className="h-4 w-4 animate-spin" aria-hidden /> : icon}
      {children}
    </button>
  );
}

const SUMMARY_STYLE = {
  desktop: {
    list: 'grid grid-cols-[auto_1fr] gap-x-6 gap-y-2 rounded-xl border border-border bg-secondary/40 p-4 text-sm',
    tradeNo: 'text-right font-mono break-all',
    total: 'text-right text-lg font-bold text-primary',
  },
  compact: {
    list: 'grid grid-cols-[auto_1fr] gap-x-4 gap-y-2 rounded-2xl border border-border bg-card/70 p-4 text-sm',
    tradeNo: 'text-right font-mono text-xs break-all',
    total: 'text-right font-bold text-primary',
  },
};

/**
 * The order being paid: its number, plan and amount. `balanceLabel`: the line for what the account
 * balance paid, where the screen shows it.
 */
export function OrderSummary(props: { order: OrderDetail; text: ShopText; size: ShopSize; balanceLabel?: string; testId?: string }) {
  const { order, text, size, balanceLabel, testId } = props;
  const style = SUMMARY_STYLE[size];
  return (
    <dl className={style.list} data-testid={testId}>
      <dt className="text-muted-foreground">{text('order_no', '订单号')}</dt>
      <dd className={style.tradeNo}>{order.trade_no}</dd>
      <dt className="text-muted-foreground">{text('plan', '套餐')}</dt>
      <dd className="text-right">{order.plan?.name}</dd>
      {balanceLabel !== undefined && (order.balance_amount ?? 0) > 0 && (
        <>
          <dt className="text-muted-foreground">{balanceLabel}</dt>
          <dd className="text-right text-blue-500">-{formatPrice(order.balance_amount ?? 0)}</dd>
        </>
      )}
      <dt className="text-muted-foreground">{text('amount_due', '应付金额')}</dt>
      <dd className={style.total}>{formatPrice(order.total_amount)}</dd>
    </dl>
  );
}

const METHOD_STYLE = {
  desktop: {
    empty: 'py-6 text-center text-sm text-muted-foreground',
    list: 'grid grid-cols-2 gap-3',
    button: 'flex items-center gap-3 rounded-xl border border-border p-3 text-left text-sm hover:bg-secondary',
    icon: 'h-5 w-5 shrink-0 text-primary',
    body: 'min-w-0 flex-1',
    name: 'block truncate font-medium',
  },
  compact: {
    empty: 'py-8 text-center text-sm text-muted-foreground',
    list: 'flex flex-col gap-2',
    button: 'flex items-center gap-3 rounded-xl border border-border p-3 text-left text-sm',
    icon: 'h-5 w-5 text-primary',
    body: 'flex-1',
    name: 'block font-medium',
  },
};

export interface PaymentMethodListProps {
  methods: PaymentMethod[];
  selected: number | null;
  onSelect: (id: number) => void;
  text: ShopText;
  size: ShopSize;
  /** The list's own layout where the screen's width decides its columns. */
  listClassName?: string;
}

/** The panel's payment methods to choose from, each with its handling fee where it has one. */
export function PaymentMethodList({ methods, selected: selectedId, onSelect, text, size, listClassName }: PaymentMethodListProps) {
  const style = METHOD_STYLE[size];
  if (methods.length === 0) return <p className={style.empty}>{text('no_payment_methods', '暂无可用支付方式')}</p>;
  return (
    <div className={listClassName ?? style.list}>
      {methods.map((method) => {
        const selected = selectedId === method.id;
        return (
          <button
            key={method.id}
            type="button"
            aria-pressed={selected}
            onClick={() => onSelect(method.id)}
            className={mergeClassNames(style.button, selected && 'border-primary bg-primary/10')}
          >
            <Wallet className={style.icon} aria-hidden />
            <span className={style.body}>
              <span className={style.name}>{method.name}</span>
              {handlingFee(method) > 0 && (
                <span className="block text-xs text-muted-foreground">
                  {text('handling_fee', '手续费')} {method.handling_fee_percent}%
                </span>
              )}
            </span>
            {selected && <Check className="h-4 w-4 text-primary" aria-hidden />}
          </button>
        );
      })}
    </div>
  );
}

/** The code to scan with its prompt. */
export function ScanToPay({ data, text }: { data: string; text: ShopText }) {
  return (
    <>
      <p className="flex items-center gap-2 text-sm">
        <QrCode className="h-5 w-5 text-primary" aria-hidden />
        {text('scan_qrcode', '请扫描二维码完成支付')}
      </p>
      <PaymentQr data={data} alt={text('payment_qrcode', '支付二维码')} />
    </>
  );
}

/** Closing the gift-card dialog forgets the code typed; Escape closes it too. */
export function useGiftCardClose(shop: ShopState): () => void {
  const close = () => {
    shop.setShowGiftCardModal(false);
    shop.setGiftCardCode('');
  };
  useCloseOnEscape(close);
  return close;
}

const TILE_STYLE = {
  desktop: { tile: 'flex flex-col items-center gap-1 rounded-xl bg-secondary/60 py-3 text-xs', icon: 'h-5 w-5 text-orange-500' },
  compact: { tile: 'flex flex-col items-center gap-1 rounded-xl bg-secondary/60 px-1 py-2.5 text-center text-[11px] leading-tight', icon: 'h-4 w-4 text-orange-500' },
};

/** What a gift card can hold: balance, time, traffic. */
export function GiftCardTiles({ text, size, className }: { text: ShopText; size: ShopSize; className: string }) {
  const style = TILE_STYLE[size];
  const tiles = [
    { icon: Coins, label: text('add_balance', '充值余额') },
    { icon: Clock, label: text('extend_time', '延长时间') },
    { icon: HardDrive, label: text('add_traffic', '增加流量') },
  ];
  return (
    <div className={className}>
      {tiles.map(({ icon: Icon, label }) => (
        <div key={label} className={style.tile}>
          <Icon className={style.icon} aria-hidden />
          {label}
        </div>
      ))}
    </div>
  );
}

const DUE_STYLE = {
  desktop: { box: 'text-right', line: 'flex items-baseline justify-end gap-2', total: 'text-2xl font-bold text-primary' },
  compact: { box: undefined, line: 'flex items-baseline gap-2', total: 'text-xl font-bold text-primary' },
};

/** What the chosen plan costs for the chosen period, the valid coupon's discount taken off (the list price struck through beside it). */
export function AmountDue({ price, shop, text, size }: { price: number | null; shop: ShopState; text: ShopText; size: ShopSize }) {
  const style = DUE_STYLE[size];
  const coupon = shop.couponResult;
  const discounted = price !== null && coupon?.valid === true && Boolean(coupon.value);
  const payable = discounted ? applyDiscount(price, coupon.type ?? 2, coupon.value ?? 0) : price;
  return (
    <div className={style.box}>
      <p className="text-xs text-muted-foreground">{text('amount_due', '应付金额')}</p>
      <p className={style.line} data-testid="amount-due">
        {discounted && (
          <span className="text-sm text-muted-foreground line-through" data-testid={size === 'desktop' ? 'original-price' : undefined}>
            {formatPrice(price)}
          </span>
        )}
        <span className={style.total}>{payable === null ? '-' : formatPrice(payable)}</span>
      </p>
    </div>
  );
}

const BUY_STYLE = {
  desktop: 'inline-flex h-11 items-center gap-2 rounded-xl bg-primary px-6 text-sm font-medium text-primary-foreground hover:bg-primary/90 disabled:opacity-50',
  compact: 'inline-flex h-11 items-center gap-2 rounded-xl bg-primary px-5 text-sm font-medium text-primary-foreground disabled:opacity-50',
};

/** Orders the chosen plan; a period it is not sold for (`price` null) cannot be bought. */
export function BuyButton({ price, shop, text, size }: { price: number | null; shop: ShopState; text: ShopText; size: ShopSize }) {
  const button = (
    <BusyButton
      busy={shop.creating}
      icon={<ShoppingCart className="h-4 w-4" aria-hidden />}
      disabled={shop.creating || price === null}
      onClick={() => void shop.handleCreateOrder()}
      className={BUY_STYLE[size]}
    >
      {shop.creating ? text('processing', '处理中...') : text('buy_now', '立即购买')}
    </BusyButton>
  );
  if (!shop.orderFailure) return button;
  // A failed order says why beside the button it came from, until the user acts.
  return (
    <div className="flex min-w-0 flex-col items-end gap-1.5">
      <p role="alert" data-testid="order-failure" className="max-w-[300px] text-right text-xs break-words text-destructive">
        <span className="font-semibold">{text('create_order_failed', '创建订单失败')}</span>: {shop.orderFailure}
      </p>
      {button}
    </div>
  );
}

const CHECKOUT_STYLE = {
  desktop: {
    bar: 'flex items-center justify-end gap-3 border-t border-border px-6 py-4',
    cancel: 'h-10 rounded-xl border border-input px-5 text-sm hover:bg-secondary',
    paid: 'h-10 rounded-xl bg-primary px-5 text-sm font-medium text-primary-foreground hover:bg-primary/90',
  },
  compact: {
    bar: 'flex shrink-0 gap-3 border-t border-border p-4',
    cancel: 'h-11 flex-1 rounded-xl border border-input text-sm',
    paid: 'h-11 flex-1 rounded-xl bg-primary text-sm font-medium text-primary-foreground',
  },
};

/**
 * Leaving a payment in progress: give it up, or say it is paid (which reloads the plans, as the
 * purchase may have changed what is on sale). `cancelLabel`: each screen names giving up its own way.
 */
export function CheckoutActions({ shop, text, size, cancelLabel }: { shop: ShopState; text: ShopText; size: ShopSize; cancelLabel: string }) {
  const style = CHECKOUT_STYLE[size];
  return (
    <footer className={style.bar}>
      <button type="button" onClick={shop.resetPaymentFlow} className={style.cancel}>
        {cancelLabel}
      </button>
      <button
        type="button"
        onClick={() => {
          void shop.loadPlans();
          shop.resetPaymentFlow();
        }}
        className={style.paid}
      >
        {text('payment_completed', '已完成支付')}
      </button>
    </footer>
  );
}

/** The bar over a payment in progress: back to what was open before it, then the step's title. `inset`: the bar's side padding. */
export function PaymentHeader({ onBack, backLabel, inset, children }: { onBack: () => void; backLabel: string; inset: 'px-4' | 'px-6'; children: ReactNode }) {
  return (
    <header className={`drag-region flex h-16 shrink-0 items-center gap-3 border-b border-border ${inset}`}>
      <button type="button" onClick={onBack} className="inline-flex items-center gap-1 rounded-lg px-2 py-1 text-sm hover:bg-secondary">
        <ArrowLeft className="h-4 w-4" aria-hidden />
        {backLabel}
      </button>
      {children}
    </header>
  );
}
