import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [sveltekit()],
  build: { target: 'es2022', chunkSizeWarningLimit: 4096 },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
    // A few cases wait out the page's own save and retry delays in real time; on a loaded
    // machine that can take far longer than vitest's five-second default.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
