// A KMS Decrypt stand-in whose signature check owes nothing to our own signer:
// it rebuilds the request from what arrived (only the headers the caller named
// in SignedHeaders, the date from X-Amz-Date) and signs it again with
// @smithy/signature-v4, then compares credential scope, signed headers and
// signature. It also checks the target, the content type, the body and the
// encryption context, and answers Plaintext only when everything matches.
//
//   node kms_standin.mjs --config <file.json> --cert <pem> --key <pem> --log <file.jsonl>
//
// The config names the credentials to expect (accessKeyId, secretAccessKey and,
// for the session-token variant, sessionToken), the region, the ciphertext
// (Base64) that decrypts to plaintext, and the function name of the encryption
// context. It listens on 127.0.0.1 at a free port and prints "LISTENING <port>"
// once it accepts connections. Every request appends one JSON line (its verdict
// and what was checked) to the log file.

import { readFileSync, appendFileSync } from "node:fs";
import { createServer } from "node:https";
import { isDeepStrictEqual } from "node:util";
import { randomUUID } from "node:crypto";

import { SignatureV4 } from "@smithy/signature-v4";
import { HttpRequest } from "@smithy/protocol-http";
import { Hash } from "@smithy/hash-node";

function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith("--") || i + 1 >= argv.length) throw new Error(`bad argument ${argv[i]}`);
    out[argv[i].slice(2)] = argv[i + 1];
  }
  for (const k of ["config", "cert", "key", "log"]) {
    if (!out[k]) throw new Error(`missing --${k}`);
  }
  return out;
}

const args = parseArgs(process.argv.slice(2));
const config = JSON.parse(readFileSync(args.config, "utf8"));

// KMS answers errors as JSON with "__type" and "message" (awsJson1_1).
class Rejection extends Error {
  constructor(status, type, message) {
    super(message);
    this.status = status;
    this.type = type;
  }
}

// "AWS4-HMAC-SHA256 Credential=AKID/20240101/us-east-1/kms/aws4_request,
// SignedHeaders=a;b, Signature=hex", blanks after the commas optional.
function parseAuthorization(value) {
  const m = /^AWS4-HMAC-SHA256 (.*)$/.exec(value ?? "");
  if (!m) throw new Rejection(400, "IncompleteSignatureException", "Authorization is not AWS4-HMAC-SHA256");
  const fields = {};
  for (const part of m[1].split(",")) {
    const eq = part.indexOf("=");
    if (eq < 0) throw new Rejection(400, "IncompleteSignatureException", `malformed Authorization part "${part}"`);
    fields[part.slice(0, eq).trim()] = part.slice(eq + 1).trim();
  }
  for (const k of ["Credential", "SignedHeaders", "Signature"]) {
    if (!fields[k]) throw new Rejection(400, "IncompleteSignatureException", `Authorization lacks ${k}`);
  }
  const scope = fields.Credential.split("/");
  if (scope.length !== 5) throw new Rejection(400, "IncompleteSignatureException", "malformed Credential");
  const [accessKeyId, date, region, service, terminator] = scope;
  return {
    accessKeyId, date, region, service, terminator,
    signedHeaders: fields.SignedHeaders.split(";"),
    signature: fields.Signature,
  };
}

// "20240101T120000Z" -> Date, or null.
function parseAmzDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text ?? "");
  if (!m) return null;
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

