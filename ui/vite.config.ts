import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// Absolute asset paths: the page is served from the root of the app:// origin
// inside the window and from the root of the development server outside it.
// While developing, `npm run dev` forwards commands to `tlw-dev serve` on its
// default port; open the page tlw-dev printed and change the port in the
// address it forwards to from 1421 to 1420 (the #token=… stays), and again
// after a reload: the page keeps the token in its memory only.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: { sourcemap: false, assetsInlineLimit: 0 },
  server: {
    host: '127.0.0.1',
    port: 1420,
    strictPort: true,
    proxy: { '/api': { target: 'http://127.0.0.1:1421', changeOrigin: true } },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/unit/setup.ts'],
    // CI runs these beside every other test (and beside sanitizer builds);
    // a loaded machine must not turn a slow render into a failure.
    testTimeout: 30000,
    hookTimeout: 30000,
  },
});
