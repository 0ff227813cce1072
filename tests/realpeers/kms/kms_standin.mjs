// A KMS Decrypt stand-in whose signature check owes nothing to our own signer
// (see sigv4_check.mjs). It also checks the target, the content type, the body and the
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

import { Rejection, verifySignature } from "./sigv4_check.mjs";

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

  // KMS answers errors as JSON with "__type" and "message" (awsJson1_1), status 400.
  await verifySignature(req, body, checks, {
    status: 400,
    service: "kms",
    region: config.region,
    accessKeyId: config.accessKeyId,
    secretAccessKey: config.secretAccessKey,
    sessionToken: config.sessionToken,
    mustSign: ["x-amz-target", "content-type"],
    contentSha256: false,
  });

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
