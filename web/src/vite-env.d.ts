/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_PELIO_CRISP_ID?: string;
  readonly VITE_PELIO_SUPPORT_EMBED_URL?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
