// The interface is one static page: no server rendering, everything served from the program's
// own asset table. CORVANE_UI_OUT lets the build write into the CMake build tree.
import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

const out = process.env.CORVANE_UI_OUT || 'build';

export default {
  preprocess: vitePreprocess(),
  kit: {
    adapter: adapter({ pages: out, assets: out, precompress: false, strict: true }),
    // The build time in milliseconds names the build in /_app/version.json.
    version: { name: String(Date.now()), pollInterval: 0 },
    output: { bundleStrategy: 'split' },
  },
};
