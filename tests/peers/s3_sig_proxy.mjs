#!/usr/bin/env node
// A signature-checking front for s3rver, which checks no Signature Version 4
// itself. Every request must carry an Authorization header that the official
// signer (@smithy/signature-v4) reproduces from the request's own method,
// path, query, signed headers and x-amz-date; the declared
// x-amz-content-sha256 must be the SHA-256 of the body received. Refusals
// answer like S3 (403 SignatureDoesNotMatch / InvalidAccessKeyId /
// AccessDenied, 400 for malformed requests) and never reach s3rver.
//
// Requests to <bucket>.localhost are turned into path-style requests, so
// virtual-hosted addressing can be tested against a loopback server.
//
//   s3_sig_proxy.mjs <listen-port> <s3rver-port>
// Environment: VELLARI_S3_ACCESS_KEY_ID, VELLARI_S3_SECRET_ACCESS_KEY,
// VELLARI_S3_SESSION_TOKEN (optional: when set, requests must carry it),
// VELLARI_S3_REGIONS (accepted regions, comma-separated),
// VELLARI_S3_ACCEPT_UNSIGNED_PAYLOAD=1 (also accept the UNSIGNED-PAYLOAD
// marker, still signed, as other S3 clients send it: only for the transfer
// benchmark's reference, never for the tests of our own client).
import crypto from 'node:crypto';
import http from 'node:http';
import { Hash } from '@smithy/hash-node';
import { HttpRequest } from '@smithy/protocol-http';
import { SignatureV4 } from '@smithy/signature-v4';

const [listenPort, upstreamPort] = process.argv.slice(2).map(Number);
const accessKeyId = process.env.VELLARI_S3_ACCESS_KEY_ID;
const secretAccessKey = process.env.VELLARI_S3_SECRET_ACCESS_KEY;
const sessionToken = process.env.VELLARI_S3_SESSION_TOKEN || '';
const regions = (process.env.VELLARI_S3_REGIONS || 'us-east-1,auto').split(',');
const acceptUnsignedPayload = process.env.VELLARI_S3_ACCEPT_UNSIGNED_PAYLOAD === '1';
if (!listenPort || !upstreamPort || !accessKeyId || !secretAccessKey) {
  console.error('usage: s3_sig_proxy.mjs <listen-port> <s3rver-port> (credentials in the environment)');
  process.exit(2);
}

class Refusal extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

