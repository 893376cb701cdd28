// The compact frame's shop tab: one step at a time (plans, plan details, payment method,
// payment, done), with the gift-card dialog over any of them. Plans are cached in the session
// for five minutes.

import { ArrowLeft, Check, CheckCircle2, ExternalLink, Gift, ShoppingCart, Tag, X, XCircle } from 'lucide-react';
import { AnimatePresence, motion } from 'motion/react';
import { useMemo, type ReactNode } from 'react';

import { command, type Plan } from '../../shell/backend';
import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { PullToRefresh } from '../compact/PullToRefresh';
import { mergeClassNames } from '../format';
import { formatPrice } from '../formatters';
import { useOssConfig } from '../OssConfig';
import { useToast } from '../toast/ToastProvider';
import { PaymentAddressFallback } from './PaymentQr';
import { PlanFeatures } from './PlanFeatures';
import { availablePeriods, parsePlanContent, planPrice, type PlanType } from './planUtils';
import { AmountDue, BusyButton, BuyButton, CheckoutActions, FittedPlanText, GiftCardTiles, OrderSummary, PaymentMethodList, PeriodPicker, PlanChips, PlanTypeTabs, ScanToPay, periodText, useGiftCardClose } from './ShopParts';
import { useShop, type ShopState } from './useShop';
import { Tooltip } from '../ui/Tooltip';

const ignore = () => undefined;

/** The price a compact plan card shows, and for which period. */
export function cardPrice(plan: Plan, planType: PlanType) {
  if (planType === 'onetime') return { period: 'onetime_price' as const, price: planPrice(plan, 'onetime_price') };
  const period = planPrice(plan, 'month_price') !== null ? 'month_price' : (availablePeriods(plan, 'periodic')[0] ?? 'month_price');
  return { period, price: planPrice(plan, period) };
}

function Step({ id, children }: { id: string; children: ReactNode }) {
  const success = id === 'success';
  return (
    <motion.div
      key={id}
      data-step={id}
      className="absolute inset-0 flex flex-col"
      initial={success ? { opacity: 0, scale: 0.9 } : { opacity: 0, x: 40 }}
      animate={success ? { opacity: 1, scale: 1 } : { opacity: 1, x: 0 }}
      exit={{ opacity: 0, x: -40 }}
      transition={{ duration: 0.2 }}
    >
      {children}
    </motion.div>
  );
}

function StepHeader({ title, onBack, children }: { title: ReactNode; onBack?: () => void; children?: ReactNode }) {
  return (
    <header className="drag-region flex h-14 shrink-0 items-center gap-2 px-4">
      {onBack && (
        <button type="button" aria-label="back" onClick={onBack} className="rounded-lg p-1.5 hover:bg-secondary">
          <ArrowLeft className="h-5 w-5" aria-hidden />
        </button>
      )}
      <h2 className="flex min-w-0 flex-1 items-center gap-2 text-lg font-semibold">{title}</h2>
      {children}
    </header>
  );
}

function CompactPlanCard({ plan, planType, t, onSelect }: { plan: Plan; planType: PlanType; t: (key: string) => string; onSelect: () => void }) {
  const content = useMemo(() => parsePlanContent(plan.content), [plan.content]);
  const strip = content.type === 'html' ? '' : content.features.slice(0, 2).map((feature) => feature.text).join(' · ');
  const { period, price } = cardPrice(plan, planType);
  return (
    <button type="button" data-plan-id={plan.id} onClick={onSelect} className="flex w-full items-center gap-3 rounded-2xl border border-border bg-card/70 p-4 text-left active:scale-[0.99]">
      <div className="min-w-0 flex-1">
        <h3 className="truncate font-semibold">{plan.name}</h3>
        <div className="mt-1.5">
          <PlanChips plan={plan} text={t} size="compact" tightSpeed />
        </div>
        <FittedPlanText className="mt-1.5 h-8 overflow-hidden text-xs text-muted-foreground">{strip}</FittedPlanText>
      </div>
      <div className="shrink-0 text-right">
        <p className="text-lg font-bold text-primary">{price === null ? '-' : formatPrice(price)}</p>
        <p className="text-xs text-muted-foreground">/{periodText(t, period)}</p>
      </div>
    </button>
  );
}

