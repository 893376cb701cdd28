/// <reference types="vite/client" />

/** The app icon's content-named path ("/assets/app-icon-<hash>.png"), set by the build. */
declare const __APP_ICON__: string;

interface ImportMetaEnv {
  readonly VITE_PELIO_CRISP_ID?: string;
  readonly VITE_PELIO_SUPPORT_EMBED_URL?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
