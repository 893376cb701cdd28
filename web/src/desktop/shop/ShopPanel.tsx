// The desktop window's shop: plans in a grid, the bottom bar to pick a period, check a coupon and
// buy, the payment overlay, and the gift-card dialog. The logic is the shared shop hook's; this
// panel passes it no text lookup, so its messages are the Chinese ones, like every text here.

import { Check, CheckCircle2, CreditCard, Gift, Loader2, RefreshCw, ShoppingCart, Tag, X } from 'lucide-react';
import { AnimatePresence, motion } from 'motion/react';
import { useMemo } from 'react';

import { type Plan, type PricePeriod } from '../../shell/backend';
import { useKeyedText, useLanguage } from '../../shell/i18n/LanguageProvider';
import { mergeClassNames } from '../../shared/format';
import { formatPrice } from '../../shared/formatters';
import { useOssConfig } from '../../shared/OssConfig';
import { PaymentRedirect } from '../../shared/shop/PaymentQr';
import { PlanFeatures } from '../../shared/shop/PlanFeatures';
import { availablePeriods, discountLabel, parsePlanContent, planPrice, type PlanType } from '../../shared/shop/planUtils';
import { AmountDue, BusyButton, BuyButton, CheckoutActions, FittedPlanText, GiftCardTiles, OrderSummary, PaymentHeader, PaymentMethodList, PeriodPicker, PlanChips, PlanTypeTabs, ScanToPay, periodText, useGiftCardClose } from '../../shared/shop/ShopParts';
import { useShop, type ShopState } from '../../shared/shop/useShop';
import { useToast } from '../../shared/toast/ToastProvider';

export function giftCardShown(uiControl: unknown): boolean {
  if (uiControl === null || typeof uiControl !== 'object') return true;
  return (uiControl as { showGiftCard?: unknown }).showGiftCard !== false;
}

/** The period a card shows its price for. */
export function shownPeriod(plan: Plan, planType: PlanType, selectedPeriod: PricePeriod): PricePeriod {
  const periods = availablePeriods(plan, planType);
  if (planType === 'onetime') return periods[0] ?? 'onetime_price';
  if (periods.includes(selectedPeriod)) return selectedPeriod;
  return periods[0] ?? selectedPeriod;
}

export interface PlanCardProps {
  plan: Plan;
  isSelected: boolean;
  planType: PlanType;
  selectedPeriod: PricePeriod;
  onSelect: () => void;
}

export function PlanCard({ plan, isSelected, planType, selectedPeriod, onSelect }: PlanCardProps) {
  const tk = useKeyedText();
  const content = useMemo(() => parsePlanContent(plan.content), [plan.content]);
  const period = shownPeriod(plan, planType, selectedPeriod);
  const price = availablePeriods(plan, planType).length > 0 ? planPrice(plan, period) : null;
  return (
    <motion.button
      type="button"
      data-plan-id={plan.id}
      aria-pressed={isSelected}
      whileHover={{ scale: 1.01 }}
      onClick={onSelect}
      className={mergeClassNames(
        'relative flex flex-col gap-3 rounded-2xl border border-border bg-card/70 p-5 text-left text-card-foreground transition-colors',
        isSelected && 'border-primary bg-primary/10 shadow-lg shadow-primary/10',
      )}
    >
      {isSelected && (
        <span className="absolute -top-2 -right-2 flex h-6 w-6 items-center justify-center rounded-full bg-primary text-primary-foreground shadow">
          <Check className="h-3.5 w-3.5" aria-hidden />
        </span>
      )}
      <h3 className="text-lg font-semibold">{plan.name}</h3>
      <FittedPlanText className="max-h-[300px] overflow-hidden">
        <PlanFeatures content={content} className="text-sm text-muted-foreground" />
      </FittedPlanText>
      <PlanChips plan={plan} text={tk} size="desktop" />
      <div className="mt-auto flex items-baseline gap-1" data-testid="plan-price">
        {price === null ? (
          <span className="text-sm text-muted-foreground">{tk('unavailable_period', '该周期不可用')}</span>
        ) : (
          <>
            <span className="text-2xl font-bold text-primary">{formatPrice(price)}</span>
            <span className="text-sm text-muted-foreground">/{periodText(tk, period)}</span>
          </>
        )}
      </div>
    </motion.button>
  );
}