function SelectStep({ shop, t, showGift }: { shop: ShopState; t: (key: string) => string; showGift: boolean }) {
  return (
    <>
      <StepHeader
        title={
          <>
            <ShoppingCart className="h-5 w-5 text-primary" aria-hidden />
            {t('shop_title')}
          </>
        }
      >
        {showGift && (
          <Tooltip label={t('gift_card')} align="end">
            <button type="button" aria-label={t('gift_card')} onClick={() => shop.setShowGiftCardModal(true)} className="rounded-lg p-2 text-orange-500 hover:bg-secondary">
              <Gift className="h-5 w-5" aria-hidden />
            </button>
          </Tooltip>
        )}
      </StepHeader>
      <PullToRefresh onRefresh={() => shop.loadPlans(true)} disabled={shop.loading} className="h-auto min-h-0 flex-1 px-4 pb-4">
        <PlanTypeTabs shop={shop} text={t} size="compact" className="mb-3 flex gap-2" onChoose={shop.choosePlanType} />
        {shop.loading && shop.filteredPlans.length === 0 ? (
          <div className="flex flex-col gap-3">
            {[0, 1, 2].map((index) => (
              <div key={index} className="h-24 animate-pulse rounded-2xl bg-secondary/60" />
            ))}
          </div>
        ) : shop.filteredPlans.length === 0 ? (
          <p className="py-16 text-center text-sm text-muted-foreground">{t(shop.planType === 'onetime' ? 'no_onetime_plans' : 'no_periodic_plans')}</p>
        ) : (
          <div className="flex flex-col gap-3">
            {shop.filteredPlans.map((plan) => (
              <CompactPlanCard key={plan.id} plan={plan} planType={shop.planType} t={t} onSelect={() => shop.handleSelectPlan(plan)} />
            ))}
          </div>
        )}
      </PullToRefresh>
    </>
  );
}

function DetailStep({ shop, t }: { shop: ShopState; t: (key: string) => string }) {
  const plan = shop.selectedPlan;
  const content = useMemo(() => parsePlanContent(plan?.content), [plan?.content]);
  if (!plan) return null;
  const price = planPrice(plan, shop.planType === 'onetime' ? 'onetime_price' : shop.selectedPeriod);
  const coupon = shop.couponResult;
  return (
    <>
      <StepHeader title={t('plan_details')} onBack={() => shop.setPaymentStep('select')} />
      <div className="mobile-scroll-container min-h-0 flex-1 px-4 pb-4">
        <div className="rounded-2xl border border-border bg-card/70 p-4">
          <h3 className="text-lg font-semibold">{plan.name}</h3>
          <div className="mt-2">
            <PlanChips plan={plan} text={t} size="compact" />
          </div>
          <PlanFeatures content={content} className="mt-3 text-sm" />
        </div>
        {shop.planType === 'periodic' && (
          <section className="mt-4">
            <h4 className="mb-2 text-sm font-medium">{t('select_period')}</h4>
            <PeriodPicker plan={plan} shop={shop} text={t} size="compact" />
          </section>
        )}
      </div>
      <footer className="shrink-0 border-t border-border bg-card/80 p-4">
        <div className="flex gap-2">
          <div className="relative flex-1">
            <Tag className="pointer-events-none absolute top-1/2 left-3 h-4 w-4 -translate-y-1/2 text-muted-foreground" aria-hidden />
            <input
              value={shop.couponCode}
              placeholder={t('coupon_placeholder')}
              onChange={(event) => shop.setCouponCode(event.target.value)}
              className="h-10 w-full rounded-xl border border-input bg-background/60 pr-8 pl-9 text-sm placeholder:text-muted-foreground focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none"
            />
            {shop.couponCode !== '' && (
              <button type="button" aria-label={t('clear')} onClick={shop.resetCoupon} className="absolute top-1/2 right-2 -translate-y-1/2 rounded p-1 text-muted-foreground">
                <X className="h-3.5 w-3.5" aria-hidden />
              </button>
            )}
          </div>
          <BusyButton
            busy={shop.couponLoading}
            disabled={shop.couponCode.trim() === '' || shop.couponLoading}
            onClick={() => void shop.handleCheckCoupon()}
            className="inline-flex h-10 items-center gap-1 rounded-xl bg-secondary px-4 text-sm disabled:opacity-50"
          >
            {t('verify')}
          </BusyButton>
        </div>
        {coupon && (
          <p className={mergeClassNames('mt-1.5 flex items-center gap-1 text-xs', coupon.valid ? 'text-green-500' : 'text-red-500')}>
            {coupon.valid ? <Check className="h-3.5 w-3.5" aria-hidden /> : <XCircle className="h-3.5 w-3.5" aria-hidden />}
            {coupon.valid
              ? coupon.type === 1
                ? `${t('coupon_fixed_discount')} ¥${((coupon.value ?? 0) / 100).toFixed(2)}`
                : `${t('coupon_discount')} ${coupon.value ?? 0}%`
              : coupon.error || t('coupon_invalid')}
          </p>
        )}
        <div className="mt-3 flex items-center justify-between gap-3">
          <AmountDue price={price} shop={shop} text={t} size="compact" />
          <BuyButton price={price} shop={shop} text={t} size="compact" />
        </div>
      </footer>
    </>
  );
}

