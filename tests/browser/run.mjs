// Browser tests: headless Chromium drives the demo pages against tidewire
// and the demo product.
//
//   node run.mjs [--build DIR] [--out DIR] [test names...]
//
// DIR defaults: --build build/release, --out build/browser-tests (both under
// the repository). Each test leaves its screenshots in <out>/<test>/.
// Prints one line per test and the closing "N passed, N failed, N skipped";
// exits 1 when a test failed.
import { existsSync, mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { runTests } from './lib/harness.mjs';
import { makeCertificate, repoRoot, startServers } from './lib/servers.mjs';
import { gptTests } from './tests/gpt.mjs';
import { meetingTests } from './tests/meeting.mjs';
import { viewerTests } from './tests/viewer.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  if (i < 0) return fallback;
  const [, value] = args.splice(i, 2);
  return value;
};
const buildDir = path.resolve(repoRoot, option('--build', 'build/release'));
const outDir = path.resolve(repoRoot, option('--out', 'build/browser-tests'));
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';

const allTests = [...meetingTests, ...viewerTests, ...gptTests];
const tests = args.length ? allTests.filter((test) => args.includes(test.name)) : allTests;
if (!tests.length) {
  console.error(`no such test; the tests are: ${allTests.map((test) => test.name).join(', ')}`);
  process.exit(2);
}
if (!existsSync(chromiumPath)) {
  console.error(`${chromiumPath} is missing: scripts/setup.sh test installs Debian's chromium`);
  process.exit(2);
}

const started = Date.now();
rmSync(outDir, { recursive: true, force: true });
mkdirSync(outDir, { recursive: true });
const certificate = makeCertificate(path.join(outDir, 'certificate'));

const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  // Playwright gives the browser a new, empty profile (--user-data-dir).
  args: [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    // Loopback candidates as plain addresses, not mDNS names.
    '--disable-features=WebRtcHideLocalIpsWithMdns',
    // Trust the test certificate, and only it.
    `--ignore-certificate-errors-spki-list=${certificate.spkiHash}`,
  ],
});

const servers = {};
const serversFor = async (kind) => {
  servers[kind] ??= startServers({
    buildDir,
    outDir: path.join(outDir, `servers-${kind}`),
    tls: kind === 'tls' ? certificate : null,
  });
  return servers[kind];
};

let results;
try {
  results = await runTests({ tests, browser, outDir, serversFor });
} finally {
  await browser.close();
  for (const pending of Object.values(servers)) await (await pending.catch(() => null))?.stop();
}
const seconds = ((Date.now() - started) / 1000).toFixed(1);
console.log(`browser tests took ${seconds} s; screenshots in ${outDir}`);
console.log(`browser: ${results.passed} passed, ${results.failed} failed, ${results.skipped} skipped`);
process.exit(results.failed ? 1 : 0);