const xmlEscape = s => s.replace(/[&<>"']/g, c => `&#${c.charCodeAt(0)};`);

function parseQuery(raw) {
  const query = {};
  if (!raw) return query;
  for (const part of raw.split('&')) {
    if (part === '') continue;
    const eq = part.indexOf('=');
    const k = decodeURIComponent(eq < 0 ? part : part.slice(0, eq));
    const v = eq < 0 ? '' : decodeURIComponent(part.slice(eq + 1));
    if (k in query) query[k] = [].concat(query[k], v);
    else query[k] = v;
  }
  return query;
}

function parseAmzDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text || '');
  if (!m) throw new Refusal(403, 'AccessDenied', 'AWS authentication requires a valid x-amz-date header');
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

// Throws a Refusal unless the request is signed correctly.
async function verify(req, body) {
  const auth = req.headers.authorization;
  if (!auth) throw new Refusal(403, 'AccessDenied', 'Anonymous access is refused');
  const m = /^AWS4-HMAC-SHA256 Credential=([^,\s]+),\s*SignedHeaders=([^,\s]+),\s*Signature=([0-9a-f]{64})$/
    .exec(auth);
  if (!m) throw new Refusal(400, 'AuthorizationHeaderMalformed', 'The authorization header is malformed');
  const [keyId, scopeDate, region, service, terminator, ...rest] = m[1].split('/');
  const signedHeaders = m[2].split(';');
  if (rest.length || terminator !== 'aws4_request' || service !== 's3')
    throw new Refusal(400, 'AuthorizationHeaderMalformed', 'The credential scope is malformed');
  if (keyId !== accessKeyId)
    throw new Refusal(403, 'InvalidAccessKeyId', 'The access key id does not exist in our records');
  if (!regions.includes(region))
    throw new Refusal(400, 'AuthorizationHeaderMalformed', `The region '${region}' is wrong`);
  const amzDate = req.headers['x-amz-date'];
  const signingDate = parseAmzDate(amzDate);
  if (amzDate.slice(0, 8) !== scopeDate)
    throw new Refusal(403, 'SignatureDoesNotMatch', 'The credential scope date is not the x-amz-date');

  const declared = req.headers['x-amz-content-sha256'];
  if (!declared) throw new Refusal(400, 'InvalidRequest', 'Missing required header: x-amz-content-sha256');
  if (!(acceptUnsignedPayload && declared === 'UNSIGNED-PAYLOAD')) {
    if (!/^[0-9a-f]{64}$/.test(declared))
      throw new Refusal(400, 'InvalidArgument', 'x-amz-content-sha256 must be the hexadecimal SHA-256 of the body');
    const actual = crypto.createHash('sha256').update(body).digest('hex');
    if (actual !== declared)
      throw new Refusal(400, 'XAmzContentSHA256Mismatch', 'The provided x-amz-content-sha256 does not match the body');
  }

  const token = req.headers['x-amz-security-token'];
  if (token !== undefined && token !== sessionToken)
    throw new Refusal(403, 'InvalidToken', 'The provided token is malformed or otherwise invalid');
  if (sessionToken && token === undefined)
    throw new Refusal(403, 'AccessDenied', 'The request carries no security token');

  const sorted = [...signedHeaders].sort();
  if (sorted.join(';') !== signedHeaders.join(';') || new Set(signedHeaders).size !== signedHeaders.length)
    throw new Refusal(400, 'AuthorizationHeaderMalformed', 'SignedHeaders must be sorted and distinct');
  if (!signedHeaders.includes('host'))
    throw new Refusal(403, 'AccessDenied', 'The host header must be signed');
  for (const name of Object.keys(req.headers)) {
    if (name.startsWith('x-amz-') && !signedHeaders.includes(name))
      throw new Refusal(403, 'AccessDenied', `The header ${name} must be signed`);
  }
  const headers = {};
  for (const name of signedHeaders) {
    if (req.headers[name] === undefined)
      throw new Refusal(403, 'AccessDenied', `The signed header ${name} is missing`);
    headers[name] = String(req.headers[name]);
  }

  const q = req.url.indexOf('?');
  const path = q < 0 ? req.url : req.url.slice(0, q);
  const query = parseQuery(q < 0 ? '' : req.url.slice(q + 1));
  const signer = new SignatureV4({
    service: 's3', region, sha256: Hash.bind(null, 'sha256'), uriEscapePath: false, applyChecksum: false,
    credentials: { accessKeyId, secretAccessKey, sessionToken: token },
  });
  const request = new HttpRequest({ method: req.method, protocol: 'http:', hostname: 'unused', path, query, headers });
  const signed = await signer.sign(request, { signingDate, signableHeaders: new Set(signedHeaders) });
  const expected = Buffer.from(signed.headers.authorization);
  const given = Buffer.from(auth);
  if (expected.length !== given.length || !crypto.timingSafeEqual(expected, given)) {
    const shown = { ...headers };
    if (shown['x-amz-security-token']) shown['x-amz-security-token'] = '<redacted>';
    console.error(`refused ${req.method} ${path}: the signature does not match; ` +
      `the proxy signed headers ${JSON.stringify(shown)} and query ${JSON.stringify(query)}`);
    throw new Refusal(403, 'SignatureDoesNotMatch',
      'The request signature we calculated does not match the signature you provided');
  }
}

function refuse(res, e) {
  const body = '<?xml version="1.0" encoding="UTF-8"?>' +
    `<Error><Code>${e.code}</Code><Message>${xmlEscape(e.message)}</Message></Error>`;
  res.writeHead(e.status, { 'content-type': 'application/xml', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

function forward(req, res, body) {
  let path = req.url;
  const hostname = String(req.headers.host || '').replace(/:\d+$/, '');
  if (hostname.endsWith('.localhost')) {
    path = '/' + hostname.slice(0, -'.localhost'.length) + path;
  }
  const headers = { ...req.headers, host: `127.0.0.1:${upstreamPort}`, 'content-length': String(body.length) };
  delete headers.authorization;
  delete headers['x-amz-security-token'];
  delete headers['transfer-encoding'];
  const up = http.request({ host: '127.0.0.1', port: upstreamPort, method: req.method, path, headers }, r => {
    res.writeHead(r.statusCode, r.headers);
    r.pipe(res);
  });
  up.on('error', e => {
    if (!res.headersSent) refuse(res, new Refusal(502, 'BadGateway', `s3rver: ${e.message}`));
    else res.destroy();
  });
  up.end(body);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', c => chunks.push(c));
  req.on('end', async () => {
    const body = Buffer.concat(chunks);
    try {
      await verify(req, body);
    } catch (e) {
      if (e instanceof Refusal) return refuse(res, e);
      console.error(e);
      return refuse(res, new Refusal(500, 'InternalError', 'The proxy failed'));
    }
    forward(req, res, body);
  });
});
server.keepAliveTimeout = 30000;
server.listen(listenPort, '127.0.0.1', () => console.log(`s3 signature proxy on 127.0.0.1:${listenPort}`));
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
