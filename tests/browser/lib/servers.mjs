// Starts the demo product and tidewire wired to each other, plain or TLS,
// each in a folder of its own under the run's output folder.
import { spawn, execFileSync } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';

export const repoRoot = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../..');
export const pagesDir = path.join(repoRoot, 'tests/browser/pages');

// TIDEWIRE names another tidewire program to test (for instance one built
// elsewhere); it is started with "-c <rserver.conf>" like the built one. A
// Windows build (tidewire.exe) runs under Wine, in the prefix of WINEPREFIX.
export function binaries(buildDir) {
  const tidewire = process.env.TIDEWIRE || path.join(buildDir, 'apps/tidewire/tidewire');
  const product = path.join(buildDir, 'apps/demo_product/demo_product');
  for (const file of [tidewire, product])
    if (!existsSync(file)) throw new Error(`${file} is missing: build the release flavour first`);
  return { tidewire, product };
}

// A self-signed certificate for 127.0.0.1 and localhost that both servers
// present and trust, and its SPKI hash for Chromium's
// --ignore-certificate-errors-spki-list.
export function makeCertificate(dir) {
  mkdirSync(dir, { recursive: true });
  const cert = path.join(dir, 'server.crt');
  const key = path.join(dir, 'server.key');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2',
    '-subj', '/CN=127.0.0.1', '-keyout', key, '-out', cert,
    '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost',
    '-addext', 'basicConstraints=critical,CA:TRUE'], { stdio: 'ignore' });
  const spki = new X509Certificate(readFileSync(cert)).publicKey.export({ type: 'spki', format: 'der' });
  return { cert, key, spkiHash: createHash('sha256').update(spki).digest('base64') };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Everything here is on loopback: no proxy of the environment applies.
function localEnvironment() {
  const env = { ...process.env };
  for (const name of ['HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'http_proxy', 'https_proxy', 'all_proxy'])
    delete env[name];
  return env;
}

function waitForPort(port, child, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  return new Promise((resolve, reject) => {
    const attempt = () => {
      if (child.exitCode !== null) return reject(new Error(`exited with status ${child.exitCode}`));
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => { socket.destroy(); resolve(); });
      socket.once('error', () => {
        socket.destroy();
        if (Date.now() > deadline) reject(new Error(`port ${port} not open after ${timeoutMs} ms`));
        else setTimeout(attempt, 50);
      });
    };
    attempt();
  });
}

function waitForLine(child, pattern, timeoutMs) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`no "${pattern}" within ${timeoutMs} ms: ${text}`)), timeoutMs);
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const match = text.match(pattern);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`exited with status ${code}: ${text}`));
    });
  });
}

function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode) return Promise.resolve();
  return new Promise((resolve) => {
    const kill = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => {
      clearTimeout(kill);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

// Starts the pair. `tls`: the certificate of makeCertificate, or null.
export async function startServers({ buildDir, outDir, tls = null, gptDelayMs = 800 }) {
  const bin = binaries(buildDir);
  const underWine = bin.tidewire.endsWith('.exe');
  mkdirSync(outDir, { recursive: true });
  const scheme = tls ? 'https' : 'http';
  const tidewirePort = await freePort();
  const tidewireUrl = `${scheme}://127.0.0.1:${tidewirePort}`;
  const children = [];
  const stop = async () => {
    for (const child of children.reverse()) await stopChild(child);
  };
  try {
    const productArgs = ['--pages', pagesDir, '--tidewire', tidewireUrl, '--dir', path.join(outDir, 'product'),
      '--gpt-delay-ms', String(gptDelayMs)];
    if (tls) productArgs.push('--cert', tls.cert, '--key', tls.key, '--ca', tls.cert);
    const product = spawn(bin.product, productArgs, { stdio: ['ignore', 'pipe', 'pipe'], env: localEnvironment() });
    children.push(product);
    product.stderr.on('data', (chunk) => process.stderr.write(`[demo_product] ${chunk}`));
    const [, productUrl] = await waitForLine(product, /listening on (\S+)/, 10000);

    const conf = [
      `nodePort=${tidewirePort}`,
      `nodeWebhookURL=${productUrl}/scripts/vcor/vcmeethook.exe`,
      // A Windows program reads a path without a drive as relative to its
      // own directory; Wine shows the Linux root as drive Z.
      `LogDir=${underWine ? 'Z:' : ''}${path.join(outDir, 'tidewire-log')}`,
      'AllWebSocketLog=on',
      // A stop closes the pages' sessions at once instead of over a window.
      'nodeDrainSeconds=0',
    ];
    if (tls) conf.push(`nodeSSLCert=${tls.cert}`, `nodeSSLKey=${tls.key}`, `nodeSSLCa=${tls.cert}`);
    const confPath = path.join(outDir, 'rserver.conf');
    writeFileSync(confPath, conf.join('\n') + '\n');
    const env = localEnvironment();
    delete env.INVOCATION_ID;  // runs in the console, not as a service
    const tidewire = underWine
      ? spawn('wine', [bin.tidewire, '-c', confPath], { stdio: ['ignore', 'pipe', 'pipe'], env: { ...env, WINEDEBUG: '-all' } })
      : spawn(bin.tidewire, ['-c', confPath], { stdio: ['ignore', 'pipe', 'pipe'], env });
    children.push(tidewire);
    tidewire.stdout.on('data', () => {});
    tidewire.stderr.on('data', (chunk) => process.stderr.write(`[tidewire] ${chunk}`));
    await waitForPort(tidewirePort, tidewire, underWine ? 60000 : 10000);
    return { productUrl, tidewireUrl, logDir: path.join(outDir, 'tidewire-log'), stop };
  } catch (error) {
    await stop();
    throw error;
  }
}
