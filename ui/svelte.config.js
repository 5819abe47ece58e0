// The interface is one static page: no server rendering, everything served from the program's
// own asset table. CORVANE_UI_OUT lets the build write into the CMake build tree.
import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

const out = process.env.CORVANE_UI_OUT || 'build';
// SvelteKit reads this file more than once per build: fix the build time once per process tree
// so the page and its start module agree on the build's name.
process.env.CORVANE_BUILD_TIME ??= String(Date.now());

export default {
  preprocess: vitePreprocess(),
  kit: {
    adapter: adapter({ pages: out, assets: out, precompress: false, strict: true }),
    // The build time in milliseconds names the build in /_app/version.json.
    version: { name: process.env.CORVANE_BUILD_TIME, pollInterval: 0 },
    output: { bundleStrategy: 'split' },
  },
};
