// The installed window program (KADR_APP, /usr/bin/kadron), started offscreen by the end-to-end
// harness: its page becomes ready, with its identity and its bridge to the host.
import assert from "node:assert/strict";
import { test } from "node:test";
import { App } from "../../tests/e2e/harness.mjs";

test("the installed application starts and its page is ready", async () => {
  const app = await App.start();
  try {
    assert.equal(await app.evaluate("document.title"), process.env.KADR_PRODUCT_NAME);
    assert.equal(await app.evaluate("location.origin"), "kadron://app");
    assert.equal(await app.invoke("cancel_download", {}), "error:Нет активной загрузки");
  } finally {
    await app.stop();
    app.cleanup();
  }
});