function PaymentStepView({ shop, t }: { shop: ShopState; t: (key: string) => string }) {
  return (
    <>
      <StepHeader title={t('select_payment')} onBack={shop.resetPaymentFlow} />
      <div className="mobile-scroll-container flex min-h-0 flex-1 flex-col gap-4 px-4 pb-4">
        {shop.currentOrder && <OrderSummary order={shop.currentOrder} text={t} size="compact" />}
        <PaymentMethodList methods={shop.paymentMethods} selected={shop.selectedPaymentMethod} onSelect={shop.setSelectedPaymentMethod} text={t} size="compact" />
      </div>
      <footer className="shrink-0 border-t border-border p-4">
        <BusyButton
          busy={shop.paymentLoading}
          disabled={shop.selectedPaymentMethod === null || shop.paymentLoading}
          onClick={() => void shop.handleCheckout()}
          className="inline-flex h-11 w-full items-center justify-center gap-2 rounded-xl bg-primary text-sm font-medium text-primary-foreground disabled:opacity-50"
        >
          {shop.paymentLoading ? t('processing') : t('confirm_payment')}
        </BusyButton>
      </footer>
    </>
  );
}

function CheckoutStep({ shop, t }: { shop: ShopState; t: (key: string) => string }) {
  const result = shop.checkoutResult;
  return (
    <>
      <StepHeader title={t('complete_payment')} onBack={shop.resetPaymentFlow} />
      <div className="mobile-scroll-container flex min-h-0 flex-1 flex-col items-center gap-4 px-4 pb-4">
        {result?.payment_type === 'qrcode' && result.data && <ScanToPay data={result.data} text={t} />}
        {result?.payment_type === 'redirect' && result.data && !shop.paymentPageOpened && <PaymentAddressFallback url={result.data} />}
        {result?.payment_type === 'redirect' && shop.paymentPageOpened && (
          <div className="flex flex-col items-center gap-3 py-6 text-center">
            <ExternalLink className="h-10 w-10 text-primary" aria-hidden />
            <p className="text-sm">{t('payment_page_opened')}</p>
            <button
              type="button"
              onClick={() => command('open_external_url', { url: result.data ?? '' }).then(ignore, ignore)}
              className="h-10 rounded-xl border border-input px-4 text-sm"
            >
              {t('reopen_payment')}
            </button>
          </div>
        )}
      </div>
      <CheckoutActions shop={shop} text={t} size="compact" cancelLabel={t('cancel')} />
    </>
  );
}

