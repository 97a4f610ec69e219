import { defineConfig, type Plugin } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The server sends the console with a Content-Security-Policy that allows no inline script or style,
// so component styles must leave as .css files and nothing may be injected at run time.
//
// Users' files are served from the console's origin too, so the policy does not trust the origin's
// scripts: it trusts the hash of each inline script of index.html (the server reads them from the built
// file) and, through 'strict-dynamic', what those scripts add. The entry module's tag is therefore
// replaced by a small inline loader that adds it, and the static module preloads go (they would be
// refused; the modules are fetched by the loader's import anyway).
function inlineLoader(): Plugin {
  return {
    name: 'corvessa-inline-loader',
    apply: 'build',
    enforce: 'post',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        let entries = 0;
        const out = html
          .replace(/<link rel="modulepreload"[^>]*>\s*/g, '')
          .replace(/<script type="module"[^>]*\ssrc="([^"]+)"[^>]*><\/script>/g, (_tag, src: string) => {
            entries++;
            return (
              "<script>{const s=document.createElement('script');s.type='module';s.crossOrigin='';" +
              `s.src=${JSON.stringify(src)};document.head.append(s)}</script>`
            );
          });
        if (entries !== 1) throw new Error(`expected one entry script in index.html, found ${entries}`);
        return out;
      },
    },
  };
}

export default defineConfig({
  plugins: [svelte({ emitCss: true, compilerOptions: { css: 'external' } }), inlineLoader()],
  build: {
    outDir: '../backend/dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    modulePreload: { polyfill: false },
    target: 'es2022',
  },
  server: {
    proxy: { '/api': 'http://127.0.0.1:8100' },
  },
});
