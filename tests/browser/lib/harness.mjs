// A small test runner for browser tests: one Chromium, tests one after
// another, each with its own pages, screenshots of every page in the test's
// output folder, and the page consoles printed when a test fails.
import { mkdirSync } from 'node:fs';
import path from 'node:path';

export class Skip extends Error {}

// Features whose tests are skipped while tidewire still answers them with
// its logging stand-in. Remove a line once the feature is part of tidewire:
// from then on the stand-in behaviour fails the test.
export const pendingFeatures = new Map([]);

class TestContext {
  constructor(name, browser, outDir, servers) {
    this.name = name;
    this.browser = browser;
    this.outDir = outDir;
    this.servers = servers;
    this.pages = [];  // { label, page, console: [] }
    this.shots = 0;
  }

  // Opens a page of the demo product in a context of its own (its own
  // cookies and storage, as a second person would have).
  async open(label, pathAndQuery) {
    const context = await this.browser.newContext({ viewport: { width: 1000, height: 900 } });
    const page = await context.newPage();
    const entry = { label, page, console: [] };
    page.on('console', (message) => entry.console.push(`[${message.type()}] ${message.text()}`));
    page.on('pageerror', (error) => entry.console.push(`[pageerror] ${error.message}`));
    page.on('requestfailed', (request) => entry.console.push(`[requestfailed] ${request.url()} ${request.failure()?.errorText}`));
    this.pages.push(entry);
    await page.goto(this.servers.productUrl + pathAndQuery);
    return page;
  }

  async screenshot(page, suffix = '') {
    const entry = this.pages.find((e) => e.page === page);
    if (!entry || page.isClosed()) return;
    mkdirSync(this.outDir, { recursive: true });
    const file = path.join(this.outDir, `${entry.label}${suffix}.png`);
    await page.screenshot({ path: file, fullPage: true }).catch(() => {});
  }

  async close(page) {
    await this.screenshot(page, '-before-close');
    await page.context().close();
  }

  // Waits until `fn(arg)` holds inside the page.
  async until(page, what, fn, arg, timeout = 15000) {
    try {
      await page.waitForFunction(fn, arg, { timeout, polling: 50 });
    } catch (error) {
      throw new Error(`${what}: not within ${timeout} ms`);
    }
  }

  // Whether `fn(arg)` comes to hold within `timeout`.
  async becomes(page, fn, arg, timeout) {
    return page.waitForFunction(fn, arg, { timeout, polling: 50 }).then(() => true, () => false);
  }

  // The demo product's recorded events, fetched by the page itself.
  async productEvents(page) {
    return page.evaluate(async () => (await (await fetch('/events')).json()).events);
  }

  // Skips while the feature is pending; fails once it is part of tidewire.
  pending(feature, detail) {
    if (pendingFeatures.has(feature) && !process.env.BROWSER_TESTS_REQUIRE_ALL)
      throw new Skip(`${pendingFeatures.get(feature)} (${detail})`);
    throw new Error(detail);
  }

  async finish(failed) {
    for (const entry of this.pages) {
      await this.screenshot(entry.page);
      if (failed) {
        console.log(`  --- console of ${entry.label} ---`);
        for (const line of entry.console) console.log(`  ${line}`);
      }
      if (!entry.page.isClosed()) await entry.page.context().close().catch(() => {});
    }
  }
}

function withTimeout(promise, ms, name) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${name}: the whole test took over ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// tests: [{ name, servers: 'plain' | 'tls', run(t) }]; serversFor(kind)
// starts (once) and returns the servers of that kind.
export async function runTests({ tests, browser, outDir, serversFor, timeoutMs = 60000 }) {
  const results = { passed: 0, failed: 0, skipped: 0 };
  for (const test of tests) {
    const started = Date.now();
    let t;
    let outcome = 'passed';
    let detail = '';
    try {
      const servers = await serversFor(test.servers);
      t = new TestContext(test.name, browser, path.join(outDir, test.name), servers);
      await withTimeout(test.run(t), timeoutMs, test.name);
    } catch (error) {
      outcome = error instanceof Skip ? 'skipped' : 'failed';
      detail = error instanceof Skip ? error.message : error.stack || String(error);
    }
    const seconds = ((Date.now() - started) / 1000).toFixed(1);
    console.log(`${outcome.toUpperCase().padEnd(7)} ${test.name} (${seconds} s)${outcome === 'skipped' ? ': ' + detail : ''}`);
    if (outcome === 'failed') console.log(`  ${detail.replace(/\n/g, '\n  ')}`);
    if (t) await t.finish(outcome === 'failed');
    results[outcome]++;
  }
  return results;
}