async function verify(req, body) {
  const checks = {};
  if (req.method !== "POST") throw new Rejection(400, "UnknownOperationException", `method ${req.method}`);
  const target = req.headers["x-amz-target"];
  checks.target = target;
  if (target !== "TrentService.Decrypt") {
    throw new Rejection(400, "UnknownOperationException", `X-Amz-Target is ${JSON.stringify(target)}`);
  }
  const contentType = req.headers["content-type"];
  checks.contentType = contentType;
  if (contentType !== "application/x-amz-json-1.1") {
    throw new Rejection(400, "SerializationException", `Content-Type is ${JSON.stringify(contentType)}`);
  }

  const auth = parseAuthorization(req.headers["authorization"]);
  checks.signedHeaders = auth.signedHeaders.join(";");
  const amzDateText = req.headers["x-amz-date"];
  const amzDate = parseAmzDate(amzDateText);
  if (!amzDate) throw new Rejection(400, "IncompleteSignatureException", "X-Amz-Date missing or malformed");
  if (Math.abs(Date.now() - amzDate.getTime()) > 5 * 60 * 1000) {
    throw new Rejection(400, "InvalidSignatureException", "Signature expired or not yet current");
  }
  if (auth.accessKeyId !== config.accessKeyId) {
    throw new Rejection(400, "UnrecognizedClientException", "The security token included in the request is invalid.");
  }
  if (auth.date !== amzDateText.slice(0, 8) || auth.region !== config.region || auth.service !== "kms" ||
      auth.terminator !== "aws4_request") {
    throw new Rejection(400, "InvalidSignatureException", `wrong credential scope ${auth.date}/${auth.region}/${auth.service}`);
  }
  for (const required of ["host", "x-amz-date", "x-amz-target", "content-type"]) {
    if (!auth.signedHeaders.includes(required)) {
      throw new Rejection(400, "InvalidSignatureException", `${required} is not signed`);
    }
  }
  const token = req.headers["x-amz-security-token"];
  checks.sessionToken = token !== undefined;
  if (config.sessionToken) {
    if (token !== config.sessionToken) {
      throw new Rejection(400, "UnrecognizedClientException", "X-Amz-Security-Token missing or wrong");
    }
    if (!auth.signedHeaders.includes("x-amz-security-token")) {
      throw new Rejection(400, "InvalidSignatureException", "x-amz-security-token is not signed");
    }
  } else if (token !== undefined) {
    throw new Rejection(400, "UnrecognizedClientException", "unexpected X-Amz-Security-Token");
  }

  // The request as the signer sees it: only the headers named in SignedHeaders.
  const headers = {};
  for (const name of auth.signedHeaders) {
    const value = req.headers[name];
    if (value === undefined) throw new Rejection(400, "InvalidSignatureException", `signed header ${name} is absent`);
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
    service: "kms",
    region: config.region,
    credentials: {
      accessKeyId: config.accessKeyId,
      secretAccessKey: config.secretAccessKey,
      ...(config.sessionToken ? { sessionToken: config.sessionToken } : {}),
    },
    sha256: Hash.bind(null, "sha256"),
    applyChecksum: false,
  });
  const signed = await signer.sign(request, { signingDate: amzDate });
  const expected = parseAuthorization(signed.headers["authorization"]);
  checks.expectedSignedHeaders = expected.signedHeaders.join(";");
  if (expected.signedHeaders.join(";") !== auth.signedHeaders.join(";")) {
    throw new Rejection(400, "InvalidSignatureException",
      `SignedHeaders ${auth.signedHeaders.join(";")} where the signer lists ${expected.signedHeaders.join(";")}`);
  }
  if (expected.signature !== auth.signature) {
    throw new Rejection(400, "InvalidSignatureException",
      "The request signature we calculated does not match the signature you provided.");
  }

  let parsed;
  try {
    parsed = JSON.parse(body.toString("utf8"));
  } catch {
    throw new Rejection(400, "SerializationException", "body is not JSON");
  }
  const keys = Object.keys(parsed).sort().join(",");
  checks.bodyKeys = keys;
  if (keys !== "CiphertextBlob,EncryptionContext") {
    throw new Rejection(400, "SerializationException", `body fields ${keys}`);
  }
  if (parsed.CiphertextBlob !== config.ciphertextBase64) {
    throw new Rejection(400, "InvalidCiphertextException", "unknown ciphertext");
  }
  const wantContext = { LambdaFunctionName: config.functionName };
  if (!isDeepStrictEqual(parsed.EncryptionContext, wantContext)) {
    throw new Rejection(400, "InvalidCiphertextException",
      `encryption context ${JSON.stringify(parsed.EncryptionContext)}`);
  }
  return checks;
}

function record(entry) {
  appendFileSync(args.log, JSON.stringify({ at: new Date().toISOString(), ...entry }) + "\n");
}

const server = createServer({ cert: readFileSync(args.cert), key: readFileSync(args.key) }, (req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", async () => {
    const body = Buffer.concat(chunks);
    const reply = (status, payload) => {
      const text = JSON.stringify(payload);
      res.writeHead(status, {
        "Content-Type": "application/x-amz-json-1.1",
        "Content-Length": Buffer.byteLength(text),
        "x-amzn-RequestId": randomUUID(),
      });
      res.end(text);
    };
    try {
      const checks = await verify(req, body);
      record({ verdict: "ok", ...checks });
      reply(200, {
        KeyId: `arn:aws:kms:${config.region}:111122223333:key/0b0c4a4e-2f8e-4c59-9d2e-6f2b1c3a7d10`,
        Plaintext: Buffer.from(config.plaintext, "utf8").toString("base64"),
        EncryptionAlgorithm: "SYMMETRIC_DEFAULT",
      });
    } catch (e) {
      const status = e instanceof Rejection ? e.status : 500;
      const type = e instanceof Rejection ? e.type : "KMSInternalException";
      record({ verdict: "rejected", type, message: e.message });
      reply(status, { __type: type, message: e.message });
    }
  });
});

server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`LISTENING ${server.address().port}\n`);
});
// Idle keep-alive connections would hold server.close() open: just leave.
for (const sig of ["SIGTERM", "SIGINT"]) process.on(sig, () => process.exit(0));
