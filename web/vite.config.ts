import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// The pages are served from the program's own origin at "/", so every asset is addressed
// absolutely under "/assets/".
export default defineConfig({
  base: '/',
  plugins: [react(), tailwindcss()],
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    // One style sheet for the entry; the layouts' own sheets (the TV one) stay separate.
    cssCodeSplit: true,
    // The desktop window loads from memory; no source maps are embedded.
    sourcemap: false,
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'jsdom',
    restoreMocks: true,
  },
});
