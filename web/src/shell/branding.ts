// The product's identity inside the pages. The chat site and the chat service's embed address
// are settings of the build: a release build passes them as VITE_PELIO_CRISP_ID and
// VITE_PELIO_SUPPORT_EMBED_URL; without them the pages carry obvious test values.

const TEST_CRISP_ID = '00000000-0000-4000-8000-000000000000';
const TEST_SUPPORT_EMBED_URL = 'http://127.0.0.1:9/chat/embed/';

const crispId: string = import.meta.env.VITE_PELIO_CRISP_ID || TEST_CRISP_ID;
/** The chat service's embed page, to which the chat address adds its parameters. */
export const SUPPORT_EMBED_URL: string = import.meta.env.VITE_PELIO_SUPPORT_EMBED_URL || TEST_SUPPORT_EMBED_URL;

function withWebsiteId(base: string, id: string): string {
  const url = new URL(base);
  url.searchParams.set('website_id', id);
  return url.toString();
}

export interface Branding {
  readonly appId: string;
  readonly displayName: string;
  readonly version: string;
  readonly supportUrl: string;
  readonly crispId: string;
  readonly useCrisp: boolean;
  readonly themeIndex: number;
}

export const BrandingConfig: Branding = Object.freeze({
  appId: 'Pelio',
  displayName: 'Pelio',
  version: '1.2.0',
  supportUrl: withWebsiteId(SUPPORT_EMBED_URL, crispId),
  crispId,
  useCrisp: true,
  themeIndex: 0,
});

// Named by its content under /assets/ (the build defines it), so the browser keeps it.
export const APP_ICON = __APP_ICON__;

export const ICON_SIZES = Object.freeze({
  loading: Object.freeze({ width: 48, height: 48 }),
  sidebarLogo: Object.freeze({ width: 24, height: 24 }),
});

// Storage keys built from the product id, so a rebranded build keeps its own preferences.
export const LANGUAGE_STORAGE_KEY = `${BrandingConfig.appId}-language`;
export const THEME_STORAGE_KEY = `${BrandingConfig.appId}-theme-index`;
export const PLANS_CACHE_STORAGE_KEY = `${BrandingConfig.appId}-plans-cache`;

/** Where support goes when no chat is configured: the product's messenger channel. */
export const SUPPORT_CHANNEL_URL: string = import.meta.env.VITE_PELIO_SUPPORT_CHANNEL_URL || 'https://t.me/pelio_support_test';
