import preact from "@preact/preset-vite";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import identity from "../resources/identity.json" with { type: "json" };

// The document's title is the product name of the application's identity.
const identityTitle: Plugin = {
  name: "kadron-identity-title",
  transformIndexHtml: (html) => html.replaceAll("%PRODUCT_NAME%", identity.productName),
};

// The application embeds exactly three files under fixed names and serves them at the root of
// its own origin, so no hashes, no extra chunks and absolute "/assets/..." URLs.
export default defineConfig({
  plugins: [preact(), identityTitle],
  base: "/",
  publicDir: false,
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    // Debian 12's Qt WebEngine is Chromium 102; the page must run there as well as on macOS.
    target: ["es2020", "chrome102"],
    cssTarget: ["chrome102"],
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        entryFileNames: "assets/index.js",
        chunkFileNames: "assets/index-[name].js",
        assetFileNames: "assets/index[extname]",
        codeSplitting: false,
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});
