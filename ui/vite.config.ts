import { defineConfig } from 'vitest/config';
import vue from '@vitejs/plugin-vue';

// Relative asset URLs: the same build is served from the desktop shell's own URI scheme and
// from browser mode's loopback server.
export default defineConfig({
  base: './',
  plugins: [vue()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    chunkSizeWarningLimit: 4096,
  },
  test: {
    environment: 'node',
    include: ['**/*.test.ts'],
    exclude: ['node_modules/**', 'dist/**', 'e2e/**'],
  },
});