function SuccessStep({ shop, t }: { shop: ShopState; t: (key: string) => string }) {
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-3 p-6 text-center">
      <CheckCircle2 className="h-20 w-20 text-green-500" aria-hidden />
      <p className="text-xl font-semibold">{t('order_complete')}</p>
      <p className="text-sm text-muted-foreground">{t('order_success_msg')}</p>
      <button type="button" onClick={shop.resetPaymentFlow} className="mt-3 h-11 rounded-xl bg-primary px-10 text-sm font-medium text-primary-foreground">
        {t('done')}
      </button>
    </div>
  );
}

function GiftCardDialog({ shop, t }: { shop: ShopState; t: (key: string) => string }) {
  const close = useGiftCardClose(shop);
  return (
    <motion.div
      className="absolute inset-0 z-40 flex items-center justify-center bg-black/60 p-4 backdrop-blur-sm"
      initial={{ opacity: 0 }}
      animate={{ opacity: 1 }}
      exit={{ opacity: 0 }}
      onClick={close}
    >
      <div role="dialog" aria-label={t('redeem_gift_card')} onClick={(event) => event.stopPropagation()} className="w-full max-w-sm rounded-2xl bg-card p-5 text-card-foreground shadow-2xl">
        <div className="mb-2 flex items-center gap-2">
          <Gift className="h-5 w-5 text-orange-500" aria-hidden />
          <h3 className="flex-1 font-semibold">{t('redeem_gift_card')}</h3>
          <button type="button" aria-label="close" onClick={close} className="rounded p-1 text-muted-foreground">
            <X className="h-4 w-4" aria-hidden />
          </button>
        </div>
        <p className="mb-4 text-xs text-muted-foreground">{t('gift_card_desc')}</p>
        <GiftCardTiles text={t} size="compact" className="mb-4 grid grid-cols-3 gap-2" />
        <input
          value={shop.giftCardCode}
          placeholder={t('gift_card_placeholder')}
          onChange={(event) => shop.setGiftCardCode(event.target.value.toUpperCase())}
          className="mb-3 h-12 w-full rounded-xl border border-input bg-background/60 px-3 text-center font-mono tracking-wider placeholder:font-sans placeholder:tracking-normal placeholder:text-muted-foreground focus-visible:ring-2 focus-visible:ring-orange-400 focus-visible:outline-none"
        />
        <BusyButton
          busy={shop.giftCardLoading}
          disabled={shop.giftCardCode.trim() === '' || shop.giftCardLoading}
          onClick={() => void shop.handleRedeemGiftCard()}
          className="inline-flex h-11 w-full items-center justify-center gap-2 rounded-xl bg-gradient-to-r from-yellow-500 to-orange-500 text-sm font-medium text-white disabled:opacity-50"
        >
          {shop.giftCardLoading ? t('redeeming') : t('redeem')}
        </BusyButton>
      </div>
    </motion.div>
  );
}

export function MobileShop() {
  const { t } = useLanguage();
  const toast = useToast();
  const shop = useShop({ toast, t, useCache: true, isMobile: true });
  const { config } = useOssConfig();
  const uiControl = config?.uiControl as { showGiftCard?: unknown } | null | undefined;
  const showGift = uiControl?.showGiftCard !== false;
  const step = shop.paymentStep;
  return (
    <div className="relative h-full w-full overflow-hidden" data-testid="mobile-shop">
      <AnimatePresence mode="wait" initial={false}>
        <Step id={step} key={step}>
          {step === 'select' && <SelectStep shop={shop} t={t} showGift={showGift} />}
          {step === 'detail' && <DetailStep shop={shop} t={t} />}
          {step === 'payment' && <PaymentStepView shop={shop} t={t} />}
          {step === 'checkout' && <CheckoutStep shop={shop} t={t} />}
          {step === 'success' && <SuccessStep shop={shop} t={t} />}
        </Step>
      </AnimatePresence>
      <AnimatePresence>{shop.showGiftCardModal && <GiftCardDialog shop={shop} t={t} />}</AnimatePresence>
    </div>
  );
}

export default MobileShop;