function BottomBar({ shop }: { shop: ShopState }) {
  const tk = useKeyedText();
  const plan = shop.selectedPlan;
  if (!plan) return null;
  const onetime = shop.planType === 'onetime';
  const base = planPrice(plan, onetime ? 'onetime_price' : shop.selectedPeriod);
  const coupon = shop.couponResult;
  const couponValid = coupon?.valid === true;
  return (
    <div className="border-t border-border bg-card/80 px-6 py-4 backdrop-blur" data-testid="shop-bottom-bar">
      <div className="mb-3 flex items-center gap-2">
        <div className="relative flex-1">
          <Tag className="pointer-events-none absolute top-1/2 left-3 h-4 w-4 -translate-y-1/2 text-muted-foreground" aria-hidden />
          <input
            value={shop.couponCode}
            disabled={couponValid}
            placeholder={tk('coupon_placeholder', '输入优惠码（可选）')}
            onChange={(event) => {
              shop.setCouponCode(event.target.value);
              if (shop.couponResult) shop.clearCouponResult();
            }}
            className={mergeClassNames(
              'h-9 w-full rounded-lg border border-input bg-background/60 pr-3 pl-9 text-sm text-foreground placeholder:text-muted-foreground focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none',
              couponValid && 'border-green-500/50 bg-green-500/10 text-green-500',
            )}
          />
        </div>
        {couponValid ? (
          <button type="button" onClick={shop.resetCoupon} className="h-9 rounded-lg border border-input px-4 text-sm hover:bg-secondary">
            {tk('clear', '清除')}
          </button>
        ) : (
          <BusyButton
            busy={shop.couponLoading}
            onClick={() => void shop.handleCheckCoupon()}
            disabled={shop.couponCode.trim() === '' || shop.couponLoading}
            className="inline-flex h-9 items-center gap-1 rounded-lg bg-secondary px-4 text-sm text-secondary-foreground hover:bg-secondary/80 disabled:opacity-50"
          >
            {tk('verify', '验证')}
          </BusyButton>
        )}
      </div>
      {couponValid && (
        <p className="-mt-1 mb-3 flex items-center gap-1 text-xs text-green-500" data-testid="coupon-applied">
          <Check className="h-3.5 w-3.5" aria-hidden />
          {coupon.name} ({discountLabel(coupon.type, coupon.value ?? 0)})
        </p>
      )}
      <div className="flex items-end justify-between gap-4">
        <div className="min-w-0">
          {onetime ? (
            <>
              <p className="mb-1 text-xs text-muted-foreground">{tk('selected_plan', '已选套餐')}</p>
              <p className="text-sm font-medium break-words">{plan.name}</p>
            </>
          ) : (
            <>
              <p className="mb-1 text-xs text-muted-foreground">{tk('select_period', '选择周期')}</p>
              <PeriodPicker plan={plan} shop={shop} text={tk} size="desktop" />
            </>
          )}
        </div>
        <div className="flex shrink-0 items-end gap-4">
          <AmountDue price={base} shop={shop} text={tk} size="desktop" />
          <BuyButton price={base} shop={shop} text={tk} size="desktop" />
        </div>
      </div>
    </div>
  );
}

