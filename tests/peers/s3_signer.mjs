// Signature Version 4 by the official signer (@smithy/signature-v4), used by
// the signature-checking proxy in front of s3rver, by the peer smoke test and
// by the script that writes the signature fixtures.
import { Hash } from '@smithy/hash-node';
import { HttpRequest } from '@smithy/protocol-http';
import { SignatureV4 } from '@smithy/signature-v4';

const sha256 = Hash.bind(null, 'sha256');

// Returns the headers of the signed request, "authorization" included.
// path: percent-encoded as sent (S3 signs the path as it is, not encoded twice);
// query: name -> decoded value; headers: the headers to sign besides host,
// x-amz-date and x-amz-content-sha256, which are added here.
export async function signS3({ method, host, path, query = {}, headers = {}, body = '',
  region, service = 's3', accessKeyId, secretAccessKey, sessionToken, date, payloadHash }) {
  const signer = new SignatureV4({
    service, region, sha256, uriEscapePath: false, applyChecksum: true,
    credentials: { accessKeyId, secretAccessKey, sessionToken },
  });
  const [hostname, port] = host.split(':');
  const all = { host, ...headers };
  if (payloadHash) all['x-amz-content-sha256'] = payloadHash;
  const request = new HttpRequest({
    method, protocol: 'http:', hostname, port: port ? Number(port) : undefined,
    path, query, headers: all, body,
  });
  const signed = await signer.sign(request, {
    signingDate: date, signableHeaders: new Set(Object.keys(all).map(k => k.toLowerCase())),
  });
  return signed.headers;
}
