// Runs one browser flow file with the panel on HTTPS, unchanged: makes a certificate for
// 127.0.0.1 and localhost in a temporary folder, has Node trust it for the harness's own
// requests, and hands it to the harness (which gives the gateway its files and Chromium its
// SPKI hash). Usage: node over-https.mjs <flow>.test.mjs
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const flow = process.argv[2];
if (!flow) {
  console.error('usage: node over-https.mjs <flow>.test.mjs');
  process.exit(2);
}
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'portfwd-web-tls-'));
const cert = path.join(dir, 'cert.pem');
const key = path.join(dir, 'key.pem');
let status = 1;
try {
  const made = spawnSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1',
    '-keyout', key, '-out', cert,
  ], { encoding: 'utf8', timeout: 20000 });
  if (made.status !== 0) throw new Error(`openssl failed: ${made.stderr}`);
  const run = spawnSync(process.execPath, ['--test', '--test-reporter=spec', flow], {
    stdio: 'inherit',
    env: { ...process.env, NODE_EXTRA_CA_CERTS: cert, PORTFWD_WEB_TLS_CERT: cert, PORTFWD_WEB_TLS_KEY: key },
  });
  status = run.status ?? 1;
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(status);