function PaymentOverlay({ shop, onClose }: { shop: ShopState; onClose: () => void }) {
  const tk = useKeyedText();
  const order = shop.currentOrder;
  const result = shop.checkoutResult;
  const step = shop.paymentStep;
  const title = step === 'payment' ? tk('select_payment', '选择支付方式') : step === 'checkout' ? tk('complete_payment', '完成支付') : tk('order_complete', '订单完成');
  return (
    <motion.div
      className="absolute inset-0 z-30 flex flex-col rounded-2xl bg-card text-card-foreground"
      initial={{ opacity: 0 }}
      animate={{ opacity: 1 }}
      exit={{ opacity: 0 }}
      data-testid="payment-overlay"
    >
      <PaymentHeader onBack={shop.resetPaymentFlow} backLabel={tk('back', '返回')} inset="px-6">
        <h2 className="flex items-center gap-2 text-base font-semibold">
          <CreditCard className="h-5 w-5 text-primary" aria-hidden />
          {title}
        </h2>
      </PaymentHeader>
      <div className="flex-1 overflow-y-auto px-6 py-5">
        <div className="mx-auto flex max-w-xl flex-col gap-5">
          {order && <OrderSummary order={order} text={tk} size="desktop" balanceLabel={tk('balance_deduction', '余额抵扣')} testId="order-summary" />}
          {step === 'payment' && (
            <section>
              <h3 className="mb-3 text-sm font-medium">{tk('select_payment', '选择支付方式')}</h3>
              <PaymentMethodList methods={shop.paymentMethods} selected={shop.selectedPaymentMethod} onSelect={shop.setSelectedPaymentMethod} text={tk} size="desktop" />
            </section>
          )}
          {step === 'checkout' && result?.payment_type === 'qrcode' && result.data && (
            <section className="flex flex-col items-center gap-3 py-2">
              <ScanToPay data={result.data} text={tk} />
            </section>
          )}
          {step === 'checkout' && result?.payment_type === 'redirect' && result.data && <PaymentRedirect url={result.data} opened={shop.paymentPageOpened} />}
          {step === 'success' && (
            <section className="flex flex-col items-center gap-3 py-8 text-center">
              <CheckCircle2 className="h-16 w-16 text-green-500" aria-hidden />
              <p className="text-lg font-semibold">{tk('order_complete', '订单完成')}</p>
              <p className="text-sm text-muted-foreground">{tk('order_success_msg', '您的订单已通过余额支付完成')}</p>
              <button
                type="button"
                onClick={() => {
                  shop.resetPaymentFlow();
                  onClose();
                }}
                className="mt-2 h-10 rounded-xl bg-primary px-8 text-sm font-medium text-primary-foreground hover:bg-primary/90"
              >
                {tk('done', '完成')}
              </button>
            </section>
          )}
        </div>
      </div>
      {step === 'payment' && shop.paymentMethods.length > 0 && (
        <footer className="flex items-center justify-between border-t border-border px-6 py-4">
          <div>
            <p className="text-xs text-muted-foreground">{tk('amount_due', '应付金额')}</p>
            <p className="text-xl font-bold text-primary">{formatPrice(order?.total_amount ?? 0)}</p>
          </div>
          <BusyButton
            busy={shop.paymentLoading}
            icon={<CreditCard className="h-4 w-4" aria-hidden />}
            disabled={shop.selectedPaymentMethod === null || shop.paymentLoading}
            onClick={() => void shop.handleCheckout()}
            className="inline-flex h-11 items-center gap-2 rounded-xl bg-primary px-6 text-sm font-medium text-primary-foreground hover:bg-primary/90 disabled:opacity-50"
          >
            {shop.paymentLoading ? tk('processing', '处理中...') : tk('confirm_payment', '确认支付')}
          </BusyButton>
        </footer>
      )}
      {step === 'checkout' && (
        <CheckoutActions shop={shop} text={tk} size="desktop" cancelLabel={tk('cancel_order', '取消订单')} />
      )}
    </motion.div>
  );
}

