// Stand-ins for three more AWS endpoints, with the same independent signature
// check as kms_standin.mjs (sigv4_check.mjs):
//   - "aps": a managed Prometheus workspace. A correctly signed remote write
//     (service aps, x-amz-content-sha256 signed and equal to the body's hash)
//     is forwarded to a real Prometheus, whose answer is passed back;
//   - "secretsmanager": GetSecretValue answers SecretString;
//   - "ssm": GetParameter (WithDecryption true) answers Parameter.Value.
//
//   node aws_standin.mjs --config <file.json> --cert <pem> --key <pem> --log <file.jsonl>
//
// Config: service, accessKeyId, secretAccessKey, sessionToken (optional),
// region; for aps "forward" (http URL of the real receiver); for the others
// "id" (secret id or parameter name), "value", and "failFirst" (answer that
// many requests 500 before anything else). Prints "LISTENING <port>"; appends
// one JSON line per request (its verdict) to the log; never logs a value.

import { readFileSync, appendFileSync } from "node:fs";
import { createServer } from "node:https";
import { request as httpRequest } from "node:http";
import { randomUUID } from "node:crypto";

import { Rejection, verifySignature } from "./sigv4_check.mjs";

function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) out[argv[i].replace(/^--/, "")] = argv[i + 1];
  for (const k of ["config", "cert", "key", "log"]) if (!out[k]) throw new Error(`missing --${k}`);
  return out;
}

const args = parseArgs(process.argv.slice(2));
const config = JSON.parse(readFileSync(args.config, "utf8"));
const TARGETS = { secretsmanager: "secretsmanager.GetSecretValue", ssm: "AmazonSSM.GetParameter" };
let failuresLeft = config.failFirst ?? 0;

// A signature fault is answered 403, like these services do.
function verifyConfiguredSignature(req, body, checks) {
  const aps = config.service === "aps";
  return verifySignature(req, body, checks, {
    status: 403,
    service: config.service,
    region: config.region,
    accessKeyId: config.accessKeyId,
    secretAccessKey: config.secretAccessKey,
    sessionToken: config.sessionToken,
    mustSign: aps ? ["x-amz-content-sha256"] : ["x-amz-target"],
    contentSha256: aps,
  });
}

function forward(req, body) {
  return new Promise((resolve, reject) => {
    const headers = { "Content-Length": body.length };
    for (const h of ["content-type", "content-encoding", "x-prometheus-remote-write-version", "user-agent"]) {
      if (req.headers[h] !== undefined) headers[h] = req.headers[h];
    }
    const out = httpRequest(config.forward, { method: "POST", headers }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
    });
    out.on("error", reject);
    out.end(body);
  });
}

function record(entry) {
  appendFileSync(args.log, JSON.stringify({ at: new Date().toISOString(), service: config.service, ...entry }) + "\n");
}

async function handle(req, body) {
  const checks = {};
  if (config.service !== "aps" && failuresLeft > 0) {
    failuresLeft -= 1;
    throw new Rejection(500, "InternalServiceError", "scripted failure");
  }
  if (req.method !== "POST") throw new Rejection(405, "UnknownOperationException", `method ${req.method}`);
  if (config.service !== "aps") {
    const target = req.headers["x-amz-target"];
    if (target !== TARGETS[config.service]) throw new Rejection(400, "UnknownOperationException", `X-Amz-Target ${target}`);
    if (req.headers["content-type"] !== "application/x-amz-json-1.1") {
      throw new Rejection(400, "SerializationException", "Content-Type");
    }
  }
  await verifyConfiguredSignature(req, body, checks);
  if (config.service === "aps") {
    const answer = await forward(req, body);
    return { checks, status: answer.status, body: answer.body, type: "application/octet-stream" };
  }
  const parsed = JSON.parse(body.toString("utf8"));
  if (config.service === "secretsmanager") {
    if (parsed.SecretId !== config.id) throw new Rejection(400, "ResourceNotFoundException", "no such secret");
    return { checks, status: 200, type: "application/x-amz-json-1.1", body: JSON.stringify({
      ARN: config.id, Name: "token", SecretString: config.value, VersionId: randomUUID(), VersionStages: ["AWSCURRENT"] }) };
  }
  if (parsed.Name !== config.id || parsed.WithDecryption !== true) {
    throw new Rejection(400, "ParameterNotFound", "no such parameter, or WithDecryption is not true");
  }
  return { checks, status: 200, type: "application/x-amz-json-1.1", body: JSON.stringify({
    Parameter: { Name: config.id, Type: "SecureString", Value: config.value, Version: 1 } }) };
}

const server = createServer({ cert: readFileSync(args.cert), key: readFileSync(args.key) }, (req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", async () => {
    const body = Buffer.concat(chunks);
    try {
      const out = await handle(req, body);
      record({ verdict: "ok", status: out.status, ...out.checks });
      res.writeHead(out.status, { "Content-Type": out.type });
      res.end(out.body);
    } catch (e) {
      const status = e instanceof Rejection ? e.status : 500;
      const type = e instanceof Rejection ? e.type : "InternalFailure";
      record({ verdict: "rejected", type, message: e.message });
      const text = JSON.stringify({ __type: type, message: e.message });
      res.writeHead(status, { "Content-Type": "application/x-amz-json-1.1", "x-amzn-ErrorType": type });
      res.end(text);
    }
  });
});

server.listen(0, "127.0.0.1", () => process.stdout.write(`LISTENING ${server.address().port}\n`));
for (const sig of ["SIGTERM", "SIGINT"]) process.on(sig, () => process.exit(0));
