import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// Absolute asset paths: the page is served from the root of the app:// origin
// inside the window and from the root of the development server outside it.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: { sourcemap: false, assetsInlineLimit: 0 },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
  },
});