function GiftCardModal({ shop }: { shop: ShopState }) {
  const tk = useKeyedText();
  const close = useGiftCardClose(shop);
  const blank = shop.giftCardCode.trim() === '';
  return (
    <motion.div
      className="absolute inset-0 z-40 flex items-center justify-center bg-black/60 p-6 backdrop-blur-sm"
      initial={{ opacity: 0 }}
      animate={{ opacity: 1 }}
      exit={{ opacity: 0 }}
      onClick={close}
      data-testid="gift-card-backdrop"
    >
      <div
        role="dialog"
        aria-label={tk('redeem_gift_card', '兑换礼品卡')}
        className="w-full max-w-md overflow-hidden rounded-2xl bg-card text-card-foreground shadow-2xl"
        onClick={(event) => event.stopPropagation()}
      >
        <div className="relative bg-gradient-to-r from-yellow-500 to-orange-500 px-6 py-5 text-white">
          <button type="button" aria-label={tk('close', '关闭')} onClick={close} className="absolute top-3 right-3 rounded-full p-1 hover:bg-white/20">
            <X className="h-4 w-4" aria-hidden />
          </button>
          <div className="flex items-center gap-3">
            <span className="flex h-12 w-12 items-center justify-center rounded-full bg-white/25">
              <Gift className="h-6 w-6" aria-hidden />
            </span>
            <div>
              <h3 className="text-lg font-semibold">{tk('redeem_gift_card', '兑换礼品卡')}</h3>
              <p className="text-xs text-white/90">{tk('gift_card_desc', '输入礼品卡代码兑换余额、时长或流量')}</p>
            </div>
          </div>
        </div>
        <div className="flex flex-col gap-4 p-6">
          <GiftCardTiles text={tk} size="desktop" className="grid grid-cols-3 gap-2" />
          <div className="relative">
            <Gift className="pointer-events-none absolute top-1/2 left-3 h-5 w-5 -translate-y-1/2 text-muted-foreground" aria-hidden />
            <input
              autoFocus
              value={shop.giftCardCode}
              placeholder={tk('gift_card_placeholder', '请输入礼品卡代码')}
              onChange={(event) => shop.setGiftCardCode(event.target.value.toUpperCase())}
              onKeyDown={(event) => {
                if (event.key === 'Enter' && !blank && !shop.giftCardLoading) void shop.handleRedeemGiftCard();
              }}
              className="h-12 w-full rounded-xl border border-input bg-background/60 pr-3 pl-11 font-mono text-base tracking-wider text-foreground placeholder:font-sans placeholder:tracking-normal placeholder:text-muted-foreground focus-visible:ring-2 focus-visible:ring-orange-400 focus-visible:outline-none"
            />
          </div>
          <div className="flex gap-3">
            <button type="button" disabled={shop.giftCardLoading} onClick={close} className="h-11 flex-1 rounded-xl border border-input text-sm hover:bg-secondary disabled:opacity-50">
              {tk('cancel', '取消')}
            </button>
            <BusyButton
              busy={shop.giftCardLoading}
              icon={<Gift className="h-4 w-4" aria-hidden />}
              disabled={blank || shop.giftCardLoading}
              onClick={() => void shop.handleRedeemGiftCard()}
              className="inline-flex h-11 flex-1 items-center justify-center gap-2 rounded-xl bg-gradient-to-r from-yellow-500 to-orange-500 text-sm font-medium text-white disabled:opacity-50"
            >
              {shop.giftCardLoading ? tk('redeeming', '兑换中...') : tk('redeem', '立即兑换')}
            </BusyButton>
          </div>
        </div>
      </div>
    </motion.div>
  );
}

function PlaceholderCard() {
  return <div className="h-56 animate-pulse rounded-2xl bg-secondary/60" />;
}

