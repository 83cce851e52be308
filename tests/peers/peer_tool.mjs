#!/usr/bin/env node
// Small helpers for peer.sh, written in node so that the start script needs
// no further tools:
//   peer_tool.mjs free-port               prints a free TCP port on 127.0.0.1
//   peer_tool.mjs wait-port <port> <pid>  waits until the port accepts, or the
//                                         process <pid> is gone (exit 1)
//   peer_tool.mjs random <bytes> [hex|base64]
//   peer_tool.mjs azure-create-container  creates $VELLARI_AZURITE_CONTAINER
//   peer_tool.mjs smoke <peer>            one request with the right and one
//                                         with a wrong credential
// Credentials come from the environment (the peer's env file), never from
// the command line, and are never printed.
import crypto from 'node:crypto';
import net from 'node:net';
import { signAzureSharedKey } from './azure_shared_key.mjs';
import { signS3 } from './s3_signer.mjs';

const SKIPPED = 77;

function fail(message) {
  console.error(`peer_tool: ${message}`);
  process.exit(1);
}

function env(name) {
  const v = process.env[name];
  if (v === undefined || v === '') fail(`${name} is not set`);
  return v;
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

function tryConnect(port) {
  return new Promise(resolve => {
    const c = net.connect({ host: '127.0.0.1', port });
    c.once('connect', () => {
      c.destroy();
      resolve(true);
    });
    c.once('error', () => resolve(false));
  });
}

// Waits for the event "the port accepts" or "the server exited"; the bound is
// only there so that a hung server cannot hang the suite.
async function waitPort(port, pid) {
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    if (await tryConnect(port)) return;
    if (!alive(pid)) fail(`server process ${pid} exited before listening on ${port}`);
    await new Promise(r => setTimeout(r, 50));
  }
  fail(`nothing listens on port ${port} after 60 s`);
}

async function azureRequest(method, path, query, headers, body, key) {
  const endpoint = new URL(env('VELLARI_AZURITE_ENDPOINT'));
  const account = env('VELLARI_AZURITE_ACCOUNT');
  const fullPath = endpoint.pathname.replace(/\/$/, '') + path;
  const h = {
    'x-ms-date': new Date().toUTCString(),
    'x-ms-version': '2023-11-03',
    ...headers,
  };
  if (body !== undefined) h['content-length'] = String(body.length);
  h.authorization = signAzureSharedKey({ method, path: fullPath, query, headers: h, account, key });
  const qs = new URLSearchParams(query).toString();
  const url = `${endpoint.origin}${fullPath}${qs ? '?' + qs : ''}`;
  return fetch(url, { method, headers: h, body });
}

async function azureCreateContainer() {
  const container = env('VELLARI_AZURITE_CONTAINER');
  const r = await azureRequest('PUT', `/${container}`, { restype: 'container' }, {}, undefined,
    env('VELLARI_AZURITE_KEY'));
  if (r.status !== 201 && r.status !== 409) fail(`creating the container answered ${r.status}`);
}

function expectStatus(what, r, wanted) {
  if (!wanted.includes(r.status)) fail(`${what}: status ${r.status}, expected ${wanted.join(' or ')}`);
  console.log(`${what}: ${r.status}`);
}

async function smokeAzurite() {
  const container = env('VELLARI_AZURITE_CONTAINER');
  const path = `/${container}/smoke/hello.txt`;
  const put = await azureRequest('PUT', path, {}, { 'x-ms-blob-type': 'BlockBlob' }, Buffer.from('hello'),
    env('VELLARI_AZURITE_KEY'));
  expectStatus('PUT with the account key', put, [201]);
  const get = await azureRequest('GET', path, {}, {}, undefined, env('VELLARI_AZURITE_KEY'));
  expectStatus('GET with the account key', get, [200]);
  if ((await get.text()) !== 'hello') fail('GET returned other bytes');
  const wrongKey = crypto.randomBytes(64).toString('base64');
  const bad = await azureRequest('GET', path, {}, {}, undefined, wrongKey);
  expectStatus('GET with a wrong key', bad, [403]);
}

