// The signature check the Node.js stand-ins share, owing nothing to our own
// signer: it rebuilds the request from what arrived (only the headers the
// caller named in SignedHeaders, the date from X-Amz-Date) and signs it again
// with @smithy/signature-v4, then compares credential scope, signed headers
// and signature.

import { createHash } from "node:crypto";

import { SignatureV4 } from "@smithy/signature-v4";
import { HttpRequest } from "@smithy/protocol-http";
import { Hash } from "@smithy/hash-node";

// A refusal: the HTTP status and the AWS error type ("__type") it is answered with.
export class Rejection extends Error {
  constructor(status, type, message) {
    super(message);
    this.status = status;
    this.type = type;
  }
}

// "AWS4-HMAC-SHA256 Credential=AKID/20240101/us-east-1/kms/aws4_request,
// SignedHeaders=a;b, Signature=hex", blanks after the commas optional.
// A malformed value is refused with `status`.
export function parseAuthorization(value, status) {
  const m = /^AWS4-HMAC-SHA256 (.*)$/.exec(value ?? "");
  if (!m) throw new Rejection(status, "IncompleteSignatureException", "Authorization is not AWS4-HMAC-SHA256");
  const fields = {};
  for (const part of m[1].split(",")) {
    const eq = part.indexOf("=");
    if (eq < 0) throw new Rejection(status, "IncompleteSignatureException", `malformed Authorization part "${part}"`);
    fields[part.slice(0, eq).trim()] = part.slice(eq + 1).trim();
  }
  for (const k of ["Credential", "SignedHeaders", "Signature"]) {
    if (!fields[k]) throw new Rejection(status, "IncompleteSignatureException", `Authorization lacks ${k}`);
  }
  const scope = fields.Credential.split("/");
  if (scope.length !== 5) throw new Rejection(status, "IncompleteSignatureException", "malformed Credential");
  const [accessKeyId, date, region, service, terminator] = scope;
  return {
    accessKeyId, date, region, service, terminator,
    signedHeaders: fields.SignedHeaders.split(";"),
    signature: fields.Signature,
  };
}

// "20240101T120000Z" -> Date, or null.
export function parseAmzDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text ?? "");
  if (!m) return null;
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

// Checks the signature of `req` (whose body is `body`, a Buffer) against one
// expected key, and throws a Rejection with `expect.status` at the first fault.
// `expect`: service, region, accessKeyId, secretAccessKey, sessionToken
// (optional: when set it must arrive, signed, as X-Amz-Security-Token; when
// not, none may arrive), mustSign (headers that must be named in
// SignedHeaders besides host and x-amz-date) and contentSha256 (a signed
// x-amz-content-sha256 must equal the body's hash). Notes what it saw in
// `checks` (signedHeaders, sessionToken, expectedSignedHeaders).
export async function verifySignature(req, body, checks, expect) {
  const status = expect.status;
  const auth = parseAuthorization(req.headers["authorization"], status);
  checks.signedHeaders = auth.signedHeaders.join(";");
  const amzDateText = req.headers["x-amz-date"];
  const amzDate = parseAmzDate(amzDateText);
  if (!amzDate) throw new Rejection(status, "IncompleteSignatureException", "X-Amz-Date missing or malformed");
  if (Math.abs(Date.now() - amzDate.getTime()) > 5 * 60 * 1000) {
    throw new Rejection(status, "InvalidSignatureException", "Signature expired or not yet current");
  }
  if (auth.accessKeyId !== expect.accessKeyId) {
    throw new Rejection(status, "UnrecognizedClientException",
      "The security token included in the request is invalid.");
  }
  if (auth.date !== amzDateText.slice(0, 8) || auth.region !== expect.region || auth.service !== expect.service ||
      auth.terminator !== "aws4_request") {
    throw new Rejection(status, "InvalidSignatureException",
      `wrong credential scope ${auth.date}/${auth.region}/${auth.service}`);
  }
  for (const required of ["host", "x-amz-date", ...expect.mustSign]) {
    if (!auth.signedHeaders.includes(required)) {
      throw new Rejection(status, "InvalidSignatureException", `${required} is not signed`);
    }
  }
  if (expect.contentSha256 &&
      req.headers["x-amz-content-sha256"] !== createHash("sha256").update(body).digest("hex")) {
    throw new Rejection(status, "InvalidSignatureException", "x-amz-content-sha256 does not match the body");
  }
  const token = req.headers["x-amz-security-token"];
  checks.sessionToken = token !== undefined;
  if (expect.sessionToken) {
    if (token !== expect.sessionToken) {
      throw new Rejection(status, "UnrecognizedClientException", "X-Amz-Security-Token missing or wrong");
    }
    if (!auth.signedHeaders.includes("x-amz-security-token")) {
      throw new Rejection(status, "InvalidSignatureException", "x-amz-security-token is not signed");
    }
  } else if (token !== undefined) {
    throw new Rejection(status, "UnrecognizedClientException", "unexpected X-Amz-Security-Token");
  }

  // The request as the signer sees it: only the headers named in SignedHeaders.
  const headers = {};
  for (const name of auth.signedHeaders) {
    const value = req.headers[name];
    if (value === undefined) throw new Rejection(status, "InvalidSignatureException", `signed header ${name} is absent`);
    headers[name] = Array.isArray(value) ? value.join(",") : value;
  }
  const url = new URL(req.url, "https://placeholder");
  const query = {};
  for (const [k, v] of url.searchParams) query[k] = v;
  const [hostname, port] = headers.host.split(":");
  const request = new HttpRequest({
    method: req.method,
    protocol: "https:",
    hostname,
    port: port ? Number(port) : undefined,
    path: url.pathname,
    query,
    headers,
    body,
  });
  const signer = new SignatureV4({
    service: expect.service,
    region: expect.region,
    credentials: {
      accessKeyId: expect.accessKeyId,
      secretAccessKey: expect.secretAccessKey,
      ...(expect.sessionToken ? { sessionToken: expect.sessionToken } : {}),
    },
    sha256: Hash.bind(null, "sha256"),
    applyChecksum: false,
  });
  const signed = await signer.sign(request, { signingDate: amzDate });
  const expected = parseAuthorization(signed.headers["authorization"], status);
  checks.expectedSignedHeaders = expected.signedHeaders.join(";");
  if (expected.signedHeaders.join(";") !== auth.signedHeaders.join(";")) {
    throw new Rejection(status, "InvalidSignatureException",
      `SignedHeaders ${auth.signedHeaders.join(";")} where the signer lists ${expected.signedHeaders.join(";")}`);
  }
  if (expected.signature !== auth.signature) {
    throw new Rejection(status, "InvalidSignatureException",
      "The request signature we calculated does not match the signature you provided.");
  }
}