export function ShopPanel({ onClose }: { onClose: () => void }) {
  const tk = useKeyedText();
  const { language, t } = useLanguage();
  const toast = useToast();
  // The shop's messages keep their Chinese wording in Chinese and follow the text table otherwise.
  const shop = useShop({ toast, t: language === 'zh-CN' ? undefined : t });
  const { config } = useOssConfig();
  const showGift = giftCardShown(config?.uiControl);

  // The desktop keeps the chosen plan in the bottom bar; another type's list may not hold it.
  const chooseType = (type: PlanType) => {
    shop.choosePlanType(type);
    shop.setSelectedPlan(null);
  };
  const choosePlan = (plan: Plan) => {
    shop.setSelectedPlan(plan);
    const periods = availablePeriods(plan, shop.planType);
    if (periods.length > 0 && !periods.includes(shop.selectedPeriod)) shop.setSelectedPeriod(periods[0]);
  };
  const overlayOpen = shop.paymentStep !== 'select' && shop.paymentStep !== 'detail';

  return (
    <section
      aria-label={tk('shop_title', '购买套餐')}
      data-testid="shop-panel"
      className="relative flex h-full w-full flex-col overflow-hidden rounded-2xl border border-border bg-card text-card-foreground shadow-2xl"
    >
      <header className="drag-region flex h-16 shrink-0 items-center justify-between border-b border-border px-6">
        <h2 className="flex items-center gap-2 text-base font-semibold">
          <ShoppingCart className="h-5 w-5 text-primary" aria-hidden />
          {tk('shop_title', '购买套餐')}
        </h2>
        <div className="flex items-center gap-2">
          {showGift && (
            <button
              type="button"
              onClick={() => shop.setShowGiftCardModal(true)}
              className="inline-flex h-8 items-center gap-1.5 rounded-lg bg-gradient-to-r from-yellow-500/15 to-orange-500/15 px-3 text-sm text-orange-500 hover:from-yellow-500/25 hover:to-orange-500/25"
            >
              <Gift className="h-4 w-4" aria-hidden />
              {tk('gift_card', '礼品卡')}
            </button>
          )}
          <button
            type="button"
            aria-label={tk('refresh', '刷新')}
            disabled={shop.loading}
            onClick={() => void shop.loadPlans(true)}
            className="rounded-lg p-2 text-muted-foreground hover:bg-secondary hover:text-foreground disabled:opacity-50"
          >
            {shop.loading ? <Loader2 className="h-4 w-4 animate-spin" aria-hidden /> : <RefreshCw className="h-4 w-4" aria-hidden />}
          </button>
          <button type="button" aria-label={tk('close', '关闭')} onClick={onClose} className="rounded-lg p-2 text-muted-foreground hover:bg-secondary hover:text-foreground">
            <X className="h-4 w-4" aria-hidden />
          </button>
        </div>
      </header>
      <PlanTypeTabs shop={shop} text={tk} size="desktop" className="flex gap-2 px-6 pt-4" onChoose={chooseType} />
      <div className="flex-1 overflow-y-auto px-6 py-4">
        {shop.loading ? (
          <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
            {[0, 1, 2, 3].map((index) => (
              <PlaceholderCard key={index} />
            ))}
          </div>
        ) : shop.filteredPlans.length === 0 ? (
          <p className="py-16 text-center text-sm text-muted-foreground">{shop.planType === 'onetime' ? tk('no_onetime_plans', '暂无按量套餐') : tk('no_periodic_plans', '暂无周期套餐')}</p>
        ) : (
          <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
            {shop.filteredPlans.map((plan) => (
              <PlanCard
                key={plan.id}
                plan={plan}
                isSelected={shop.selectedPlan?.id === plan.id}
                planType={shop.planType}
                selectedPeriod={shop.selectedPeriod}
                onSelect={() => choosePlan(plan)}
              />
            ))}
          </div>
        )}
      </div>
      {shop.selectedPlan && shop.paymentStep === 'select' && <BottomBar shop={shop} />}
      <AnimatePresence>{overlayOpen && <PaymentOverlay shop={shop} onClose={onClose} />}</AnimatePresence>
      <AnimatePresence>{shop.showGiftCardModal && <GiftCardModal shop={shop} />}</AnimatePresence>
    </section>
  );
}

export default ShopPanel;