async function s3Request(method, path, body, secret) {
  const endpoint = new URL(env('VELLARI_S3_ENDPOINT'));
  const headers = await signS3({
    method,
    host: endpoint.host,
    path,
    query: {},
    headers: body === undefined ? {} : { 'content-length': String(Buffer.byteLength(body)) },
    body: body ?? '',
    region: env('VELLARI_S3_REGION'),
    accessKeyId: env('VELLARI_S3_ACCESS_KEY_ID'),
    secretAccessKey: secret,
    date: new Date(),
  });
  return fetch(`${endpoint.origin}${path}`, { method, headers, body });
}

async function smokeS3() {
  const path = `/${env('VELLARI_S3_BUCKET')}/smoke/hello.txt`;
  const secret = env('VELLARI_S3_SECRET_ACCESS_KEY');
  expectStatus('PUT with the secret', await s3Request('PUT', path, 'hello', secret), [200]);
  const get = await s3Request('GET', path, undefined, secret);
  expectStatus('GET with the secret', get, [200]);
  if ((await get.text()) !== 'hello') fail('GET returned other bytes');
  expectStatus('GET with a wrong secret', await s3Request('GET', path, undefined, secret + 'x'), [403]);
}

async function smokeDav(prefix, bearer) {
  const url = env(`${prefix}_URL`);
  const basic = 'Basic ' + Buffer.from(`${env(`${prefix}_USER`)}:${env(`${prefix}_PASSWORD`)}`).toString('base64');
  const target = new URL('smoke.txt', url);
  expectStatus('PUT with basic credentials',
    await fetch(target, { method: 'PUT', headers: { authorization: basic }, body: 'hello' }), [201, 204]);
  const get = await fetch(target, { headers: { authorization: basic } });
  expectStatus('GET with basic credentials', get, [200]);
  if ((await get.text()) !== 'hello') fail('GET returned other bytes');
  const wrong = 'Basic ' + Buffer.from(`${env(`${prefix}_USER`)}:wrong`).toString('base64');
  expectStatus('GET with a wrong password', await fetch(target, { headers: { authorization: wrong } }), [401]);
  expectStatus('GET without credentials', await fetch(target), [401]);
  if (bearer) {
    const token = env(`${prefix}_TOKEN`);
    expectStatus('GET with the bearer token',
      await fetch(target, { headers: { authorization: `Bearer ${token}` } }), [200]);
    expectStatus('GET with a wrong bearer token',
      await fetch(target, { headers: { authorization: `Bearer ${token}x` } }), [401]);
  }
}

async function smoke(peer) {
  const peerEnv = { azurite: 'VELLARI_AZURITE_ENDPOINT', s3: 'VELLARI_S3_ENDPOINT',
    apache: 'VELLARI_APACHE_DAV_URL', rclone: 'VELLARI_RCLONE_DAV_URL' }[peer];
  if (!peerEnv) fail(`unknown peer ${peer}`);
  if (!process.env[peerEnv]) {
    // peer.sh did not start the peer because its tool is missing (outside CI).
    if (process.env.CI === 'true') fail(`${peer} is not running`);
    console.log(`${peer} is not running: skipped`);
    process.exit(SKIPPED);
  }
  if (peer === 'azurite') await smokeAzurite();
  else if (peer === 's3') await smokeS3();
  else if (peer === 'apache') await smokeDav('VELLARI_APACHE_DAV', true);
  else await smokeDav('VELLARI_RCLONE_DAV', false);
}

const [cmd, ...args] = process.argv.slice(2);
try {
  if (cmd === 'free-port') console.log(await freePort());
  else if (cmd === 'wait-port') await waitPort(Number(args[0]), Number(args[1]));
  else if (cmd === 'random') console.log(crypto.randomBytes(Number(args[0])).toString(args[1] || 'hex'));
  else if (cmd === 'azure-create-container') await azureCreateContainer();
  else if (cmd === 'smoke') await smoke(args[0]);
  else fail(`unknown command ${cmd ?? ''}`);
} catch (e) {
  fail(e && e.message ? e.message : String(e));
}
