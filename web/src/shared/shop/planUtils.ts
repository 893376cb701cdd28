// What the shop reads from a plan: the periods it is sold for, its feature list, and the price
// after a coupon.

import { useLayoutEffect, useRef, useState, type RefObject } from 'react';

import type { Plan, PricePeriod } from '../../shell/backend';

export type PlanType = 'periodic' | 'onetime';

export const PERIODIC_KEYS: readonly PricePeriod[] = [
  'month_price',
  'quarter_price',
  'half_year_price',
  'year_price',
  'two_year_price',
  'three_year_price',
];

export const PERIOD_KEYS: readonly PricePeriod[] = [...PERIODIC_KEYS, 'onetime_price'];

export const PERIOD_LABELS: Readonly<Record<PricePeriod, string>> = {
  month_price: '月付',
  quarter_price: '季付',
  half_year_price: '半年付',
  year_price: '年付',
  two_year_price: '两年付',
  three_year_price: '三年付',
  onetime_price: '一次性',
};

/** The text key of each period's label. */
export const PERIOD_TEXT_KEYS: Readonly<Record<PricePeriod, string>> = {
  month_price: 'period_month',
  quarter_price: 'period_quarter',
  half_year_price: 'period_half_year',
  year_price: 'period_year',
  two_year_price: 'period_two_year',
  three_year_price: 'period_three_year',
  onetime_price: 'period_onetime',
};

export function isPricePeriod(key: string): key is PricePeriod {
  return (PERIOD_KEYS as readonly string[]).includes(key);
}

/** A period's price, or null when the plan is not sold for it. */
export function planPrice(plan: Plan, period: PricePeriod): number | null {
  const value = plan[period];
  return typeof value === 'number' ? value : null;
}

export function availablePeriods(plan: Plan, type: PlanType): PricePeriod[] {
  if (type === 'onetime') return planPrice(plan, 'onetime_price') === null ? [] : ['onetime_price'];
  return PERIODIC_KEYS.filter((key) => planPrice(plan, key) !== null);
}

/** Type 1 takes a fixed amount off (never below 0); any other type takes a percentage off. */
export function applyDiscount(price: number, type: number, value: number): number {
  if (type === 1) return Math.max(0, price - value);
  return Math.floor((price * (100 - value)) / 100);
}

/** The coupon's discount as the desktop bottom bar writes it. */
export function discountLabel(type: number | null | undefined, value: number): string {
  return type === 1 ? `-¥${(value / 100).toFixed(2)}` : `-${value}%`;
}

export interface PlanFeature {
  text: string;
  support: boolean;
}

export interface PlanContent {
  type: 'text' | 'json' | 'html';
  features: PlanFeature[];
}

const TAG = /<[a-zA-Z][^>]*>/;
const LINE_BREAK = /\r?\n|\r|<br\s*\/?>/i;

function featureOf(item: unknown): PlanFeature | null {
  if (typeof item === 'string') return item.trim() === '' ? null : { text: item, support: true };
  if (item === null || typeof item !== 'object' || Array.isArray(item)) return null;
  const record = item as Record<string, unknown>;
  const text = [record.feature, record.text].find((value): value is string => typeof value === 'string' && value !== '');
  if (text === undefined) return null;
  return { text, support: record.support !== false };
}

function featuresOfJson(value: unknown): PlanFeature[] {
  let items: unknown[];
  if (Array.isArray(value)) {
    items = value;
  } else if (value !== null && typeof value === 'object') {
    const record = value as Record<string, unknown>;
    if (Array.isArray(record.features)) items = record.features;
    else if (Array.isArray(record.items)) items = record.items;
    else items = Object.values(record);
  } else {
    return [];
  }
  return items.map(featureOf).filter((feature): feature is PlanFeature => feature !== null);
}

/** Reads a plan's free-text description: a JSON feature list, HTML, or one feature per line. */
export function parsePlanContent(content: string | null | undefined): PlanContent {
  const trimmed = (content ?? '').trim();
  if (trimmed === '') return { type: 'text', features: [] };
  if (trimmed.startsWith('[') || trimmed.startsWith('{')) {
    try {
      const features = featuresOfJson(JSON.parse(trimmed));
      if (features.length > 0) return { type: 'json', features };
    } catch {
      // not JSON after all
    }
  }
  if (TAG.test(trimmed)) return { type: 'html', features: [{ text: trimmed, support: true }] };
  const features = trimmed
    .split(new RegExp(LINE_BREAK.source, 'gi'))
    .map((line) => line.trim())
    .filter((line) => line !== '')
    .map((text) => ({ text, support: true }));
  return { type: 'text', features };
}

/** Fit scale of `content` into `container`; 1 while either has no height yet. */
export function fitScale(containerHeight: number, contentHeight: number, minScale = 0.75, maxScale = 1): number {
  if (containerHeight === 0 || contentHeight === 0) return 1;
  return Math.min(maxScale, Math.max(minScale, containerHeight / contentHeight));
}

/** Shrinks content to fit its box, re-measured whenever either changes size. */
export function useFitScale<C extends HTMLElement = HTMLDivElement, T extends HTMLElement = HTMLDivElement>(
  options: { minScale?: number; maxScale?: number } = {},
): { containerRef: RefObject<C | null>; contentRef: RefObject<T | null>; scale: number } {
  const { minScale = 0.75, maxScale = 1 } = options;
  const containerRef = useRef<C>(null);
  const contentRef = useRef<T>(null);
  const [scale, setScale] = useState(1);
  useLayoutEffect(() => {
    const container = containerRef.current;
    const content = contentRef.current;
    if (!container || !content) return;
    const measure = () => {
      const next = fitScale(container.clientHeight, content.scrollHeight, minScale, maxScale);
      setScale((current) => (Math.abs(current - next) < 0.01 ? current : next));
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(container);
    observer.observe(content);
    return () => observer.disconnect();
  }, [minScale, maxScale]);
  return { containerRef, contentRef, scale };
}
